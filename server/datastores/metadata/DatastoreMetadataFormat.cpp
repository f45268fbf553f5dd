#include "server/datastores/metadata/DatastoreMetadataFormat.h"

#include "server/datastores/records/QorUglyRecordRawMetadata.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"

#include <cstring>
#include <stdexcept>

namespace QorCore {

using QorDataStructs::DatastoreFooter;
using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;
using QorDataStructs::MetadataHolder;
using QorDataStructs::QorRecordRawMetadata;
using QorDataStructs::QorUglyRecordRawMetadata;

namespace {

constexpr uint32_t NormalRecords = 1;
constexpr uint32_t UglyRecords = 2;

[[noreturn]] void ThrowInvalidSize() { throw QorMisc::InvalidOperationException("Invalid metadata buffer size"); }

template <typename Raw>
DatastoreHeader HeaderFor(const DatastoreMetadata& metadata, uint32_t recordType, size_t entryCount) {
  DatastoreHeader header;
  header.Magic = DatastoreHeader::MagicValue;
  header.Version = 1;
  header.DatastoreId = metadata.DatastoreId;
  header.RecordType = recordType;
  header.ZombieFlag = metadata.Header.ZombieFlag;
  header.ZombieErrorCode = metadata.Header.ZombieErrorCode;
  header.EntryBytes = static_cast<uint32_t>(entryCount * sizeof(Raw));
  // A list never holds more than 65535 records: indices are 16-bit.
  header.EntryCount = static_cast<uint16_t>(entryCount);
  return header;
}

template <typename Raw>
void PackEntries(const DatastoreMetadata& metadata, uint32_t recordType, std::vector<uint8_t>& out) {
  // An ugly entry can only come out of a holder as the ugly layout, which
  // holders refuse with boost::bad_any_cast: type-2 metadata packs only empty.
  const std::vector<Raw> entries =
      metadata.RecordsStored.ToRawMetadata<Raw>([](const MetadataHolder& holder) { return holder.Get<Raw>(); });
  const size_t entryBytes = entries.size() * sizeof(Raw);
  const DatastoreHeader header = HeaderFor<Raw>(metadata, recordType, entries.size());

  out.resize(DatastoreMetadataBlobOverhead + entryBytes);
  header.WriteTo(out.data());
  if (entryBytes != 0) std::memcpy(out.data() + DatastoreHeader::Size, entries.data(), entryBytes);
  DatastoreFooter::Valid().WriteTo(out.data() + DatastoreHeader::Size + entryBytes);
}

template <typename Raw>
void ExtractEntries(DatastoreMetadata& metadata, const uint8_t* first, size_t count,
                    const std::function<MetadataHolder(const Raw&)>& converter) {
  // The entries sit unaligned inside the blob; copy them out before reading.
  std::vector<Raw> entries(count);
  if (count != 0) std::memcpy(entries.data(), first, count * sizeof(Raw));
  metadata.RecordsStored.FromRawMetadata<Raw>(entries.data(), entries.size(), converter);
}

}  // namespace

void PackDatastoreMetadata(const DatastoreMetadata& metadata, std::vector<uint8_t>& out) {
  switch (metadata.RecordType) {
    case NormalRecords:
      PackEntries<QorRecordRawMetadata>(metadata, NormalRecords, out);
      return;
    case UglyRecords:
      PackEntries<QorUglyRecordRawMetadata>(metadata, UglyRecords, out);
      return;
    default:
      QOR_ASSERT(false && "Unknown metadata type");
  }
}

DatastoreHeader PackedDatastoreHeader(const DatastoreMetadata& metadata) {
  // The stored count is the number of present records, which is what a pack
  // writes.
  const size_t count = static_cast<size_t>(metadata.RecordsStored.GetCount());
  switch (metadata.RecordType) {
    case NormalRecords:
      return HeaderFor<QorRecordRawMetadata>(metadata, NormalRecords, count);
    case UglyRecords:
      return HeaderFor<QorUglyRecordRawMetadata>(metadata, UglyRecords, count);
    default:
      QOR_ASSERT(false && "Unknown metadata type");
  }
  return DatastoreHeader();
}

void ExtractDatastoreMetadata(DatastoreMetadata& metadata, std::span<const uint8_t> blob) {
  if (blob.size() < DatastoreHeader::Size) ThrowInvalidSize();
  const DatastoreHeader header = DatastoreHeader::ReadFrom(blob.data());

  size_t entrySize = 0;
  switch (header.RecordType) {
    case NormalRecords:
      entrySize = sizeof(QorRecordRawMetadata);
      break;
    case UglyRecords:
      entrySize = sizeof(QorUglyRecordRawMetadata);
      break;
    default:
      QOR_ASSERT(false && "Unknown metadata type");
  }

  // A datastore without records packs to a header and a footer alone; it must
  // read back, or an emptied datastore could never be opened again.
  if (blob.size() < DatastoreMetadataBlobOverhead) ThrowInvalidSize();
  if (header.Magic != DatastoreHeader::MagicValue) {
    throw QorMisc::InvalidOperationException("Datastore header magic value mismatch");
  }
  // Blobs come from disk and from cloud storage: the entry figures are checked
  // against each other and against the blob before any entry is read.
  const size_t entryBytes = static_cast<size_t>(header.EntryCount) * entrySize;
  if (header.EntryBytes != entryBytes) ThrowInvalidSize();
  if (blob.size() < DatastoreMetadataBlobOverhead + entryBytes) ThrowInvalidSize();

  const DatastoreFooter footer = DatastoreFooter::ReadFrom(blob.data() + DatastoreHeader::Size + entryBytes);
  if (footer.Magic != DatastoreFooter::MagicValue) {
    throw QorMisc::InvalidOperationException("Datastore footer magic value mismatch");
  }

  const uint8_t* entries = blob.data() + DatastoreHeader::Size;
  if (header.RecordType == NormalRecords) {
    ExtractEntries<QorRecordRawMetadata>(metadata, entries, header.EntryCount,
                                         [](const QorRecordRawMetadata& entry) { return MetadataHolder(entry); });
  } else {
    ExtractEntries<QorUglyRecordRawMetadata>(metadata, entries, header.EntryCount,
                                             [](const QorUglyRecordRawMetadata&) -> MetadataHolder {
                                               throw std::logic_error("QorUglyRecordRawMetadata is not supported");
                                             });
  }

  metadata.RecordType = header.RecordType;
  metadata.DatastoreId = header.DatastoreId;
  metadata.Header = header;
  metadata.Footer = footer;
}

}  // namespace QorCore
