/*
 * Serves reads of a committed datastore blob by turning record offsets into byte ranges. The
 * header at byte 0 gives the length of the entries, and that length places the footer and the
 * start of the data region. GetHeader loads header and footer on first need and keeps both under
 * headerMutex_; GetMetadataSize and ReadData build on it. ReadFullMetadata downloads afresh
 * whatever the cache holds and, once the parse has succeeded, puts the new pair into the same
 * cache.
 */
#include "plugins/azure/ProtectedDatastore.h"

#include "server/datastores/DatastoreException.h"
#include "server/datastores/interfaces/IMutableDatastore.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"

#include <cstring>
#include <vector>

namespace QorAzure {

using QorDataStructs::DatastoreFooter;
using QorDataStructs::DatastoreHeader;
using QorDataStructs::DatastoreMetadata;

namespace {

// The id reported comes from the downloaded header, so after a header magic mismatch it is
// whatever bytes stood at that place and may differ from the id this object was opened for.
[[noreturn]] void ThrowCorrupted(const char* text, const DatastoreHeader& header, const char* context) {
  throw QorCore::DatastoreException(QorDataStructs::QorDatastoreCorrupted, text, header.DatastoreId.ToUInt64(),
                                    context);
}

}  // namespace

template <typename Raw, typename Interface>
ProtectedDatastore<Raw, Interface>::ProtectedDatastore(const BlobDatastoreParameters& parameters,
                                                       BlobReferenceFactory blobs,
                                                       const boost::uuids::uuid& writeSessionId,
                                                       QorMisc::IStatService* statistics,
                                                       QorAzureStorage::Sleeper sleeper)
    : DatastoreBaseOf<Raw>(parameters, std::move(blobs), writeSessionId, statistics, std::move(sleeper)),
      statistics_(statistics) {}

// Fills the cache without the mutex, since no other thread can hold the object yet. Magic and
// record type are not compared here, so the caller must pass metadata of this class's record type.
template <typename Raw, typename Interface>
ProtectedDatastore<Raw, Interface>::ProtectedDatastore(
    const DatastoreMetadata& metadata, const BlobDatastoreParameters& parameters, BlobReferenceFactory blobs,
    const boost::uuids::uuid& writeSessionId, QorMisc::IStatService* statistics, QorAzureStorage::Sleeper sleeper)
    : ProtectedDatastore(parameters, std::move(blobs), writeSessionId, statistics, std::move(sleeper)) {
  header_ = metadata.Header;
  footer_ = metadata.Footer;
  cached_ = true;
}

template <typename Raw, typename Interface>
void ProtectedDatastore<Raw, Interface>::CountSession(
    const std::function<void(QorDataStructs::WriteSessionStats&)>& update) const {
  if (statistics_ == nullptr) return;
  statistics_->GetWriteSessionStatService()->UpdateWriteSessionStats(this->WriteSessionId(), update);
}

// The caller holds headerMutex_, also during both downloads, which makes other first readers wait
// for this load. The members are assigned after the last check, so a throw at an earlier step
// leaves cached_ false.
template <typename Raw, typename Interface>
void ProtectedDatastore<Raw, Interface>::ReadHeaderFooter() {
  constexpr const char* Context = "ProtectedDatastore:ReadHeaderFooter";
  cached_ = false;
  const uint64_t id = GetDatastoreId().ToUInt64();
  std::array<uint8_t, DatastoreHeader::Size> headerBytes{};
  this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.DownloadRange(0, headerBytes); }, id,
                                        "ProtectedDatastore:ReadHeaderFooter:download_range_to_stream:headerStream");
  const DatastoreHeader header = DatastoreHeader::ReadFrom(headerBytes.data());
  // EntryBytes places the footer, so the magic is checked first: with foreign bytes the next
  // download would start at a meaningless offset.
  if (header.Magic != DatastoreHeader::MagicValue) ThrowCorrupted("Header magic mismatch", header, Context);
  std::array<uint8_t, DatastoreFooter::Size> footerBytes{};
  const uint64_t footerAt = DatastoreHeader::Size + static_cast<uint64_t>(header.EntryBytes);
  this->ExecuteWithAzureErrorConversion([&](IBlobReference& blob) { blob.DownloadRange(footerAt, footerBytes); }, id,
                                        "ProtectedDatastore:ReadHeaderFooter:download_range_to_stream:footerStream");
  const DatastoreFooter footer = DatastoreFooter::ReadFrom(footerBytes.data());
  if (footer.Magic != DatastoreFooter::MagicValue) ThrowCorrupted("Footer magic mismatch", header, Context);
  if (header.RecordType != ClassRecordType) ThrowCorrupted("Record type mismatch", header, Context);
  header_ = header;
  footer_ = footer;
  cached_ = true;
}

template <typename Raw, typename Interface>
DatastoreHeader ProtectedDatastore<Raw, Interface>::GetHeader() {
  std::lock_guard lock(headerMutex_);
  if (!cached_) ReadHeaderFooter();
  return header_;
}

// Goes through GetHeader, so it can download and throw, and it must not be called with
// headerMutex_ held, as a std::mutex cannot be locked twice by one thread. With 1000 entry bytes
// the result is 1047.
template <typename Raw, typename Interface>
uint64_t ProtectedDatastore<Raw, Interface>::GetMetadataSize() {
  return static_cast<uint64_t>(GetHeader().EntryBytes) + QorCore::DatastoreMetadataBlobOverhead;
}

template <typename Raw, typename Interface>
void ProtectedDatastore<Raw, Interface>::ReplaceHeaderFooter(const DatastoreHeader& header,
                                                             const DatastoreFooter& footer) {
  std::lock_guard lock(headerMutex_);
  header_ = header;
  footer_ = footer;
  cached_ = true;
}

template <typename Raw, typename Interface>
std::shared_ptr<DatastoreMetadata> ProtectedDatastore<Raw, Interface>::ReadFullMetadata() {
  constexpr const char* Context = "ProtectedDatastore:ReadFullMetadata";
  const uint64_t id = GetDatastoreId().ToUInt64();
  // One buffer for the whole metadata: the header lands at its start and the
  // entries and footer right after it, so the parse reads it in place.
  std::vector<uint8_t> blob(DatastoreHeader::Size);
  this->ExecuteWithAzureErrorConversion(
      [&](IBlobReference& blob_) { blob_.DownloadRange(0, std::span<uint8_t>(blob.data(), DatastoreHeader::Size)); },
      id, "ProtectedDatastore:ReadFullMetadata:download_range_to_stream:headerStream");
  const DatastoreHeader header = DatastoreHeader::ReadFrom(blob.data());
  // The header sizes the next download: it is checked before it is trusted.
  if (header.Magic != DatastoreHeader::MagicValue) ThrowCorrupted("Header magic mismatch", header, Context);
  if (header.RecordType != ClassRecordType) ThrowCorrupted("Record type mismatch", header, Context);
  // Ten entries must take exactly 10 * sizeof(Raw) bytes. Both sides are 64-bit, so a huge count
  // cannot wrap to a small product and pass.
  if (static_cast<uint64_t>(header.EntryBytes) != static_cast<uint64_t>(header.EntryCount) * sizeof(Raw)) {
    ThrowCorrupted("Entry bytes mismatch", header, Context);
  }
  const uint64_t rest = static_cast<uint64_t>(header.EntryBytes) + DatastoreFooter::Size;
  // Counts both downloads at once, before the second one starts: a header that fails a check above
  // adds nothing, while a failure of the second download leaves the figures added.
  CountSession([rest](QorDataStructs::WriteSessionStats& stats) {
    stats.PluginCounter20 += 2;
    stats.ReadBytes += DatastoreHeader::Size + rest;
  });
  // Growing the vector keeps the header bytes but may move them, so the pointer for the second
  // download is taken after the resize.
  blob.resize(DatastoreHeader::Size + rest);
  this->ExecuteWithAzureErrorConversion(
      [&](IBlobReference& blob_) {
        blob_.DownloadRange(DatastoreHeader::Size, std::span<uint8_t>(blob.data() + DatastoreHeader::Size, rest));
      },
      id, "ProtectedDatastore:ReadFullMetadata:download_range_to_stream:metadataStream");
  const DatastoreFooter footer = DatastoreFooter::ReadFrom(blob.data() + blob.size() - DatastoreFooter::Size);
  if (footer.Magic != DatastoreFooter::MagicValue) ThrowCorrupted("Footer magic mismatch", header, Context);

  auto metadata = std::make_shared<DatastoreMetadata>();
  metadata->RecordType = ClassRecordType;
  // A parse failure reported as InvalidOperationException becomes the same corruption error as the
  // checks above, with its text kept. Other exception types pass through unchanged.
  try {
    QorCore::ExtractDatastoreMetadata(*metadata, blob);
  } catch (const QorMisc::InvalidOperationException& e) {
    ThrowCorrupted(e.what(), header, Context);
  }
  ReplaceHeaderFooter(header, footer);
  return metadata;
}

template <typename Raw, typename Interface>
void ProtectedDatastore<Raw, Interface>::ReadData(uint32_t offset, uint32_t length, uint8_t* buffer) {
  // Returns before the header is needed, so an empty read causes no download and is not counted.
  if (length == 0) return;
  // `offset` counts from the start of the data region. With a metadata size of 1047, offset 20
  // starts at blob byte 1067.
  const uint64_t start = GetMetadataSize() + offset;
  CountSession([length](QorDataStructs::WriteSessionStats& stats) {
    stats.PluginCounter20 += 1;
    stats.ReadBytes += length;
  });
  this->ExecuteWithAzureErrorConversion(
      [&](IBlobReference& blob) { blob.DownloadRange(start, std::span<uint8_t>(buffer, length)); },
      GetDatastoreId().ToUInt64(), "ProtectedDatastore:ReadData:download_range_to_stream");
}

// The member templates are defined in this file, so another pairing of Raw and Interface needs its
// own line here, or its users will not link.
template class ProtectedDatastore<QorDataStructs::QorRecordRawMetadata>;
template class ProtectedDatastore<QorDataStructs::QorUglyRecordRawMetadata>;
template class ProtectedDatastore<QorDataStructs::QorRecordRawMetadata, QorCore::IMutableDatastore>;
template class ProtectedDatastore<QorDataStructs::QorUglyRecordRawMetadata, QorCore::IMutableDatastore>;

}  // namespace QorAzure
