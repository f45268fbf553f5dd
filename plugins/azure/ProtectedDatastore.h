#pragma once
// A committed cloud datastore opened for reading: ranged downloads of its
// block blob (layout: metadata "DSMDHEDR" header, entries, "DSMDFTER"
// footer, then the data region). The header and footer are downloaded and
// checked once and cached; a record read is then one ranged download
// straight into the caller's buffer.
//
// Raw is QorRecordRawMetadata (normal records, type 1) or
// QorUglyRecordRawMetadata (type 2). Interface is the datastore interface
// the object serves: IProtectedDatastore here, IMutableDatastore for
// MutableDatastore, which builds on this class.
//
// Failures (DatastoreException 57, the datastore id of the header, context
// "ProtectedDatastore:ReadHeaderFooter" or ":ReadFullMetadata"): "Header
// magic mismatch" (the footer is then not downloaded), "Footer magic
// mismatch", "Record type mismatch", and, from ReadFullMetadata, "Entry bytes
// mismatch" when the entry bytes are not the entry count times the entry
// size; nothing is read past what was downloaded. Cloud failures come
// converted from DatastoreBase::ExecuteWithAzureErrorConversion (56 for a
// missing blob, 58 otherwise). A failed header load leaves the cache empty,
// so the next call tries again. An ugly datastore holding entries fails
// ReadFullMetadata with std::logic_error "QorUglyRecordRawMetadata is not
// supported".
//
// Statistics of the write session: DownloadOperations (counter 20) and
// ReadBytes (counter 1) for every metadata and data download.
//
// Thread safety: the header cache has its own mutex; downloads run outside
// it except the header load, so concurrent first readers load it once.

#include "qor/QorRecordRawMetadata.h"
#include "plugins/azure/DatastoreBase.h"
#include "server/datastores/interfaces/IProtectedDatastore.h"
#include "server/datastores/records/QorUglyRecordRawMetadata.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

namespace QorAzure {

template <typename Raw>
using DatastoreBaseOf = DatastoreBase<std::conditional_t<std::is_same_v<Raw, QorDataStructs::QorRecordRawMetadata>,
                                                         QorDataStructs::QorRecordMetadata,
                                                         QorDataStructs::QorUglyRecordMetadata>>;

template <typename Raw, typename Interface = QorCore::IProtectedDatastore>
class ProtectedDatastore : public DatastoreBaseOf<Raw>, public Interface {
 public:
  static constexpr bool IsNormal = std::is_same_v<Raw, QorDataStructs::QorRecordRawMetadata>;
  static constexpr uint32_t ClassRecordType = IsNormal ? 1 : 2;

  // Without metadata: the header is downloaded at the first read.
  ProtectedDatastore(const BlobDatastoreParameters& parameters, BlobReferenceFactory blobs,
                     const boost::uuids::uuid& writeSessionId, QorMisc::IStatService* statistics,
                     QorAzureStorage::Sleeper sleeper = nullptr);
  // With the metadata the caller holds: its header and footer fill the
  // cache, so nothing is downloaded before the first data read.
  ProtectedDatastore(const QorDataStructs::DatastoreMetadata& metadata, const BlobDatastoreParameters& parameters,
                     BlobReferenceFactory blobs, const boost::uuids::uuid& writeSessionId,
                     QorMisc::IStatService* statistics, QorAzureStorage::Sleeper sleeper = nullptr);
  ~ProtectedDatastore() override = default;

  QorDataStructs::QorDatastoreId GetDatastoreId() const override { return DatastoreBaseOf<Raw>::GetDatastoreId(); }

  // IReadableDatastore. ReadFullMetadata makes two downloads (header, then
  // entries and footer) and refreshes the cache.
  std::shared_ptr<QorDataStructs::DatastoreMetadata> ReadFullMetadata() override;
  void ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) override;
  QorDataStructs::DatastoreHeader GetHeader() override;
  bool IsActive() const override { return false; }
  uint64_t ModificationTime() override { return static_cast<uint64_t>(DatastoreBaseOf<Raw>::ModificationTime()); }
  bool SupportsSingleLargeRead() const override { return true; }

 protected:
  // 47 + entry bytes, loading the header first when needed.
  uint64_t GetMetadataSize();
  // Replaces the cached header and footer (after a metadata rewrite).
  void ReplaceHeaderFooter(const QorDataStructs::DatastoreHeader& header, const QorDataStructs::DatastoreFooter& footer);
  void CountSession(const std::function<void(QorDataStructs::WriteSessionStats&)>& update) const;

 private:
  // Mutex held.
  void ReadHeaderFooter();

  QorMisc::IStatService* statistics_;
  std::mutex headerMutex_;
  bool cached_ = false;
  QorDataStructs::DatastoreHeader header_;
  QorDataStructs::DatastoreFooter footer_;
};

extern template class ProtectedDatastore<QorDataStructs::QorRecordRawMetadata>;
extern template class ProtectedDatastore<QorDataStructs::QorUglyRecordRawMetadata>;

}  // namespace QorAzure
