#include "server/datastores/validation/ValidateDatastore.h"

#include "qor/QorRecordRawMetadata.h"
#include "server/datastores/DatastoreCorruptedException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace QorCore {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordMetadata;
using QorDataStructs::QorRecordRawMetadata;
using QorLogger::LogService;
using QorLogger::LogSeverity;

namespace {

constexpr uint8_t EncryptedMode = 0x04;

// No encryption key: validation never decrypts.
const std::array<uint8_t, 32>& NoKey() {
  static const std::array<uint8_t, 32> zeros{};
  return zeros;
}

bool HasChecksum(const QorRecordRawMetadata& entry) {
  return std::any_of(entry.Key.Bytes.begin(), entry.Key.Bytes.begin() + 32, [](uint8_t b) { return b != 0; });
}

// Runs `read`; any failure is logged with `logText` and becomes a
// DatastoreCorruptedException with `message`.
template <typename Read>
auto ReadOrCorrupted(Read read, uint64_t datastoreId, const char* logText, const char* message) {
  try {
    return read();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::Unspecified, LogSeverity::Error, e, logText, datastoreId);
  } catch (...) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Error, logText, datastoreId);
  }
  throw DatastoreCorruptedException(message, datastoreId);
}

}  // namespace

void ValidateDatastore(IReadableDatastore& datastore, const QorRemoteCommon::WriteSession& /*session*/,
                       const IDataCompressor& compressor) {
  const uint64_t datastoreId = datastore.GetHeader().DatastoreId.ToUInt64();

  const auto metadata = ReadOrCorrupted([&] { return datastore.ReadFullMetadata(); }, datastoreId,
                                        "Failed to read metadata from datastore %llu",
                                        "Failed to read metadata from datastore");
  if (!metadata) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Error, "Failed to read metadata from datastore %llu", datastoreId);
    throw DatastoreCorruptedException("Failed to read metadata from datastore", datastoreId);
  }

  // 64 bits: 65535 sizes of up to 4 GiB each would wrap a 32-bit sum and
  // make the buffer smaller than the records it must hold.
  std::vector<QorRecordRawMetadata> entries;
  uint64_t total = 0;
  for (const auto& [index, holder] : metadata->RecordsStored) {
    if (metadata->RecordType != 1 && metadata->RecordType != 2) QOR_ASSERT(false && "false");
    const QorRecordRawMetadata& entry = holder.Get<QorRecordRawMetadata>();
    entries.push_back(entry);
    total += entry.DataSize;
  }
  if (entries.empty()) return;

  // Not zeroed: a read either fills all of it or throws, and then nothing
  // reads it.
  std::unique_ptr<uint8_t[]> data;
  // Records that all claim 0 bytes are damaged entries, not an empty
  // datastore: nothing is read, and each is checked against no bytes, which
  // no stored record passes.
  if (total == 0) {
    data = std::make_unique<uint8_t[]>(1);
  } else {
    ReadOrCorrupted(
        [&] {
          // One read call takes at most 4 GiB - 1; no datastore holds more.
          if (total > std::numeric_limits<uint32_t>::max()) {
            throw QorMisc::InvalidOperationException("Records are larger than a datastore's data region");
          }
          // The sizes come from the metadata: the data region's last byte is
          // read first, so damaged entries fail before sizing the buffer.
          uint8_t last = 0;
          datastore.ReadData(static_cast<uint32_t>(total - 1), 1, &last);
          data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(total));
          datastore.ReadData(0, static_cast<uint32_t>(total), data.get());
          return 0;
        },
        datastoreId, "Failed to read data from datastore %llu", "Failed to read data from datastore");
  }

  bool failed = false;
  std::vector<QorRecordMetadata> descriptor(1);
  std::vector<QorRecordMetadata> descriptorCopy;
  // Room for the largest record restored so far; each restore writes all of
  // its record's bytes.
  std::unique_ptr<uint8_t[]> restored;
  uint32_t restoredRoom = 0;
  std::vector<QorErrorCodes> errors;
  for (const QorRecordRawMetadata& entry : entries) {
    // Packed fields are copied out before they are used.
    const uint16_t index = entry.Index;
    const uint32_t offset = entry.DataOffset;
    const uint32_t size = entry.DataSize;
    const int32_t references = entry.RefCount;
    const uint8_t mode = entry.ProcessingInfoHigh;
    const uint32_t unprocessedSize = entry.ProcessingInfoLow & 0xFFFFFFu;
    descriptor[0] = entry.ToApi();

    QorErrorCodes error = QorDataStructs::QorNoError;
    if (static_cast<uint64_t>(offset) + size > total) {
      // Reading it would leave the buffer.
      error = QorDataStructs::QorPipelineBlockNotAligned;
    } else if (unprocessedSize == 0) {
      // No record restores to nothing; the processing library would refuse
      // the size for the whole call, hiding this verdict and every later one.
      error = QorDataStructs::QorPipelineBlockNotAligned;
    } else if (HasChecksum(entry)) {
      compressor.ValidateChecksums(data.get() + offset, descriptor, 1, unprocessedSize, NoKey().data(), errors);
      error = errors.at(0);
    } else if ((mode & EncryptedMode) == 0) {
      if (unprocessedSize > restoredRoom) {
        restored = std::make_unique_for_overwrite<uint8_t[]>(unprocessedSize);
        restoredRoom = unprocessedSize;
      }
      compressor.ProcessRecordsForReadInto(data.get() + offset, descriptor, descriptorCopy, 1, unprocessedSize,
                                           NoKey().data(), restored.get(), restoredRoom, errors);
      error = errors.at(0);
    } else {
      QOR_LOG(LogService::Unspecified, LogSeverity::Warning,
              "Data validation has been skipped for record id %d in datastore %llu since it's encrypted and no "
              "SHA256 checksums were calculated during transfer",
              index, datastoreId);
      continue;
    }
    if (error != QorDataStructs::QorNoError) {
      QOR_LOG(LogService::Unspecified, LogSeverity::Error,
              "Validation of record id %d offset %d size %d references %lld mode %d with error %d in datastore %llu",
              index, offset, size, references, static_cast<uint32_t>(mode), static_cast<uint64_t>(error),
              datastoreId);
      failed = true;
    }
  }
  if (failed) throw DatastoreCorruptedException("Failed to validate checksums in datastore", datastoreId);
}

}  // namespace QorCore
