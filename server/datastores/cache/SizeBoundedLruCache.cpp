#include "server/datastores/cache/SizeBoundedLruCache.h"

#include "server/datastores/cache/MetadataCacheFileFormat.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <algorithm>
#include <stdexcept>

namespace QorCore {

namespace {

using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::IFile;

// Entries are written in groups, one write call per group.
constexpr uint64_t EntriesPerWrite = 128;

// Appends at `offset` and moves it on.
void WriteAll(IFile& file, uint64_t& offset, const void* bytes, size_t length) {
  if (length == 0) return;
  try {
    file.Write(offset, length, bytes, FileIoOrigin::Start);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning, e,
                      "Failed to write the datastore metadata cache file %s", file.GetPath());
    throw std::runtime_error("Unexpected end of file");
  }
  offset += length;
}

// Reads from `offset` and moves it on; false, reading nothing, when fewer
// than `length` bytes are left in a file of `size` bytes.
bool ReadAll(IFile& file, uint64_t size, uint64_t& offset, void* bytes, size_t length) {
  if (size < offset || size - offset < length) return false;
  if (length != 0) file.Read(offset, length, bytes, FileIoOrigin::Start);
  offset += length;
  return true;
}

[[noreturn]] void ThrowEntryCutShort() { throw QorMisc::FilesystemException("Unexpected end of file"); }

}  // namespace

SizeBoundedLruCache::SizeBoundedLruCache(uint64_t capacity, uint64_t maxSizeBytes)
    : m_capacity(capacity), m_max_size_bytes(maxSizeBytes) {
  Reserve(capacity);
}

std::pair<bool, SizeBoundedLruCache::MetadataPtr> SizeBoundedLruCache::Get(uint64_t id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return {false, nullptr};
  auto position = found->second.Position;
  if (position != m_order.begin()) m_order.splice(m_order.begin(), m_order, position);
  return {true, found->second.Metadata};
}

SizeBoundedLruCache::Evicted SizeBoundedLruCache::Put(uint64_t id, MetadataPtr metadata) {
  Evicted evicted;
  Insert(id, std::move(metadata), &evicted);
  return evicted;
}

void SizeBoundedLruCache::Insert(uint64_t id, MetadataPtr metadata, Evicted* evicted) {
  auto found = entries_.find(id);
  if (found != entries_.end()) {
    const uint64_t oldCost = CostOf(*found->second.Metadata);
    const uint64_t newCost = CostOf(*metadata);
    SubtractSize(oldCost);
    m_size_bytes += newCost;
    found.value().Metadata = std::move(metadata);
    return;
  }

  const uint64_t cost = CostOf(*metadata);
  if (m_max_size_bytes != 0 && cost > m_max_size_bytes) {
    throw std::logic_error("space is greater than m_max_size_bytes");
  }
  while (!m_order.empty() &&
         ((m_max_size_bytes != 0 && m_size_bytes + cost > m_max_size_bytes) || Count() >= m_capacity)) {
    EvictBack(evicted);
  }
  m_order.push_front(id);
  entries_.emplace(id, Entry{std::move(metadata), m_order.begin()});
  m_size_bytes += cost;
}

void SizeBoundedLruCache::EvictBack(Evicted* evicted) {
  const uint64_t id = m_order.back();
  auto found = entries_.find(id);
  MetadataPtr metadata = std::move(found.value().Metadata);
  entries_.erase(found);
  m_order.pop_back();
  SubtractSize(CostOf(*metadata));
  if (evicted != nullptr) evicted->emplace_back(id, std::move(metadata));
}

void SizeBoundedLruCache::Erase(uint64_t id) {
  auto found = entries_.find(id);
  if (found == entries_.end()) return;
  SubtractSize(CostOf(*found->second.Metadata));
  m_order.erase(found->second.Position);
  entries_.erase(found);
}

void SizeBoundedLruCache::Clear() {
  // clear() keeps the buckets allocated.
  entries_.clear();
  m_order.clear();
  m_size_bytes = 0;
}

void SizeBoundedLruCache::Resize(uint64_t capacity, uint64_t maxSizeBytes) {
  m_capacity = capacity;
  m_max_size_bytes = maxSizeBytes;
  // Unlike an insertion, which needs one free place, a resize keeps as many
  // entries as the new capacity allows.
  while (!m_order.empty() && ((m_max_size_bytes != 0 && m_size_bytes > m_max_size_bytes) || Count() > m_capacity)) {
    EvictBack(nullptr);
  }
}

void SizeBoundedLruCache::Reserve(uint64_t count) { entries_.reserve(static_cast<size_t>(count)); }

void SizeBoundedLruCache::Serialize(IFile& file) const {
  uint64_t offset = 0;
  uint8_t headBytes[PersistFileHead::Size];
  PersistFileHead{Count(), m_capacity}.WriteTo(headBytes);
  WriteAll(file, offset, headBytes, sizeof(headBytes));

  std::vector<uint8_t> buffer;
  std::vector<uint8_t> blob;
  uint64_t inBuffer = 0;
  for (auto it = m_order.rbegin(); it != m_order.rend(); ++it) {
    PackDatastoreMetadata(*entries_.at(*it).Metadata, blob);
    const size_t at = buffer.size();
    buffer.resize(at + PersistEntryHead::Size + blob.size());
    PersistEntryHead{*it, blob.size()}.WriteTo(buffer.data() + at);
    std::copy(blob.begin(), blob.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at + PersistEntryHead::Size));
    if (++inBuffer == EntriesPerWrite) {
      WriteAll(file, offset, buffer.data(), buffer.size());
      buffer.clear();
      inBuffer = 0;
    }
  }
  WriteAll(file, offset, buffer.data(), buffer.size());
}

void SizeBoundedLruCache::Deserialize(IFile& file) {
  const uint64_t size = file.GetSize();
  uint64_t offset = 0;
  uint8_t headBytes[PersistFileHead::Size];
  if (!ReadAll(file, size, offset, headBytes, sizeof(headBytes))) throw std::runtime_error("Unexpected end of file");
  const PersistFileHead head = PersistFileHead::ReadFrom(headBytes);

  Clear();
  m_capacity = head.Capacity;
  // The file's figures size the map only as far as the file can back them:
  // every entry takes at least its 16-byte head.
  const uint64_t remaining = size - offset;
  Reserve(std::min({head.Capacity, head.EntryCount, remaining / PersistEntryHead::Size}));

  std::vector<uint8_t> blob;
  for (uint64_t i = 0; i < head.EntryCount; ++i) {
    uint8_t entryBytes[PersistEntryHead::Size];
    if (!ReadAll(file, size, offset, entryBytes, sizeof(entryBytes))) ThrowEntryCutShort();
    const PersistEntryHead entry = PersistEntryHead::ReadFrom(entryBytes);
    // The length is checked before anything is allocated for it.
    if (entry.BlobLength > PersistEntryHead::MaxBlobLength) {
      throw QorMisc::InvalidOperationException("Invalid metadata buffer size");
    }
    if (entry.BlobLength > size - offset) ThrowEntryCutShort();
    blob.resize(static_cast<size_t>(entry.BlobLength));
    ReadAll(file, size, offset, blob.data(), blob.size());

    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
    ExtractDatastoreMetadata(*metadata, blob);
    // Entries come least recently used first; each goes to the front, so the
    // order written is the order read. Entries evicted to make room are
    // dropped.
    Insert(entry.DatastoreId, std::move(metadata), nullptr);
  }
}

}  // namespace QorCore
