#include "server/datastores/cache/SizeBoundedLruCache.h"

#include "server/datastores/cache/MetadataCacheFileFormat.h"
#include "server/datastores/metadata/DatastoreMetadataFormat.h"
#include "server/foundation/errors/QorException.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace QorCore {

namespace {

// Entries are written in groups, one write call per group.
constexpr uint64_t EntriesPerWrite = 128;

void WriteAll(std::FILE* stream, const void* bytes, size_t length) {
  if (length != 0 && std::fwrite(bytes, 1, length, stream) != length) {
    throw std::runtime_error("Unexpected end of file");
  }
}

// True when all `length` bytes arrived.
bool ReadAll(std::FILE* stream, void* bytes, size_t length) {
  return length == 0 || std::fread(bytes, 1, length, stream) == length;
}

[[noreturn]] void ThrowEntryCutShort() { throw QorMisc::FilesystemException("Unexpected end of file"); }

// Bytes left in a regular file from the stream's position; none when the
// stream cannot tell.
std::optional<uint64_t> RemainingBytes(std::FILE* stream) {
  struct stat status {};
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const long position = std::ftell(stream);
  if (position < 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(status.st_size);
  const auto at = static_cast<uint64_t>(position);
  return at >= size ? 0 : size - at;
}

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

void SizeBoundedLruCache::Serialize(std::FILE* stream) const {
  uint8_t headBytes[PersistFileHead::Size];
  PersistFileHead{Count(), m_capacity}.WriteTo(headBytes);
  WriteAll(stream, headBytes, sizeof(headBytes));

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
      WriteAll(stream, buffer.data(), buffer.size());
      buffer.clear();
      inBuffer = 0;
    }
  }
  WriteAll(stream, buffer.data(), buffer.size());
  if (std::fflush(stream) != 0) throw std::runtime_error("Unexpected end of file");
}

void SizeBoundedLruCache::Deserialize(std::FILE* stream) {
  uint8_t headBytes[PersistFileHead::Size];
  if (!ReadAll(stream, headBytes, sizeof(headBytes))) throw std::runtime_error("Unexpected end of file");
  const PersistFileHead head = PersistFileHead::ReadFrom(headBytes);

  Clear();
  m_capacity = head.Capacity;
  // The file's figures size the map only as far as the file can back them:
  // every entry takes at least its 16-byte head.
  uint64_t reserve = std::min(head.Capacity, head.EntryCount);
  if (const auto remaining = RemainingBytes(stream)) reserve = std::min(reserve, *remaining / PersistEntryHead::Size);
  Reserve(reserve);

  std::vector<uint8_t> blob;
  for (uint64_t i = 0; i < head.EntryCount; ++i) {
    uint8_t entryBytes[PersistEntryHead::Size];
    if (!ReadAll(stream, entryBytes, sizeof(entryBytes))) ThrowEntryCutShort();
    const PersistEntryHead entry = PersistEntryHead::ReadFrom(entryBytes);
    // The length is checked before anything is allocated for it.
    if (entry.BlobLength > PersistEntryHead::MaxBlobLength) {
      throw QorMisc::InvalidOperationException("Invalid metadata buffer size");
    }
    if (const auto remaining = RemainingBytes(stream); remaining && entry.BlobLength > *remaining) {
      ThrowEntryCutShort();
    }
    blob.resize(static_cast<size_t>(entry.BlobLength));
    if (!ReadAll(stream, blob.data(), blob.size())) ThrowEntryCutShort();

    auto metadata = std::make_shared<QorDataStructs::DatastoreMetadata>();
    ExtractDatastoreMetadata(*metadata, blob);
    // Entries come least recently used first; each goes to the front, so the
    // order written is the order read. Entries evicted to make room are
    // dropped.
    Insert(entry.DatastoreId, std::move(metadata), nullptr);
  }
}

}  // namespace QorCore
