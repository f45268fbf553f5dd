/*
 * Gives blob datastores one guarded way to reach their blob, and builds the modification time,
 * block listing and metadata upload on it. An operation is passed as an action to
 * ExecuteWithAzureErrorConversion, which runs it on the current blob reference, repeats it after
 * retryable failures with a renewed reference, and turns other failures into datastore exceptions.
 * The current reference is the state shared between threads; a mutex guards its exchange, and each
 * attempt holds its own share. Since an action may run several times, it must tolerate repetition.
 */
#include "plugins/azure/DatastoreBase.h"

#include "plugins/azure/AzureDatastoreException.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/CloudBlobReference.h"
#include "plugins/azure/storage/RetryPolicy.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/TransientFailure.h"
#include "plugins/common/DatastoreName.h"
#include "server/datastores/DatastoreException.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace QorAzure {

namespace {

using QorAzureStorage::StorageException;
using QorAzureStorage::TransportFailure;
using QorLogger::LogService;
using QorLogger::LogSeverity;

// Log entries carry this fixed name for both record kinds. The literals live as long as the
// program, so the pointer may be kept.
template <typename Meta>
const char* WrapperFunctionName() {
  if constexpr (std::is_same_v<Meta, QorDataStructs::QorRecordMetadata>) {
    return "QorAzure::DatastoreBase<struct QorDataStructs::QorRecordMetadata>::ExecuteWithAzureErrorConversion";
  } else {
    return "QorAzure::DatastoreBase<struct QorDataStructs::QorUglyRecordMetadata>::ExecuteWithAzureErrorConversion";
  }
}

// Yields 1 for normal and 2 for ugly records, the same numbers as
// BlobDatastoreParameters::RecordType.
template <typename Meta>
constexpr uint32_t RecordTypeOf() {
  return std::is_same_v<Meta, QorDataStructs::QorRecordMetadata> ? 1 : 2;
}

// Without a logger, or with the severity switched off, the text is dropped silently, so logging is
// no condition for the error handling to work.
void LogText(const char* function, LogSeverity severity, std::string text) {
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr && logger->IsEnabled(severity)) {
    logger->Write(LogService::Unspecified, function, severity, std::move(text));
  }
}

void LogError(const char* function, const std::string& text, const std::exception& e) {
  if (auto* logger = QorLogger::LogWriter::GetInstance(); logger != nullptr && logger->IsEnabled(LogSeverity::Error)) {
    logger->WriteException(LogService::Unspecified, function, LogSeverity::Error, text, e);
  }
}

// The text of one of our exceptions without the type and code lines its
// what() appends: the message is carried on, not nested.
std::string DatastoreBasePlainText(const QorMisc::QorException& e) {
  std::string text = e.what();
  // "Disk full\nException type: X" is cut to "Disk full"; a text without the marker stays whole.
  const size_t typeLine = text.find("\nException type: ");
  if (typeLine != std::string::npos) text.resize(typeLine);
  return text;
}

// The cloud's transient failures, and a 400 about a header's format: the
// service has been seen to answer a sound request so while it is busy.
bool DatastoreBaseRetries(const StorageException& e) {
  // Of the 400 answers only the one with exactly this text is repeated; another 400 goes on to be
  // converted. A transport failure counts only if IsTransient says so.
  return QorAzureStorage::IsTransient(e) ||
         (e.Transport() == TransportFailure::None && e.HttpStatus() == 400 &&
          e.ErrorMessage() == DatastoreBase<QorDataStructs::QorRecordMetadata>::HeaderFormatText);
}

// The service answered that the blob or its container is not there.
bool DatastoreBaseSaysNotFound(const StorageException& e) {
  // The transport check comes first because a status means something only when the service has
  // answered.
  return e.Transport() == TransportFailure::None && e.HttpStatus() == 404;
}

}  // namespace

// The blob name is worked out once and captured with a share of the client, so the factory can
// make further references after this constructor's arguments are gone.
template <typename Meta>
DatastoreBase<Meta>::DatastoreBase(const BlobDatastoreParameters& parameters,
                                   std::shared_ptr<const QorAzureStorage::BlobClient> client,
                                   const std::string& container, const boost::uuids::uuid& writeSessionId,
                                   QorMisc::IStatService* statistics)
    : DatastoreBase(parameters,
                    BlobReferenceFactory([client, container, name = QorCore::FormatDatastoreName(
                                                                 parameters.DatastoreId())]() {
                      return std::make_unique<CloudBlobReference>(client, container, name);
                    }),
                    writeSessionId, statistics) {}

template <typename Meta>
DatastoreBase<Meta>::DatastoreBase(const BlobDatastoreParameters& parameters, BlobReferenceFactory factory,
                                   const boost::uuids::uuid& writeSessionId, QorMisc::IStatService* statistics,
                                   QorAzureStorage::Sleeper sleeper)
    : statistics_(statistics),
      parameters_(parameters),
      writeSessionId_(writeSessionId),
      blobName_(QorCore::FormatDatastoreName(parameters.DatastoreId())),
      factory_(std::move(factory)),
      sleeper_(sleeper ? std::move(sleeper) : QorAzureStorage::Sleeper(QorAzureStorage::SleepFor)) {
  // Made in the body because MakeReference uses factory_ and parameters_, which must be set by
  // then. Construction therefore fails with a DatastoreException when the storage account does not
  // exist.
  current_ = MakeReference();
}

template <typename Meta>
std::unique_ptr<IBlobReference> DatastoreBase<Meta>::MakeReference() {
  try {
    return factory_();
  } catch (const QorMisc::InvalidOperationException& e) {
    // Only the code for a missing account is translated, since without its account the datastore
    // cannot exist either. Other codes pass unchanged.
    if (e.GetErrorCode() != QorDataStructs::QorStorageAccountDoesNotExist) throw;
    LogError(WrapperFunctionName<Meta>(), "", e);
    throw QorCore::DatastoreException(QorDataStructs::QorDatastoreDoesNotExist, MissingDatastoreText,
                                      GetDatastoreId().ToUInt64(), "");
  }
}

template <typename Meta>
QorDataStructs::QorDatastoreId DatastoreBase<Meta>::GetDatastoreId() const {
  return parameters_.DatastoreId();
}

// Returns a share, not a plain reference, so that a caller can finish its request on the old
// object while another thread renews it.
template <typename Meta>
std::shared_ptr<IBlobReference> DatastoreBase<Meta>::Blob() const {
  std::lock_guard lock(referenceMutex_);
  return current_;
}

template <typename Meta>
void DatastoreBase<Meta>::RenewReference() {
  // Made before the lock is taken: a slow factory does not hold up Blob(), and one that throws
  // leaves the current reference in place.
  std::shared_ptr<IBlobReference> fresh = MakeReference();
  std::lock_guard lock(referenceMutex_);
  current_ = std::move(fresh);
}

// Returns once the action has succeeded on some attempt and throws otherwise. The datastore id and
// action text serve only the log entries and exceptions. Results leave through what the action
// captures, so an action should assign them afresh rather than add to them, or a repeated attempt
// would count twice.
template <typename Meta>
void DatastoreBase<Meta>::ExecuteWithAzureErrorConversion(const std::function<void(IBlobReference&)>& action,
                                                          uint64_t datastoreId, const char* actionText) {
  const char* function = WrapperFunctionName<Meta>();
  // Only a failure worth another try leaves the attempt as it came; every
  // other one is converted inside, so that what happens between tries (a
  // fresh reference that cannot be made, say) passes unconverted.
  const auto attempt = [&] {
    // Fetched anew in each attempt, so that a retry uses the reference RenewReference put in
    // place.
    const std::shared_ptr<IBlobReference> blob = Blob();
    try {
      action(*blob);
    } catch (const StorageException& e) {
      // Leaves the whole try statement: an exception thrown in a handler is not caught by the
      // handlers beside it, so catch (...) below does not wrap it. The same holds for the
      // converted exceptions thrown further down.
      if (DatastoreBaseRetries(e)) throw;
      LogText(function, LogSeverity::Error,
              QorMisc::FormatString("Action: Datastore manipulations. Http status: %d function %s", e.HttpStatus(),
                                    actionText));
      // A transport failure has no status; its description stands in
      // for the inner exception's text.
      const std::string inner = e.Transport() == TransportFailure::None ? std::string() : e.ErrorMessage();
      // Only the storage's own "not found" can make the datastore missing:
      // a datastore being written has no blob until its first commit, so
      // after any other failure (a reset connection, say) an absent blob
      // proves nothing, and the failure stays a storage failure that a
      // later try may overcome. Asked while the storage fails, the question
      // fails too: that is a storage failure as well.
      bool missing = false;
      // A 404 alone is not enough, as it may concern something other than the blob, a block for
      // instance. If Exists answers true or fails, missing stays false and the original failure is
      // reported as an Azure storage error.
      if (DatastoreBaseSaysNotFound(e)) {
        try {
          missing = !blob->Exists();
        } catch (const std::exception& probe) {
          LogError(function, "Action: Datastore manipulations. The datastore's existence cannot be told.", probe);
        }
      }
      if (missing) {
        throw QorCore::DatastoreException(QorDataStructs::QorDatastoreDoesNotExist, MissingDatastoreText, datastoreId,
                                          actionText);
      }
      // At most one of the two texts is filled: the extended message after an answer of the
      // service, the inner text after a transport failure.
      const std::string message = QorMisc::FormatString(
          "Azure storage error occurred. HTTP status code: %d, Extended error message %s, code %s, Inner exception "
          "what %s",
          e.HttpStatus(), e.Transport() == TransportFailure::None ? e.ErrorMessage() : std::string(), e.ErrorCode(),
          inner);
      LogText(function, LogSeverity::Error, message);
      throw AzureDatastoreException(message, e, datastoreId, actionText);
    } catch (const QorMisc::InvalidOperationException& e) {
      if (e.GetErrorCode() != QorDataStructs::QorStorageAccountDoesNotExist) throw;
      LogError(function, "", e);
      throw QorCore::DatastoreException(QorDataStructs::QorDatastoreDoesNotExist, MissingDatastoreText, datastoreId,
                                        actionText);
    } catch (...) {
      // One of ours (the local mirror's file, say) keeps its code: a local
      // disk that fails reads 14, not an internal error.
      const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
      // Null means that the thrown object gave no exception to quote, so only the classified code
      // is carried on.
      if (failure.Exception == nullptr) {
        LogText(function, LogSeverity::Error, "Caught unidentified exception. Action: Datastore manipulations.");
        throw QorCore::DatastoreException(failure.Code, "", datastoreId, actionText);
      }
      LogError(function, "Action: Datastore manipulations.", *failure.Exception);
      const auto* own = dynamic_cast<const QorMisc::QorException*>(failure.Exception);
      throw QorCore::DatastoreException(failure.Code,
                                        own != nullptr ? DatastoreBasePlainText(*own) : failure.Exception->what(),
                                        datastoreId, actionText);
    }
  };
  // The pause is cut to whole seconds for the text: 1000 ms reads as 1, and 1500 ms would too.
  // Transport failures are logged with the exception, answers of the service by their code alone.
  const auto warn = [&](const StorageException& e, int, std::chrono::milliseconds pause) {
    auto* logger = QorLogger::LogWriter::GetInstance();
    if (logger == nullptr || !logger->IsEnabled(LogSeverity::Warning)) return;
    const std::string text =
        QorMisc::FormatString("Got retryable error %d, will try again in %d seconds DS ID %llu function %s",
                              QorAzureStorage::ReportedFailureCode(e),
                              static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()),
                              static_cast<unsigned long long>(datastoreId), actionText);
    if (e.Transport() != TransportFailure::None) {
      logger->WriteException(LogService::Unspecified, function, LogSeverity::Warning, text, e);
    } else {
      logger->Write(LogService::Unspecified, function, LogSeverity::Warning, text);
    }
  };
  QorAzureStorage::Retry(
      QorAzureStorage::RetryPolicy::EverySecondForever(),
      [this](std::chrono::milliseconds pause) {
        // Waiting comes before renewing, so that the new reference is made just before the attempt
        // that uses it. If the account has vanished meanwhile, RenewReference throws and no
        // further attempt is made.
        sleeper_(pause);
        RenewReference();
      },
      attempt, DatastoreBaseRetries, warn);
}

template <typename Meta>
std::time_t DatastoreBase<Meta>::ModificationTime() {
  // The initial value is not a failure signal: a request that fails for good throws instead of
  // returning 0.
  std::time_t modified = 0;
  ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { modified = blob.GetLastModified(); },
                                  GetDatastoreId().ToUInt64(), "DatastoreBase:ModificationTime");
  return modified;
}

template <typename Meta>
std::vector<QorAzureStorage::BlockInfo> DatastoreBase<Meta>::ListAllBlocks(const char* actionText) {
  std::vector<QorAzureStorage::BlockInfo> blocks;
  ExecuteWithAzureErrorConversion(
      [&](IBlobReference& blob) {
        // The 404 must be caught inside the action. Left to the wrapper, it would lead to the
        // Exists question and, for a datastore not yet committed, to QorDatastoreDoesNotExist
        // instead of an empty list. Other failures go on to the wrapper, which retries or converts
        // them.
        try {
          blocks = blob.DownloadBlockList(QorAzureStorage::BlockListFilter::All);
        } catch (const StorageException& e) {
          // A blob without any block, committed or not, does not exist.
          if (e.HttpStatus() != 404) throw;
          blocks.clear();
        }
      },
      GetDatastoreId().ToUInt64(), actionText);
  return blocks;
}

// Packs the metadata and uploads it in pieces, appending one id per piece to blockIds in upload
// order. The blocks become part of the blob only when a block list naming them is committed, which
// is left to the caller. If a piece fails for good, the exception leaves the ids of the earlier
// pieces in blockIds and byteCount unset.
template <typename Meta>
void DatastoreBase<Meta>::UploadMetadataBlock(std::vector<std::string>& blockIds, uint64_t& byteCount,
                                              std::vector<uint8_t>& buffer,
                                              std::array<uint8_t, QorDataStructs::DatastoreHeader::Size>& header,
                                              std::array<uint8_t, QorDataStructs::DatastoreFooter::Size>& footer,
                                              const std::function<uint64_t()>& nextBlockNumber,
                                              const QorDataStructs::DatastoreMetadata* source) {
  // With a null source the buffer stays empty, so byteCount becomes 0 while blockIds, header and
  // footer are left untouched.
  buffer.clear();
  if (source != nullptr) {
    if (source->RecordType == RecordTypeOf<Meta>()) {
      QorCore::PackDatastoreMetadata(*source, buffer);
    } else {
      // The header names the record kind of this datastore whatever the
      // source says.
      QorDataStructs::DatastoreMetadata copy = *source;
      // Changed in a copy because the source is const and belongs to the caller.
      copy.RecordType = RecordTypeOf<Meta>();
      QorCore::PackDatastoreMetadata(copy, buffer);
    }
    // Header and footer are taken from the packed bytes, the first and the last of the buffer, so
    // the caller's copies match what is uploaded.
    std::memcpy(header.data(), buffer.data(), header.size());
    std::memcpy(footer.data(), buffer.data() + buffer.size() - footer.size(), footer.size());
  }
  if (buffer.empty()) {
    byteCount = 0;
    return;
  }
  // A maximum of 0 is raised to 1; otherwise each piece would have length 0 and the loop would not
  // end.
  const uint64_t maxBlock = std::max<uint64_t>(parameters_.MaxBlockSize, 1);
  uint64_t offset = 0;
  while (offset < buffer.size()) {
    // With 10 bytes and a maximum of 4 the pieces are 4, 4 and 2 bytes long, under three block
    // numbers.
    const uint64_t length = std::min<uint64_t>(buffer.size() - offset, maxBlock);
    // The number is drawn outside the action, so a repeated attempt uploads the piece again under
    // the same id, replacing the uncommitted block instead of leaving a second one behind.
    const std::string blockId = BlockIdFromNumber(nextBlockNumber());
    const std::span<const uint8_t> piece(buffer.data() + offset, length);
    ExecuteWithAzureErrorConversion(
        [&](IBlobReference& blob) {
          blob.UploadBlock(blockId, piece, "");
          // Reached only after the upload has returned, so failed attempts are not counted.
          if (statistics_ != nullptr) {
            statistics_->GetWriteSessionStatService()->UpdateWriteSessionStats(
                writeSessionId_, [](QorDataStructs::WriteSessionStats& stats) { stats.PluginCounter18 += 1; });
          }
        },
        GetDatastoreId().ToUInt64(), "DatastoreBase:UploadMetadataBlock:upload_block");
    // Recorded only once the piece is uploaded, so the list does not name a block the service has
    // not accepted.
    blockIds.push_back(blockId);
    offset += length;
  }
  byteCount = offset;
}

// The member definitions are in this source file, so a further metadata type needs its own
// instantiation here to link, and RecordTypeOf would give it 2.
template class DatastoreBase<QorDataStructs::QorRecordMetadata>;
template class DatastoreBase<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorAzure
