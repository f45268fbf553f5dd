#pragma once
// The common base of the blob datastores (active, protected, mutable), for
// normal (QorRecordMetadata) and ugly (QorUglyRecordMetadata) records alike.
// It holds the datastore's parameters, its write session id, the current blob
// reference and the factory that makes a fresh one, and runs every cloud call
// through ExecuteWithAzureErrorConversion:
//   - transient failures are retried for ever, one pause (1 s) apart, each
//     retry on a fresh reference made after the pause, with a warning "Got
//     retryable error %d, will try again in 1 seconds DS ID %llu function
//     %s": the storage client's transient failures (HTTP 500, 502, 503, 206,
//     408, the transport's timeout reported as 12002, unresolved name
//     reported as 12007, a read's broken connection reported as 0) and a
//     400 whose message is exactly "The value for
//     one of the HTTP headers is not in the correct format.";
//   - a 404 answer (blob or container not found) when the blob is indeed
//     absent: DatastoreException 56 "Requested datastore or entire
//     container doesn't exist.";
//   - any other storage failure, whether or not the blob exists (a
//     datastore being written has no blob before its first commit, so its
//     absence says nothing about a reset connection or a refusal), and a
//     404 whose blob exists or cannot be asked about: AzureDatastoreException
//     58 "Azure storage error occurred. HTTP status code: ...";
//   - InvalidOperationException 60 becomes 56, other InvalidOperationExceptions
//     pass; another of our exceptions becomes DatastoreException with its
//     code and text (a failing local mirror file reads 14); any other
//     std::exception becomes DatastoreException 10 with its text, anything
//     else 9.
// Each thrown exception carries the datastore id and the action text.
//
// Thread safety: calls may run on several threads at once. Each call takes
// its own share of the current reference, so a retry on one thread that
// replaces the reference never destroys one another call still uses. The
// retry pause blocks the calling thread.

#include "qor/QorDatastoreId.h"
#include "qor/QorRecordMetadata.h"
#include "qor/QorUglyRecordMetadata.h"
#include "plugins/azure/BlobDatastoreParameters.h"
#include "plugins/azure/IBlobReference.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/RetryPolicy.h"
#include "server/datastores/metadata/DatastoreFooter.h"
#include "server/datastores/metadata/DatastoreHeader.h"
#include "server/datastores/metadata/DatastoreMetadata.h"
#include "server/foundation/stats/IStatService.h"

#include <boost/uuid/uuid.hpp>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorAzure {

using BlobReferenceFactory = std::function<std::unique_ptr<IBlobReference>()>;

template <typename Meta>
class DatastoreBase {
 public:
  static constexpr const char* MissingDatastoreText = "Requested datastore or entire container doesn't exist.";
  static constexpr const char* HeaderFormatText = "The value for one of the HTTP headers is not in the correct format.";

  // References to the blob of this datastore's name in `container` of
  // `client`. `statistics` may be null (nothing is counted then).
  DatastoreBase(const BlobDatastoreParameters& parameters, std::shared_ptr<const QorAzureStorage::BlobClient> client,
                const std::string& container, const boost::uuids::uuid& writeSessionId,
                QorMisc::IStatService* statistics);
  // References from `factory` (an empty one throws std::bad_function_call).
  // `sleeper` waits between tries (null: the calling thread sleeps).
  DatastoreBase(const BlobDatastoreParameters& parameters, BlobReferenceFactory factory,
                const boost::uuids::uuid& writeSessionId, QorMisc::IStatService* statistics,
                QorAzureStorage::Sleeper sleeper = nullptr);
  virtual ~DatastoreBase() = default;
  DatastoreBase(const DatastoreBase&) = delete;
  DatastoreBase& operator=(const DatastoreBase&) = delete;

  virtual QorDataStructs::QorDatastoreId GetDatastoreId() const;
  // The blob name: the datastore name of the id.
  const std::string& BlobName() const { return blobName_; }
  const BlobDatastoreParameters& Parameters() const { return parameters_; }
  const boost::uuids::uuid& WriteSessionId() const { return writeSessionId_; }
  // A share of the current reference.
  std::shared_ptr<IBlobReference> Blob() const;

  // Runs `action` on a share of the current reference under the rules above.
  void ExecuteWithAzureErrorConversion(const std::function<void(IBlobReference&)>& action, uint64_t datastoreId,
                                       const char* actionText);

  // The blob's last modification (seconds since 1970 UTC), through the
  // wrapper ("DatastoreBase:ModificationTime").
  std::time_t ModificationTime();

  // Every block of the blob, committed or not, through the wrapper; a blob
  // that does not exist (404) lists as empty.
  std::vector<QorAzureStorage::BlockInfo> ListAllBlocks(const char* actionText);

  // Packs `source` (null: nothing) into `buffer`, `header` and `footer` and
  // uploads the buffer as uncommitted blocks of at most the maximum block
  // size, numbered by `nextBlockNumber`, each through the wrapper
  // ("DatastoreBase:UploadMetadataBlock:upload_block") and counted as one
  // BlocksUploaded (counter 18) of the write session. `blockIds` gets the
  // ids in order, `byteCount` the buffer size. The caller commits them.
  void UploadMetadataBlock(std::vector<std::string>& blockIds, uint64_t& byteCount, std::vector<uint8_t>& buffer,
                           std::array<uint8_t, QorDataStructs::DatastoreHeader::Size>& header,
                           std::array<uint8_t, QorDataStructs::DatastoreFooter::Size>& footer,
                           const std::function<uint64_t()>& nextBlockNumber,
                           const QorDataStructs::DatastoreMetadata* source);

 private:
  std::unique_ptr<IBlobReference> MakeReference();
  // Between tries: replaces the current reference with a fresh one.
  void RenewReference();

  QorMisc::IStatService* statistics_;
  BlobDatastoreParameters parameters_;
  boost::uuids::uuid writeSessionId_;
  std::string blobName_;
  BlobReferenceFactory factory_;
  QorAzureStorage::Sleeper sleeper_;
  mutable std::mutex referenceMutex_;
  std::shared_ptr<IBlobReference> current_;
};

extern template class DatastoreBase<QorDataStructs::QorRecordMetadata>;
extern template class DatastoreBase<QorDataStructs::QorUglyRecordMetadata>;

}  // namespace QorAzure
