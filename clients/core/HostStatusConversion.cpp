/*
 * Translates outcome codes between layers and rewrites per-record code arrays in place. Processor
 * result words become error codes, and error codes become host statuses. The array passes compare
 * error codes, so they have to run before those codes are turned into host statuses. Placing read
 * records depends on the codes too: only entries at QorNoError take bytes.
 */
#include "clients/core/HostStatusConversion.h"

#include "qor/HostStatus.h"
#include "qor/QorErrorCodes.h"

namespace QorCoreClient {

using namespace QorDataStructs;

uint64_t HostStatusFromErrorCode(uint64_t errorCode) {
  // Relies on the numeric order of the error codes: both ends are included, and a code added
  // between them joins this class without reaching the switch.
  if (errorCode >= QorRedisIncorrectReplyType && errorCode <= QorPersistedDedupeCacheCorrupted) {
    return QorHostStatus::DedupeCacheFailed;
  }
  switch (errorCode) {
    // A read has to pass RefusePendingCacheReadCodes first, or this case would report an
    // undelivered record as success.
    case QorNoError:
    case QorRecordInPendingCache:
      return QorHostStatus::Success;
    case QorNoMemory:
    case QorNoResources:
      return QorHostStatus::NoResources;
    case QorCompressEncryptDataFailed:
    case QorPipelineCompressionFailed:
      return QorHostStatus::CompressionFailed;
    case QorNoFreeSpace:
      return QorHostStatus::NoFreeSpace;
    case QorNoRecord:
    case QorRecordCorrupted:
    case QorInvalidRecordType:
    case QorDatastoreDoesNotExist:
      return QorHostStatus::RecordNotFound;
    case QorPipelineBlockNotAligned:
    case QorPipelineChecksumMismatch:
    case QorPipelineMd5Failed:
    case QorPipelineSha256Failed:
      return QorHostStatus::RecordCheckFailed;
    case QorRemotingConnectionCloseRequested:
    case QorRemotingNoSessionCreated:
    case QorRemotingGeneralCommunicationError:
      return QorHostStatus::CommunicationFailed;
    case QorBadKey:
      return QorHostStatus::BadKey;
    case QorPipelineAes256Failed:
      return QorHostStatus::EncryptionFailed;
    case QorInvalidParameter:
      return QorHostStatus::InvalidParameter;
    case QorFilesystemError:
      return QorHostStatus::FilesystemError;
    case QorSimpleFileCurrentlyOpen:
    case QorSimpleFileNotOpen:
      return QorHostStatus::SimpleFileBusy;
    case QorSimpleFileDoesNotExist:
      return QorHostStatus::SimpleFileMissing;
    case QorInvalidOperation:
      return QorHostStatus::InvalidOperation;
    case QorStdError:
      return QorHostStatus::StdError;
    case QorAssertionFailed:
      return QorHostStatus::AssertionFailed;
    default:
      return QorHostStatus::OtherError;
  }
}

uint64_t ErrorCodeFromProcessorResult(uint64_t result) {
  // The word is matched whole, not bit by bit: 32 gives QorPipelineChecksumMismatch, but 48 (16
  // and 32 together) matches no case and gives QorPipelineUnknownError.
  switch (result) {
    case 0:
      return QorNoError;
    case 2:
    case 4:
      return QorGenericError;
    case 8:
      return QorStdError;
    case 16:
      return QorPipelineBlockNotAligned;
    case 32:
      return QorPipelineChecksumMismatch;
    case 64:
      return QorPipelineHashMismatch;
    case 128:
      return QorPipelineMd5Failed;
    case 256:
      return QorPipelineSha256Failed;
    case 512:
      return QorPipelineCompressionFailed;
    case 1024:
      return QorPipelineAes256Failed;
    default:
      return QorPipelineUnknownError;
  }
}

// Other codes that map to RecordNotFound, such as QorRecordCorrupted, stay as they are and still
// count as failures.
void ClearNotFoundStatuses(uint32_t count, uint64_t* errorCodes) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t code = errorCodes[i];
    if (code == QorNoRecord || code == QorBadKey || code == QorDatastoreDoesNotExist) errorCodes[i] = QorNoError;
  }
}

void RefusePendingCacheReadCodes(uint32_t count, uint64_t* errorCodes) {
  for (uint32_t i = 0; i < count; ++i) {
    if (errorCodes[i] == QorRecordInPendingCache) errorCodes[i] = QorRemotingInvalidResponse;
  }
}

// Example: codes {0, 1, 0}, sizes 100, 7 and 50, and 150 bytes available. The sum skips the failed
// record and matches, so the result is {0, 100}. With 140 available, both good records become
// QorRecordCorrupted and the result is empty.
std::vector<uint64_t> PlaceReadRecords(size_t count, const QorRecordMetadata* metadata, uint64_t available,
                                       uint64_t* errorCodes) {
  std::vector<uint64_t> offsets;
  offsets.reserve(count);
  // The server packs exactly the bytes of the records it read: sizes that do
  // not add up to them hold one that is wrong, and which one is unknown. One
  // too short leaves every record within the bytes but shifts the ones after
  // it; one too long may push a later, honest one past the end. Cut by such
  // sizes, records would carry each other's bytes: none of them is placed.
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (errorCodes[i] == QorNoError) total += metadata[i].DataSize;
  }
  if (total != available) {
    for (size_t i = 0; i < count; ++i) {
      if (errorCodes[i] == QorNoError) errorCodes[i] = QorRecordCorrupted;
    }
    return offsets;
  }
  uint64_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    if (errorCodes[i] != QorNoError) continue;
    // One entry per good record, not per index: a caller pairing offsets with records must step
    // past those whose code is not QorNoError.
    offsets.push_back(offset);
    offset += metadata[i].DataSize;
  }
  return offsets;
}

}  // namespace QorCoreClient
