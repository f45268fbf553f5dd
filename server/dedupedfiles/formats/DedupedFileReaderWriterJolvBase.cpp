#include "server/dedupedfiles/formats/DedupedFileReaderWriterJolvBase.h"

#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace QorCore::DedupedFileIo {

namespace {

using QorDataStructs::ChunkDescriptor;
using QorDataStructs::QorRecordId;

constexpr uint64_t kJolvBaseIdSize = sizeof(QorRecordId);

uint64_t JolvBaseOffset(uint64_t position) { return DedupedFileHeader::Size + kJolvBaseIdSize * position; }

}  // namespace

DedupedFileReaderWriterJolvBase::DedupedFileReaderWriterJolvBase(std::string name, std::string rootPath,
                                                                 const DedupedFileHeader& header, bool readOnly,
                                                                 bool sizeFromBlocks,
                                                                 const ReaderWriterServices& services,
                                                                 uint64_t indexBytes)
    : BaseDedupedFileReaderWriter(std::move(name), std::move(rootPath), header, readOnly, sizeFromBlocks, services),
      indexBytes_(indexBytes) {}

std::unique_ptr<DedupedFileReaderWriterJolvBase> DedupedFileReaderWriterJolvBase::Create(
    const std::string& name, const QorDataStructs::DedupedFileInfo& request, const std::string& rootPath,
    const ReaderWriterServices& services) {
  if (request.IndexFileFormat == QorDataStructs::IfNone) {
    QorMisc::FailAssertion("QorCore::DedupedFileIo::DedupedFileReaderWriterJolvBase::Create",
                           "fileInfo.IndexFileFormat != QorDataStructs::IfNone");
  }
  if (request.BlockCount > MaxCreatedBlocks) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s cannot hold %llu blocks", name, request.BlockCount),
        QorDataStructs::QorInvalidParameter);
  }
  DedupedFileHeader header;
  header.IndexFileFormat = request.IndexFileFormat;
  header.LastAccessTime = DedupedFileNow();
  header.BlockSize = request.BlockSize;
  header.FileSize = request.FileSize;
  const uint64_t size = JolvBaseOffset(request.BlockCount);
  CreateIndexFile(name, rootPath, size, header, services, [&](DedupedFileHeader& created, const std::string& path) {
    created.FileId = services.SimpleFiles.GetSimpleFileId(path);
  });
  return std::unique_ptr<DedupedFileReaderWriterJolvBase>(
      new DedupedFileReaderWriterJolvBase(name, rootPath, header, false, request.FileSize == 0, services, size));
}

std::unique_ptr<DedupedFileReaderWriterJolvBase> DedupedFileReaderWriterJolvBase::Open(
    const std::string& name, const std::string& rootPath, const ReaderWriterServices& services) {
  const DedupedFileHeader header = OpenIndexFile(name, rootPath, services);
  // Built at once: from here on the object closes the file.
  auto opened = std::unique_ptr<DedupedFileReaderWriterJolvBase>(
      new DedupedFileReaderWriterJolvBase(name, rootPath, header, true, false, services, DedupedFileHeader::Size));
  opened->indexBytes_ = IndexFileSize(name, rootPath, services);
  return opened;
}

std::vector<QorRecordId> DedupedFileReaderWriterJolvBase::WriteRecordIdsLocked(const std::vector<QorRecordId>& ids,
                                                                               uint64_t chunkCount,
                                                                               const ChunkDescriptor* chunks,
                                                                               bool& keepReferences) {
  // One position written twice by one request would leave a reference
  // nobody holds.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  runs.reserve(chunkCount);
  for (uint64_t i = 0; i < chunkCount; ++i) {
    if (chunks[i].RecordsCount != 0)
      runs.emplace_back(chunks[i].StartIndex, chunks[i].StartIndex + chunks[i].RecordsCount);
  }
  std::sort(runs.begin(), runs.end());
  for (size_t i = 1; i < runs.size(); ++i) {
    if (runs[i].first < runs[i - 1].second) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Chunks of a write to deduped file %s overlap at position %llu", GetName(),
                                runs[i].first),
          QorDataStructs::QorInvalidParameter);
    }
  }

  // Nothing is written in place while positions may hold the bytes of a
  // failed write.
  SettleLocked();

  // What the positions held: only those below the high-water mark can hold
  // an id.
  std::vector<QorRecordId> old(ids.size());
  uint64_t used = 0;
  for (uint64_t i = 0; i < chunkCount; ++i) {
    const ChunkDescriptor& chunk = chunks[i];
    if (chunk.StartIndex < highWater_) {
      ReadPositions(chunk.StartIndex, std::min(chunk.RecordsCount, highWater_ - chunk.StartIndex), old.data() + used);
    }
    used += chunk.RecordsCount;
  }

  // The first positions of a chunk that the header may count already keep
  // their new ids back until the flush; the rest are written in place.
  auto keptOf = [this](const ChunkDescriptor& chunk) {
    return chunk.StartIndex < covered_ ? std::min(chunk.RecordsCount, covered_ - chunk.StartIndex) : uint64_t{0};
  };
  used = 0;
  uint64_t end = highWater_;
  uint64_t written = 0;
  try {
    for (; written < chunkCount; ++written) {
      const ChunkDescriptor& chunk = chunks[written];
      const uint64_t kept = keptOf(chunk);
      if (kept < chunk.RecordsCount) {
        WriteIndex(ids.data() + used + kept, JolvBaseOffset(chunk.StartIndex + kept),
                   kJolvBaseIdSize * (chunk.RecordsCount - kept));
      }
      used += chunk.RecordsCount;
      if (chunk.RecordsCount != 0) end = std::max(end, chunk.StartIndex + chunk.RecordsCount);
    }
  } catch (...) {
    // The runs written before the failure, and the failing one (part of its
    // bytes may have landed), get their old ids back durably, so the index
    // names only what the file holds references to. When that fails, the
    // new ids may stay in the index: their references stay too (a leak).
    const uint64_t tried = std::min(written + 1, chunkCount);
    uint64_t restored = 0;
    try {
      for (uint64_t i = 0; i < tried; ++i) {
        const uint64_t kept = keptOf(chunks[i]);
        if (kept < chunks[i].RecordsCount) {
          WriteIndex(old.data() + restored + kept, JolvBaseOffset(chunks[i].StartIndex + kept),
                     kJolvBaseIdSize * (chunks[i].RecordsCount - kept));
        }
        restored += chunks[i].RecordsCount;
      }
      services_.SimpleFiles.FlushSimpleFile(IndexPath());
    } catch (const std::exception& e) {
      keepReferences = true;
      // A position may now hold the first bytes of its new id and the rest
      // of its old one, which can name a record of another owner. Until its
      // old id is back, it reads as that id, and nothing else is written to
      // the index (so no header counts it).
      uint64_t offset = 0;
      for (uint64_t i = 0; i < tried; ++i) {
        const uint64_t kept = keptOf(chunks[i]);
        if (kept < chunks[i].RecordsCount) {
          const auto first = old.begin() + static_cast<std::ptrdiff_t>(offset + kept);
          unsettled_.emplace_back(
              chunks[i].StartIndex + kept,
              std::vector<QorRecordId>(first, first + static_cast<std::ptrdiff_t>(chunks[i].RecordsCount - kept)));
        }
        offset += chunks[i].RecordsCount;
      }
      QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                        "Failed to restore the index of deduped file %s after a failed write: the references of "
                        "its ids are kept",
                        GetName());
    }
    throw;
  }
  used = 0;
  for (uint64_t i = 0; i < chunkCount; ++i) {
    const uint64_t kept = keptOf(chunks[i]);
    for (uint64_t j = 0; j < kept; ++j) keptBack_[chunks[i].StartIndex + j] = ids[used + j].Record;
    used += chunks[i].RecordsCount;
  }
  highWater_ = end;
  indexBytes_ = std::max(indexBytes_, JolvBaseOffset(end));

  std::vector<QorRecordId> replaced;
  for (const QorRecordId& id : old) {
    if (!id.IsEmpty()) replaced.push_back(id);
  }
  return replaced;
}

void DedupedFileReaderWriterJolvBase::SettleLocked() {
  if (unsettled_.empty()) return;
  for (const auto& [start, ids] : unsettled_) {
    WriteIndex(ids.data(), JolvBaseOffset(start), kJolvBaseIdSize * ids.size());
  }
  services_.SimpleFiles.FlushSimpleFile(IndexPath());
  unsettled_.clear();
  QOR_LOG(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Info,
          "The index of deduped file %s holds its ids again after a failed write", GetName());
}

void DedupedFileReaderWriterJolvBase::ReadPositions(uint64_t start, uint64_t count, QorRecordId* ids) {
  std::fill(ids, ids + count, QorDataStructs::gEmptyRecordId);
  const uint64_t stored =
      indexBytes_ > DedupedFileHeader::Size ? (indexBytes_ - DedupedFileHeader::Size) / kJolvBaseIdSize : 0;
  if (start < stored) ReadIndex(ids, JolvBaseOffset(start), kJolvBaseIdSize * std::min(count, stored - start));
  // What the index owes wins over its bytes there; what is kept back wins
  // over both.
  for (const auto& [first, owed] : unsettled_) {
    const uint64_t from = std::max(first, start);
    const uint64_t to = std::min(first + owed.size(), start + count);
    for (uint64_t position = from; position < to; ++position) ids[position - start] = owed[position - first];
  }
  if (keptBack_.empty()) return;
  // Whichever of the two is smaller is walked.
  if (keptBack_.size() < count) {
    for (const auto& [position, id] : keptBack_) {
      if (position >= start && position - start < count) ids[position - start].Record = id;
    }
    return;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const auto found = keptBack_.find(start + i);
    if (found != keptBack_.end()) ids[i].Record = found->second;
  }
}

uint64_t DedupedFileReaderWriterJolvBase::BeginFlushLocked() {
  flushing_.assign(keptBack_.begin(), keptBack_.end());
  std::sort(flushing_.begin(), flushing_.end());
  // From here on the header may count every position written so far: their
  // new ids wait for the flush after this one.
  covered_ = std::max(covered_, highWater_);
  return highWater_;
}

void DedupedFileReaderWriterJolvBase::EndFlushLocked() {
  // Before the header may count the positions a failed write left unknown.
  SettleLocked();
  // Neighbouring positions go in one write.
  std::vector<QorRecordId> run;
  std::vector<QorRecordId> stored;
  for (size_t first = 0; first < flushing_.size();) {
    size_t next = first + 1;
    while (next < flushing_.size() && flushing_[next].first == flushing_[next - 1].first + 1) ++next;
    run.resize(next - first);
    for (size_t k = 0; k < run.size(); ++k) run[k].Record = flushing_[first + k].second;
    const uint64_t offset = JolvBaseOffset(flushing_[first].first);
    // The header on disk counts these positions already: a write that fails
    // after part of its bytes landed is put back, so that a file closed
    // after this failed flush still names whole ids there.
    stored.resize(run.size());
    ReadIndex(stored.data(), offset, kJolvBaseIdSize * stored.size());
    try {
      WriteIndex(run.data(), offset, kJolvBaseIdSize * run.size());
    } catch (...) {
      try {
        WriteIndex(stored.data(), offset, kJolvBaseIdSize * stored.size());
        services_.SimpleFiles.FlushSimpleFile(IndexPath());
      } catch (const std::exception& e) {
        unsettled_.emplace_back(flushing_[first].first, stored);
        QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                          "Failed to restore the index of deduped file %s after a failed flush", GetName());
      }
      throw;
    }
    first = next;
  }
  // A position written again since BeginFlushLocked keeps its newer id back.
  for (const auto& [position, id] : flushing_) {
    const auto found = keptBack_.find(position);
    if (found != keptBack_.end() && found->second == id) keptBack_.erase(found);
  }
  flushing_.clear();
}

void DedupedFileReaderWriterJolvBase::BeforeCloseLocked() noexcept {
  // The last moment for what a failed write owes: closed with it owed, a
  // position the header counts may keep part of one id and part of another.
  try {
    SettleLocked();
  } catch (const std::exception& e) {
    try {
      QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                        "Failed to write back the index of deduped file %s as it closes: positions written by a "
                        "failed flush may hold parts of two ids",
                        GetName());
    } catch (...) {
    }
  } catch (...) {
  }
}

std::vector<QorRecordId> DedupedFileReaderWriterJolvBase::ReadRecordIdsLocked(uint64_t count, uint64_t chunkCount,
                                                                              const ChunkDescriptor* chunks) {
  std::vector<QorRecordId> result(count);
  uint64_t used = 0;
  for (uint64_t i = 0; i < chunkCount; ++i) {
    ReadPositions(chunks[i].StartIndex, chunks[i].RecordsCount, result.data() + used);
    used += chunks[i].RecordsCount;
  }
  return result;
}

std::vector<QorRecordId> DedupedFileReaderWriterJolvBase::ReadRecordIdRangeLocked(uint64_t index, uint64_t count) {
  const uint64_t total = BlockCountLocked();
  if (index >= total) return {};
  std::vector<QorRecordId> result(std::min(total - index, count));
  ReadPositions(index, result.size(), result.data());
  return result;
}

uint64_t DedupedFileReaderWriterJolvBase::BlockCountLocked() const {
  if (!readOnly_) return highWater_;
  // The stored count is not trusted past what the index file holds: beyond
  // it every position is empty, and a deletion would walk them all.
  const uint64_t stored =
      indexBytes_ > DedupedFileHeader::Size ? (indexBytes_ - DedupedFileHeader::Size) / kJolvBaseIdSize : 0;
  return std::min(header_.BlockCount, stored);
}

}  // namespace QorCore::DedupedFileIo
