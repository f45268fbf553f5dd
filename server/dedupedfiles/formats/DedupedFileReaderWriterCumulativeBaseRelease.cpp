// Custom metadata of cumulative deduped files and the release of their
// record references: on deletion and shrinking, owned positions that a
// child still sees are handed over (one reference per child that does not
// own them), the rest are released.

#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/LoggedReferences.h"

#include "server/dedupedfiles/formats/CustomMetadataEntries.h"
#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"
#include "server/workitems/IncrementRefCountInline.h"

#include <algorithm>
#include <sstream>

namespace QorCore::DedupedFileIo {

namespace {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::FileIoOrigin;
using Bits = PositionBitmap::Bits;

void CrwDropEmpty(std::vector<QorRecordId>& ids) {
  ids.erase(std::remove_if(ids.begin(), ids.end(), [](const QorRecordId& id) { return id.IsEmpty(); }), ids.end());
}

}  // namespace

// --- Custom metadata -------------------------------------------------------------

CustomMetadataBlock& DedupedFileReaderWriterCumulativeBase::LoadCustomMetadata() {
  if (customMetadata_) return *customMetadata_;
  // Kept only once read or written whole: a block that failed to load is
  // never used or flushed over the stored one.
  auto block = std::make_unique<CustomMetadataBlock>();
  const std::string path = CurrentPaths().Metadata;
  ISimpleFileServiceInternal& files = *services_.SimpleFiles;
  if (files.GetSimpleFileSize(path) != 0) {
    const QorErrorCodes code = files.ReadSimpleFile(static_cast<void*>(block.get()), path, 0,
                                                    static_cast<uint32_t>(CustomMetadataBlock::Size), FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Failed to read custom metadata of deduped file %s", GetName()), code);
    }
    customMetadata_ = std::move(block);
  } else {
    customMetadata_ = std::move(block);
    try {
      WriteCustomMetadata();
    } catch (...) {
      customMetadata_.reset();
      throw;
    }
  }
  return *customMetadata_;
}

void DedupedFileReaderWriterCumulativeBase::WriteCustomMetadata() {
  const QorErrorCodes code = services_.SimpleFiles->WriteSimpleFile(
      static_cast<const void*>(customMetadata_.get()), CurrentPaths().Metadata, 0,
      static_cast<uint32_t>(CustomMetadataBlock::Size), FileIoOrigin::Start);
  if (code != QorDataStructs::QorNoError) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Failed to write custom metadata of deduped file %s", GetName()), code);
  }
}

void DedupedFileReaderWriterCumulativeBase::GetCustomMetadata(CustomMetadataBlock& destination) {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  const CustomMetadataBlock& block = LoadCustomMetadata();
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastAccessTime = DedupedFileNow(); });
  destination = block;
}

std::string DedupedFileReaderWriterCumulativeBase::GetMetadataValue(const std::string& key) {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  std::string value = CustomMetadataEntries::Get(LoadCustomMetadata(), key);
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastAccessTime = DedupedFileNow(); });
  return value;
}

void DedupedFileReaderWriterCumulativeBase::SetMetadataValue(const std::string& key, const std::string& value) {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  CustomMetadataEntries::Set(LoadCustomMetadata(), key, value);
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastMetadataChangeTime = DedupedFileNow(); });
}

void DedupedFileReaderWriterCumulativeBase::DeleteMetadataValue(const std::string& key) {
  ReadWriteLock::WriteGuard lock = fileLock_.LockExclusive();
  if (!CustomMetadataEntries::Delete(LoadCustomMetadata(), key)) return;
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.LastMetadataChangeTime = DedupedFileNow(); });
}

// --- Record release ------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::ForEachSelectedRecordBatch(
    const Bits& selection, uint64_t firstPosition, const std::function<void(std::vector<QorRecordId>&)>& callback) {
  for (uint64_t batch = 0; batch < selection.size(); batch += RecordBatch) {
    const uint64_t end = std::min<uint64_t>(selection.size(), batch + RecordBatch);
    const size_t first = batch == 0 ? selection.find_first() : selection.find_next(batch - 1);
    if (first == Bits::npos || first >= end) continue;
    const std::vector<QorRecordId> read = ReadIndexRange(firstPosition + first, end - first);
    std::vector<QorRecordId> ids;
    for (size_t i = first; i != Bits::npos && i < end; i = selection.find_next(i)) {
      if (!read[i - first].IsEmpty()) ids.push_back(read[i - first]);
    }
    if (!ids.empty()) callback(ids);
  }
}

void DedupedFileReaderWriterCumulativeBase::DeleteRecords(std::vector<QorRecordId> ids,
                                                          const QorRemoteCommon::WriteSession& session,
                                                          const std::vector<boost::uuids::uuid>& logSessions) {
  CrwDropEmpty(ids);
  if (ids.empty()) return;
  if (!ApplyLoggedReferences(services_, logSessions, "a transaction", GetName())) return;
  const auto released =
      services_.RefCounter->DecrementRefCountInline(ids.data(), ids.size(), QorMisc::ToBoostUuid(session.Id));
  std::ostringstream text;
  bool failed = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    const QorErrorCodes code =
        i < released->FailedRecords.size() ? released->FailedRecords[i] : QorDataStructs::QorGenericError;
    if (code == QorDataStructs::QorNoError) continue;
    if (!failed) {
      text << "Failed to delete some records while deleting deduped file:" << GetName();
    } else {
      text << ',';
    }
    failed = true;
    text << " record id " << ids[i].Record << " error code " << static_cast<uint64_t>(code);
  }
  if (!failed) return;
  text << '\n';
  QOR_LOG(LogService::DedupedFileService, LogSeverity::Error, "%s", text.str());
}

void DedupedFileReaderWriterCumulativeBase::IncrementRecords(std::vector<QorRecordId> ids,
                                                             const QorRemoteCommon::WriteSession& session) {
  CrwDropEmpty(ids);
  if (ids.empty()) return;
  const auto raised =
      services_.RefCounter->IncrementRefCountInline(ids.data(), ids.size(), QorMisc::ToBoostUuid(session.Id));
  for (size_t i = 0; i < ids.size(); ++i) {
    const QorErrorCodes code =
        i < raised->FailedRecords.size() ? raised->FailedRecords[i] : QorDataStructs::QorGenericError;
    if (code != QorDataStructs::QorNoError && code != QorDataStructs::QorRecordInPendingCache) {
      throw QorMisc::InvalidOperationException(
          "Failed to increment ref-count for at least one record. It means serious unrecoverable data corruption. "
          "Consider using competitors' backup products.",
          QorDataStructs::QorInvalidOperation);
    }
  }
}

void DedupedFileReaderWriterCumulativeBase::ReleaseRecords(
    uint64_t first, uint64_t count, const std::vector<DedupedFileReaderWriterCumulativeBase*>& children,
    const QorRemoteCommon::WriteSession& session) {
  const Bits owned = ownBitmap_.Slice(first, count);
  if (owned.none()) return;
  auto release = [&](std::vector<QorRecordId>& ids) { DeleteRecords(std::move(ids), session); };
  // The positions of `owned` that `child` sees without owning them.
  auto seenBy = [&](DedupedFileReaderWriterCumulativeBase& child) {
    Bits selected(owned.size());
    const int64_t lastUsed = child.LastUsedPosition();
    for (size_t i = owned.find_first(); i != Bits::npos; i = owned.find_next(i)) {
      const uint64_t position = first + i;
      if (static_cast<int64_t>(position) > lastUsed) break;
      if (!child.IsOwned(position)) selected.set(i);
    }
    return selected;
  };
  auto handOver = [&](DedupedFileReaderWriterCumulativeBase& child, const Bits& selected) {
    child.TakeOwnership(first, selected);
    child.WithHeader(
        [](CumulativeDedupedFileHeader& header) { header.Common.LastModificationTime = DedupedFileNow(); });
  };

  if (children.empty()) {
    ForEachSelectedRecordBatch(owned, first, release);
    return;
  }
  if (children.size() == 1) {
    // The child's reference is this file's: handed over without a count
    // change; what it does not see goes.
    Bits transfer;
    {
      ReadWriteLock::WriteGuard childLock = children[0]->fileLock_.LockExclusive();
      transfer = seenBy(*children[0]);
      handOver(*children[0], transfer);
    }
    ForEachSelectedRecordBatch(owned - transfer, first, release);
    return;
  }
  for (DedupedFileReaderWriterCumulativeBase* child : children) {
    Bits selected;
    {
      ReadWriteLock::WriteGuard childLock = child->fileLock_.LockExclusive();
      selected = seenBy(*child);
      handOver(*child, selected);
    }
    ForEachSelectedRecordBatch(selected, first,
                               [&](std::vector<QorRecordId>& ids) { IncrementRecords(std::move(ids), session); });
  }
  ForEachSelectedRecordBatch(owned, first, release);
}

}  // namespace QorCore::DedupedFileIo
