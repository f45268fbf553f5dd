// Lifecycle of cumulative deduped files: create, open, load, close, the
// family (children, rename, deletion marks), size changes and suspension.
// The data path is in DedupedFileReaderWriterCumulativeBaseData.cpp, custom
// metadata and record release in DedupedFileReaderWriterCumulativeBaseRelease.cpp.

#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"

#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/dedupedfiles/formats/IDedupedFileServiceInternal.h"
#include "server/dedupedfiles/formats/MoveNote.h"
#include "server/dedupedfiles/formats/ReleaseJournal.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <algorithm>
#include <utility>

namespace QorCore::DedupedFileIo {

namespace {

using QorDataStructs::QorErrorCodes;
using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorMisc::Filesystem::FileIoOrigin;

[[noreturn]] void CrwThrow(const char* format, const std::string& text, uint64_t code) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString(format, text), code);
}

// Bitmap files hold whole 64-bit words.
uint64_t CrwBitmapFileSize(uint64_t positions) { return (positions + 63) / 64 * 8; }

// After a rename that reported a failure: whether the file moved all the
// same (the move's sync failed; the file stays open under its new path).
bool CrwMovedAnyway(ISimpleFileServiceInternal& files, const std::string& from, const std::string& to) noexcept {
  try {
    return !files.SimpleFileExists(from) && files.SimpleFileExists(to);
  } catch (...) {
    return false;
  }
}

// Runs every undo step, newest first, swallowing their failures: what is
// undone is already a failure path.
class CrwUndo {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() noexcept {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      try {
        (*step)();
      } catch (...) {
      }
    }
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

// --- Construction ----------------------------------------------------------------

DedupedFileReaderWriterCumulativeBase::DedupedFileReaderWriterCumulativeBase(const std::string& name,
                                                                             const std::string& rootPath,
                                                                             int32_t openMode,
                                                                             const ReaderWriterServices& services)
    : services_(services),
      rootPath_(rootPath),
      forceReadOnly_(openMode == 2),
      header_(std::make_unique<CumulativeDedupedFileHeader>()),
      fileName_(name) {
  pendingTransactions_.max_load_factor(1.0f);
  pendingTransactions_.reserve(8);
}

DedupedFileReaderWriterCumulativeBase::~DedupedFileReaderWriterCumulativeBase() {
  suspendedLock_ = Guard();
  if (!opened_.load()) return;
  try {
    Close();
  } catch (const std::exception& e) {
    try {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e, "Failed to close deduped file %s",
                        GetName());
    } catch (...) {
    }
  } catch (...) {
  }
}

DedupedFileReaderWriterCumulativeBase::Paths DedupedFileReaderWriterCumulativeBase::PathsOf(
    const std::string& rootPath, const std::string& name) {
  return Paths{JoinRoot(rootPath, name), JoinRoot(rootPath, name + ".bmp"), JoinRoot(rootPath, name + ".ownbmp"),
               JoinRoot(rootPath, name + ".custommd")};
}

DedupedFileReaderWriterCumulativeBase::Paths DedupedFileReaderWriterCumulativeBase::CurrentPaths() const {
  return PathsOf(rootPath_, GetName());
}

std::unique_ptr<DedupedFileReaderWriterCumulativeBase> DedupedFileReaderWriterCumulativeBase::Create(
    const std::string& name, const QorDataStructs::DedupedFileInfo& info, const std::string& rootPath,
    const ReaderWriterServices& services) {
  if (info.IndexFileFormat != QorDataStructs::IfCumulativeBase &&
      info.IndexFileFormat != QorDataStructs::IfCumulativeIncremental) {
    QorMisc::FailAssertion("QorCore::DedupedFileIo::DedupedFileReaderWriterCumulativeBase::Create",
                           "fileInfo.IndexFileFormat == QorDataStructs::IfCumulativeBase || "
                           "fileInfo.IndexFileFormat == QorDataStructs::IfCumulativeIncremental");
  }
  if (info.BlockSize == 0 || info.BlockCount > MaxPositions) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Invalid block size %u or block count %llu for deduped file %s", info.BlockSize,
                              info.BlockCount, name),
        QorDataStructs::QorInvalidParameter);
  }
  ISimpleFileServiceInternal& files = services.SimpleFiles;
  std::unique_ptr<DedupedFileReaderWriterCumulativeBase> file(
      new DedupedFileReaderWriterCumulativeBase(name, rootPath, 1, services));
  CumulativeDedupedFileHeader& header = *file->header_;
  header.Common.IndexFileFormat = info.IndexFileFormat;
  header.Common.BlockSize = info.BlockSize;
  header.Common.FileSize = info.FileSize;
  const int64_t now = DedupedFileNow();
  header.Common.LastAccessTime = now;
  header.Common.LastModificationTime = now;
  header.Common.LastMetadataChangeTime = now;

  const Paths paths = PathsOf(rootPath, name);
  files.CreateSimpleFileNamed(paths.Index, HeaderSize + 8 * info.BlockCount);
  CrwUndo undo;
  // The removal and the close are two steps, the close run first: a close
  // that fails (its sync may meet the storage that failed the creation) has
  // closed the file all the same, and the removal must still run.
  undo.Add([&] { files.DeleteSimpleFile(paths.Index); });
  undo.Add([&] { files.CloseSimpleFile(paths.Index); });
  QorErrorCodes code = QorDataStructs::QorNoError;
  try {
    header.Common.FileId = files.GetSimpleFileId(paths.Index);
    std::vector<uint8_t> bytes(HeaderSize);
    header.Encode(bytes.data());
    code = files.WriteSimpleFile(bytes.data(), paths.Index, 0, static_cast<uint32_t>(HeaderSize), FileIoOrigin::Start);
  } catch (...) {
    code = QorMisc::CurrentExceptionToErrorCode();
  }
  if (code != QorDataStructs::QorNoError) {
    undo.Run();
    CrwThrow("Failed to initialize deduped file %s", name, code);
  }
  try {
    for (const std::string* side : {&paths.Present, &paths.Own}) {
      files.CreateSimpleFileNamed(*side, CrwBitmapFileSize(info.BlockCount));
      undo.Add([&files, side] { files.DeleteSimpleFile(*side); });
      undo.Add([&files, side] { files.CloseSimpleFile(*side); });
    }
    files.CreateSimpleFileNamed(paths.Metadata, 0);
  } catch (...) {
    undo.Run();
    throw;
  }
  // In memory as Load would find them: a flush keeps the files' size.
  file->presentBitmap_.Resize(CrwBitmapFileSize(info.BlockCount) * 8);
  file->ownBitmap_.Resize(CrwBitmapFileSize(info.BlockCount) * 8);
  file->ownOnDisk_.Resize(CrwBitmapFileSize(info.BlockCount) * 8);
  file->headerKnown_ = true;
  file->bitmapsKnown_ = true;
  return file;
}

std::unique_ptr<DedupedFileReaderWriterCumulativeBase> DedupedFileReaderWriterCumulativeBase::Open(
    const std::string& name, const std::string& rootPath, int32_t openMode, const ReaderWriterServices& services) {
  ISimpleFileServiceInternal& files = services.SimpleFiles;
  const Paths paths = PathsOf(rootPath, name);
  CrwUndo undo;
  try {
    for (const std::string* path : {&paths.Index, &paths.Present, &paths.Own, &paths.Metadata}) {
      files.OpenSimpleFile(*path);
      undo.Add([&files, path] { files.CloseSimpleFile(*path); });
    }
  } catch (...) {
    undo.Run();
    throw;
  }
  return std::unique_ptr<DedupedFileReaderWriterCumulativeBase>(
      new DedupedFileReaderWriterCumulativeBase(name, rootPath, openMode, services));
}

// --- Header and loading ----------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::ReadHeader() {
  std::vector<uint8_t> bytes(HeaderSize);
  const QorErrorCodes code = services_.SimpleFiles.ReadSimpleFile(bytes.data(), CurrentPaths().Index, 0,
                                                                   static_cast<uint32_t>(HeaderSize), FileIoOrigin::Start);
  if (code != QorDataStructs::QorNoError) CrwThrow("Failed to read header of deduped file %s", GetName(), code);
  CumulativeDedupedFileHeader read;
  read.Decode(bytes.data());
  const uint32_t format = read.Common.IndexFileFormat;
  if ((format != QorDataStructs::IfCumulativeBase && format != QorDataStructs::IfCumulativeIncremental) ||
      read.Common.BlockSize == 0 || read.ChildCount > CumulativeDedupedFileHeader::MaxChildren) {
    CrwThrow("Deduped file %s has no valid cumulative header", GetName(), QorDataStructs::QorInvalidOperation);
  }
  read.Common.LastAccessTime = DedupedFileNow();
  WithHeader([&](CumulativeDedupedFileHeader& header) { header = read; });
  headerKnown_ = true;
}

void DedupedFileReaderWriterCumulativeBase::WriteHeader() {
  std::vector<uint8_t> bytes(HeaderSize);
  WithHeader([&](CumulativeDedupedFileHeader& header) { header.Encode(bytes.data()); });
  const QorErrorCodes code = services_.SimpleFiles.WriteSimpleFile(
      bytes.data(), CurrentPaths().Index, 0, static_cast<uint32_t>(HeaderSize), FileIoOrigin::Start);
  if (code != QorDataStructs::QorNoError) CrwThrow("Failed to write header of deduped file %s", GetName(), code);
}

CumulativeDedupedFileHeader DedupedFileReaderWriterCumulativeBase::HeaderCopy() const {
  return WithHeader([](CumulativeDedupedFileHeader& header) { return header; });
}

void DedupedFileReaderWriterCumulativeBase::Load() {
  ReadHeader();
  ReadBitmaps();
}

void DedupedFileReaderWriterCumulativeBase::ReadBitmaps() {
  const Paths paths = CurrentPaths();
  // A second Load starts over rather than appending the files again.
  PositionBitmap present;
  PositionBitmap own;
  present.Read(services_.SimpleFiles, paths.Present);
  own.Read(services_.SimpleFiles, paths.Own);
  presentBitmap_ = std::move(present);
  ownOnDisk_ = own;
  ownBitmap_ = std::move(own);
  bitmapsKnown_ = true;
}

// --- Closing -----------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::CloseFiles(const Paths& paths) {
  std::exception_ptr failure;
  for (const std::string* path : {&paths.Index, &paths.Present, &paths.Own, &paths.Metadata}) {
    try {
      services_.SimpleFiles.CloseSimpleFile(*path);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void DedupedFileReaderWriterCumulativeBase::DropState() {
  presentBitmap_.Clear();
  ownBitmap_.Clear();
  ownOnDisk_.Clear();
  bitmapsKnown_ = false;
  customMetadata_.reset();
  opened_ = false;
}

void DedupedFileReaderWriterCumulativeBase::Close() {
  Guard lock = fileLock_.LockExclusive();
  if (!opened_.load()) {
    QOR_LOG(LogService::Unspecified, LogSeverity::Warning, "Deduped file %s has not been opened on Close call",
            GetName());
    return;
  }
  // A header never read holds only initial values: it must not overwrite
  // the stored one.
  if (headerKnown_) {
    if (IsReadOnly()) {
      WriteHeader();
    } else {
      FlushInternal(QorRemoteCommon::WriteSession::None(), true);
    }
  }
  const Paths paths = CurrentPaths();
  DropState();
  CloseFiles(paths);
}

void DedupedFileReaderWriterCumulativeBase::DeleteFiles() {
  Guard lock = fileLock_.LockExclusive();
  const Paths paths = CurrentPaths();
  const bool wasOpen = opened_.load();
  DropState();
  std::exception_ptr failure;
  for (const std::string* path : {&paths.Index, &paths.Present, &paths.Own, &paths.Metadata}) {
    try {
      if (wasOpen) services_.SimpleFiles.CloseSimpleFile(*path);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    try {
      services_.SimpleFiles.DeleteSimpleFile(*path);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// --- Queries -------------------------------------------------------------------------

bool DedupedFileReaderWriterCumulativeBase::IsReadOnly() const {
  return forceReadOnly_ || WithHeader([](CumulativeDedupedFileHeader& header) { return header.ChildCount != 0; });
}

bool DedupedFileReaderWriterCumulativeBase::IsMarkedForDeletion() const {
  return WithHeader([](CumulativeDedupedFileHeader& header) { return header.Common.DeletionMark != 0; });
}

QorDataStructs::DedupedFileInfo DedupedFileReaderWriterCumulativeBase::GetInfo() const {
  return WithHeader([](CumulativeDedupedFileHeader& header) {
    QorDataStructs::DedupedFileInfo info;
    info.IndexFileFormat = header.Common.IndexFileFormat;
    info.BlockSize = header.Common.BlockSize;
    info.FileSize = header.Common.FileSize;
    info.BlockCount = header.Common.BlockCount;
    info.LastAccessTime = header.Common.LastAccessTime;
    info.LastModificationTime = header.Common.LastModificationTime;
    info.LastMetadataChangeTime = header.Common.LastMetadataChangeTime;
    info.FileId = header.Common.FileId;
    info.Handle = -1;
    info.Mode = 0;
    return info;
  });
}

std::string DedupedFileReaderWriterCumulativeBase::GetName() const {
  std::lock_guard lock(nameMutex_);
  return fileName_;
}

void DedupedFileReaderWriterCumulativeBase::SetName(const std::string& name) {
  std::lock_guard lock(nameMutex_);
  fileName_ = name;
}

int64_t DedupedFileReaderWriterCumulativeBase::LastUsedPosition() const {
  return std::max(presentBitmap_.Highest(), ownBitmap_.Highest());
}

// --- Suspension ------------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::Suspend() {
  Guard lock = fileLock_.LockExclusive();
  const Paths paths = CurrentPaths();
  try {
    CloseFiles(paths);
  } catch (...) {
    // A close that fails has closed its file all the same (and CloseFiles
    // closed the others): they open again, so that the file, not suspended,
    // goes on under its name.
    for (const std::string* path : {&paths.Index, &paths.Present, &paths.Own, &paths.Metadata}) {
      try {
        services_.SimpleFiles.OpenSimpleFile(*path);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Error, e,
                          "Failed to reopen %s after a failed suspension", *path);
      }
    }
    throw;
  }
  suspendedLock_ = std::move(lock);
}

void DedupedFileReaderWriterCumulativeBase::Resume() {
  if (suspendedLock_.IsEmpty()) return;
  auto release = QorMisc::OnScopeExit([this] { suspendedLock_ = Guard(); });
  const Paths paths = CurrentPaths();
  for (const std::string* path : {&paths.Index, &paths.Present, &paths.Own, &paths.Metadata}) {
    services_.SimpleFiles.OpenSimpleFile(*path);
  }
}

// --- Family ------------------------------------------------------------------------------

DedupedFileReaderWriterCumulativeBase::Relatives DedupedFileReaderWriterCumulativeBase::OpenRelatives(
    bool withParent, const QorRemoteCommon::WriteSession& session) {
  Relatives relatives;
  WithHeader([&](CumulativeDedupedFileHeader& header) {
    if (withParent) relatives.ParentName = header.Parent();
    relatives.ChildNames = header.Children();
  });
  if (relatives.ParentName.empty() && relatives.ChildNames.empty()) return relatives;
  IDedupeFileCumulative* parent = nullptr;
  std::vector<IDedupeFileCumulative*> children;
  if (services_.Relatives == nullptr) {
    CrwThrow("Deduped file %s cannot reach its relatives", GetName(), QorDataStructs::QorInvalidOperation);
  }
  try {
    services_.Relatives->OpenRelatives(relatives.ParentName, parent, relatives.ChildNames, children, session);
  } catch (...) {
    // What was opened before the failure is given back.
    CloseRelatives(relatives, session);
    throw;
  }
  auto asFamily = [&](IDedupeFileCumulative* relative) {
    auto* file = dynamic_cast<DedupedFileReaderWriterCumulativeBase*>(relative);
    if (file == nullptr) {
      CloseRelatives(relatives, session);
      QorMisc::FailAssertion("QorCore::DedupedFileIo::DedupedFileReaderWriterCumulativeBase::OpenRelatives",
                             "relative is a cumulative deduped file");
    }
    return file;
  };
  if (!relatives.ParentName.empty()) relatives.Parent = asFamily(parent);
  for (IDedupeFileCumulative* child : children) relatives.Children.push_back(asFamily(child));
  // A relative may be one that a rename or a deletion holds without having
  // read it: what is done to it here (relinks, hand-overs, what a child
  // sees) needs its header and bitmaps as stored.
  try {
    if (relatives.Parent != nullptr) relatives.Parent->ReadUnread();
    for (DedupedFileReaderWriterCumulativeBase* child : relatives.Children) child->ReadUnread();
  } catch (...) {
    CloseRelatives(relatives, session);
    throw;
  }
  return relatives;
}

void DedupedFileReaderWriterCumulativeBase::ReadUnread() {
  Guard lock = fileLock_.LockExclusive();
  if (!headerKnown_) ReadHeader();
  if (!bitmapsKnown_) ReadBitmaps();
}

void DedupedFileReaderWriterCumulativeBase::CloseRelatives(const Relatives& relatives,
                                                           const QorRemoteCommon::WriteSession& session) noexcept {
  if (relatives.ParentName.empty() && relatives.ChildNames.empty()) return;
  // By the files held, whatever their names now: a deletion lets the
  // relatives lock go before its releases, and a relative may be renamed or
  // marked meanwhile, up to this very call. Names only for what an open that
  // failed may have held.
  const bool held = (relatives.ParentName.empty() || relatives.Parent != nullptr) &&
                    relatives.Children.size() == relatives.ChildNames.size();
  QOR_SYNC_POINT("DedupedFileReaderWriterCumulativeBase::RelativesLetGo");
  try {
    if (held) {
      const std::vector<IDedupeFileCumulative*> children(relatives.Children.begin(), relatives.Children.end());
      services_.Relatives->CloseRelatives(relatives.Parent, children, session);
    } else {
      services_.Relatives->CloseRelatives(relatives.ParentName, relatives.ChildNames, session);
    }
  } catch (const std::exception& e) {
    try {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                        "Failed to release the relatives of deduped file %s", GetName());
    } catch (...) {
    }
  } catch (...) {
  }
}

std::unique_ptr<IDedupedFileReaderWriter> DedupedFileReaderWriterCumulativeBase::CreateChild(const std::string& name) {
  Guard lock = fileLock_.LockExclusive();
  if (!forceReadOnly_) {
    throw QorMisc::InvalidOperationException("Deduped file must be opened in force read-only mode",
                                             QorDataStructs::QorDedupedFileOpenedForWrite);
  }
  const CumulativeDedupedFileHeader before = HeaderCopy();
  if (before.HasChild(name)) {
    throw QorMisc::InvalidOperationException("Child file with given name alredy exists",
                                             QorDataStructs::QorDedupedFileChildExists);
  }
  if (before.ChildCount >= CumulativeDedupedFileHeader::MaxChildren) {
    throw QorMisc::InvalidOperationException("Deduped file cannot have more children",
                                             QorDataStructs::QorDedupedFileNoMoreChildren);
  }
  ISimpleFileServiceInternal& files = services_.SimpleFiles;
  const Paths own = CurrentPaths();
  const Paths child = PathsOf(rootPath_, name);
  const std::string self = GetName();

  // Every step made is undone when a later one fails: neither the child's
  // files nor its slot stay behind.
  CrwUndo undo;
  bool linkWritten = false;
  auto made = [&](const std::string& path) {
    undo.Add([&files, path] {
      try {
        files.CloseSimpleFile(path);
      } catch (...) {
      }
      files.DeleteSimpleFile(path);
    });
  };
  try {
    files.CreateSimpleFileNamed(child.Index, files.GetSimpleFileSize(own.Index));
    made(child.Index);
    files.CopySimpleFile(own.Index, child.Index);

    CumulativeDedupedFileHeader childHeader = before.MakeChildHeader();
    const int64_t now = DedupedFileNow();
    // Run after the slot is emptied again below: a header written with the
    // link goes back to storage without it.
    undo.Add([&] {
      if (linkWritten) WriteHeader();
    });
    WithHeader([&](CumulativeDedupedFileHeader& header) {
      header.CompactChildNames();
      childHeader.SetParent(self);
      header.AddChild(name);
    });
    undo.Add([&] {
      WithHeader([&](CumulativeDedupedFileHeader& header) {
        header.RemoveChild(self, name);
        header.CompactChildNames();
      });
    });
    childHeader.Common.LastAccessTime = now;
    childHeader.Common.LastModificationTime = now;
    childHeader.Common.LastMetadataChangeTime = now;
    childHeader.Common.FileId = files.GetSimpleFileId(child.Index);
    std::vector<uint8_t> bytes(HeaderSize);
    childHeader.Encode(bytes.data());
    const QorErrorCodes code =
        files.WriteSimpleFile(bytes.data(), child.Index, 0, static_cast<uint32_t>(HeaderSize), FileIoOrigin::Start);
    if (code != QorDataStructs::QorNoError) CrwThrow("Failed to initialize child deduped file %s", name, code);

    // The child sees every position this file's chain holds: what the
    // parent owns is present for it even where the parent (format 4) never
    // marked it present itself.
    PositionBitmap present = presentBitmap_;
    present.Merge(ownBitmap_);
    files.CreateSimpleFileNamed(child.Present, 0);
    made(child.Present);
    present.WriteWhole(files, child.Present);
    files.CreateSimpleFileNamed(child.Own, files.GetSimpleFileSize(own.Own));
    made(child.Own);
    files.CreateSimpleFileNamed(child.Metadata, 0);
    made(child.Metadata);

    // The child's files, then the link to them, are durable before the
    // child is handed out: its flushes make durable what it sees through
    // this file, and a parent that lost its link in a power loss would give
    // back, when deleted, the records the child still reads.
    QOR_SYNC_POINT("DedupedFileReaderWriterCumulativeBase::CreateChildSyncs");
    for (const std::string* path : {&child.Index, &child.Present, &child.Own, &child.Metadata}) {
      files.FlushSimpleFile(*path);
    }
    WithHeader([&](CumulativeDedupedFileHeader& header) { header.Common.LastAccessTime = now; });
    linkWritten = true;
    WriteHeader();
    files.FlushSimpleFile(own.Index);
    std::unique_ptr<DedupedFileReaderWriterCumulativeBase> created(
        new DedupedFileReaderWriterCumulativeBase(name, rootPath_, 1, services_));
    *created->header_ = childHeader;
    created->headerKnown_ = true;
    created->bitmapsKnown_ = true;
    created->presentBitmap_ = std::move(present);
    created->ownBitmap_.Resize(ownBitmap_.Size());
    created->ownOnDisk_.Resize(ownBitmap_.Size());
    return created;
  } catch (...) {
    undo.Run();
    throw;
  }
}

void DedupedFileReaderWriterCumulativeBase::DetachFromChain(const Relatives& relatives) {
  // Repeatable: a deletion resumed after a crash runs it again over links
  // that are partly changed already (this header, written last, still names
  // the relatives).
  const std::string self = GetName();
  WithHeader([](CumulativeDedupedFileHeader& header) { header.CompactChildNames(); });
  DedupedFileReaderWriterCumulativeBase* parent = relatives.Parent;
  Guard parentLock;
  if (parent != nullptr) {
    parentLock = parent->fileLock_.LockExclusive();
    const std::string parentName = parent->GetName();
    parent->WithHeader([&](CumulativeDedupedFileHeader& header) {
      if (header.HasChild(self)) header.RemoveChild(parentName, self);
    });
    WithHeader([](CumulativeDedupedFileHeader& header) { header.ParentName.fill('\0'); });
  }
  for (size_t i = 0; i < relatives.Children.size(); ++i) {
    DedupedFileReaderWriterCumulativeBase& child = *relatives.Children[i];
    Guard childLock = child.fileLock_.LockExclusive();
    const std::string childName = relatives.ChildNames[i];
    WithHeader([&](CumulativeDedupedFileHeader& header) {
      if (header.HasChild(childName)) header.RemoveChild(self, childName);
    });
    if (parent != nullptr) {
      const std::string parentName = parent->GetName();
      parent->WithHeader([&](CumulativeDedupedFileHeader& header) {
        if (!header.HasChild(childName)) header.AddChild(childName);
      });
      child.WithHeader([&](CumulativeDedupedFileHeader& header) { header.SetParent(parentName); });
    } else {
      child.WithHeader([](CumulativeDedupedFileHeader& header) { header.MakeBase(); });
    }
    child.WithHeader(
        [](CumulativeDedupedFileHeader& header) { header.Common.LastModificationTime = DedupedFileNow(); });
    child.WriteHeader();
  }
  if (parent != nullptr) {
    parent->WithHeader([](CumulativeDedupedFileHeader& header) {
      header.CompactChildNames();
      header.Common.LastModificationTime = DedupedFileNow();
    });
    parent->WriteHeader();
  }
  WriteHeader();
}

void DedupedFileReaderWriterCumulativeBase::Rename(const std::string& newName,
                                                   const QorRemoteCommon::WriteSession& session, bool) {
  auto relativesLock = services_.Relatives != nullptr ? services_.Relatives->LockRelatives()
                                                       : std::unique_lock<std::mutex>();
  Guard lock = fileLock_.LockExclusive();
  RenameWithRelatives(newName, session, true);
}

void DedupedFileReaderWriterCumulativeBase::MarkForDeletion(const QorRemoteCommon::WriteSession& session,
                                                            const std::string& deletionName) {
  auto relativesLock = services_.Relatives != nullptr ? services_.Relatives->LockRelatives()
                                                       : std::unique_lock<std::mutex>();
  Guard lock = fileLock_.LockExclusive();
  // As the other formats': the release must never find the files back in
  // the directory they left after a power loss, which the renames made
  // durable.
  RenameWithRelatives(deletionName.empty() ? MakeDeletionName(GetName()) : deletionName, session, false);
  // That durable move is the deletion (a start deletes whatever the folder
  // holds): the file is marked, and goes with its last hold, whatever
  // becomes of the header's mark.
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.DeletionMark = 1; });
  try {
    WriteHeader();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                      "Failed to write the deletion mark of deduped file %s, deleted all the same", GetName());
  }
}

void DedupedFileReaderWriterCumulativeBase::UnmarkForDeletion(const std::string& name,
                                                              const QorRemoteCommon::WriteSession& session) {
  auto relativesLock =
      services_.Relatives != nullptr ? services_.Relatives->LockRelatives() : std::unique_lock<std::mutex>();
  Guard lock = fileLock_.LockExclusive();
  if (!IsMarkedForDeletion()) return;
  // Found under its name with its mark set after a power loss, the file
  // could be deleted from there: the mark is cleared before the move, which
  // closes the index and so makes it durable. A failed move puts every file
  // and link back.
  WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.DeletionMark = 0; });
  try {
    WriteHeader();
    RenameWithRelatives(name, session, true);
  } catch (...) {
    WithHeader([](CumulativeDedupedFileHeader& header) { header.Common.DeletionMark = 1; });
    try {
      WriteHeader();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::DedupedFileService, LogSeverity::Warning, e,
                        "Failed to write the deletion mark of deduped file %s back", GetName());
    }
    throw;
  }
}

void DedupedFileReaderWriterCumulativeBase::RenameWithRelatives(const std::string& newName,
                                                                const QorRemoteCommon::WriteSession& session,
                                                                bool writeHeader) {
  if (!headerKnown_) ReadHeader();
  Relatives relatives = OpenRelatives(true, session);
  auto release = QorMisc::OnScopeExit([&] { CloseRelatives(relatives, session); });
  ISimpleFileServiceInternal& files = services_.SimpleFiles;
  const std::string oldName = GetName();
  const Paths from = CurrentPaths();
  const Paths to = PathsOf(rootPath_, newName);
  const std::string* sources[] = {&from.Index, &from.Present, &from.Own, &from.Metadata};
  const std::string* targets[] = {&to.Index, &to.Present, &to.Own, &to.Metadata};

  // Everything that can refuse is asked before anything moves: the targets
  // and the links of the parent and children.
  for (const std::string* target : targets) {
    if (files.SimpleFileExists(*target)) {
      CrwThrow("Failed to rename deduped file: %s exists", *target, QorDataStructs::QorSimpleFileExists);
    }
  }
  if (relatives.Parent != nullptr && !relatives.Parent->HeaderCopy().HasChild(oldName)) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("Deduped file %s does not have child %s", relatives.Parent->GetName(), oldName),
        QorDataStructs::QorDedupedFileNoChild);
  }
  for (DedupedFileReaderWriterCumulativeBase* child : relatives.Children) {
    const std::string parentName = child->HeaderCopy().Parent();
    if (parentName != oldName) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Deduped file %s does not have parent %s, actual parent is %s", child->GetName(),
                                oldName, parentName),
          QorDataStructs::QorDedupedFileNoParent);
    }
  }

  // The process dying between the four moves (or their undoing) would leave
  // the index under one name and side files under the other, where neither
  // opens: the note lets the next start bring them together.
  const std::string notePath = MoveNote::Write(services_.Files, rootPath_, oldName, newName);
  const auto dropNote =
      QorMisc::OnScopeExit([&] { MoveNote::RemoveAfterMove(services_.Files, notePath, GetName()); });
  CrwUndo undo;
  try {
    for (size_t i = 0; i < 4; ++i) {
      const QorErrorCodes code = files.RenameSimpleFile(*sources[i], *targets[i]);
      // A move whose sync failed has moved the file all the same: it goes
      // back with the others.
      if (code == QorDataStructs::QorNoError || CrwMovedAnyway(files, *sources[i], *targets[i])) {
        undo.Add([&files, i, &sources, &targets] { files.RenameSimpleFile(*targets[i], *sources[i]); });
      }
      if (code != QorDataStructs::QorNoError) {
        throw QorMisc::InvalidOperationException("Failed to rename deduped file", code);
      }
    }
    // Links: each relative's header is changed, written and made durable
    // under its lock, as the move is (a relative held open elsewhere is not
    // closed, which would sync it, when this rename lets it go); an undo
    // step restores and rewrites it.
    auto relink = [&](DedupedFileReaderWriterCumulativeBase& relative,
                      const std::function<void(CumulativeDedupedFileHeader&, const std::string&)>& change) {
      Guard relativeLock = relative.fileLock_.LockExclusive();
      const CumulativeDedupedFileHeader saved = relative.HeaderCopy();
      undo.Add([&relative, &files, saved] {
        Guard again = relative.fileLock_.LockExclusive();
        relative.WithHeader([&](CumulativeDedupedFileHeader& header) { header = saved; });
        relative.WriteHeader();
        files.FlushSimpleFile(relative.CurrentPaths().Index);
      });
      relative.WithHeader([&](CumulativeDedupedFileHeader& header) {
        change(header, relative.GetName());
        header.Common.LastModificationTime = DedupedFileNow();
      });
      relative.WriteHeader();
      files.FlushSimpleFile(relative.CurrentPaths().Index);
    };
    if (relatives.Parent != nullptr) {
      relink(*relatives.Parent, [&](CumulativeDedupedFileHeader& header, const std::string& parentName) {
        header.ReplaceChildName(parentName, oldName, newName);
        header.CompactChildNames();
      });
    }
    for (DedupedFileReaderWriterCumulativeBase* child : relatives.Children) {
      relink(*child, [&](CumulativeDedupedFileHeader& header, const std::string& childName) {
        header.ReplaceParentName(childName, oldName, newName);
      });
    }
    const CumulativeDedupedFileHeader saved = HeaderCopy();
    undo.Add([this, saved] { WithHeader([&](CumulativeDedupedFileHeader& header) { header = saved; }); });
    const int64_t now = DedupedFileNow();
    WithHeader([&](CumulativeDedupedFileHeader& header) {
      header.Common.LastMetadataChangeTime = now;
      header.Common.LastAccessTime = now;
    });
    SetName(newName);
    undo.Add([this, oldName] { SetName(oldName); });
    if (writeHeader) WriteHeader();
  } catch (...) {
    undo.Run();
    throw;
  }
}

void DedupedFileReaderWriterCumulativeBase::RelinkAfterMove(const std::string& otherName,
                                                            const QorRemoteCommon::WriteSession& session) {
  auto relativesLock =
      services_.Relatives != nullptr ? services_.Relatives->LockRelatives() : std::unique_lock<std::mutex>();
  Guard lock = fileLock_.LockExclusive();
  if (!headerKnown_) ReadHeader();
  Relatives relatives = OpenRelatives(true, session);
  auto release = QorMisc::OnScopeExit([&] { CloseRelatives(relatives, session); });
  ISimpleFileServiceInternal& files = services_.SimpleFiles;
  const std::string self = GetName();
  // This file's own header names its relatives (a move leaves it alone):
  // only their links back to it can still name where it was.
  auto relink = [&](DedupedFileReaderWriterCumulativeBase& relative,
                    const std::function<bool(CumulativeDedupedFileHeader&, const std::string&)>& change) {
    Guard relativeLock = relative.fileLock_.LockExclusive();
    const bool changed =
        relative.WithHeader([&](CumulativeDedupedFileHeader& header) { return change(header, relative.GetName()); });
    if (!changed) return;
    relative.WriteHeader();
    files.FlushSimpleFile(relative.CurrentPaths().Index);
    QOR_LOG(LogService::DedupedFileService, LogSeverity::Info,
            "Deduped file %s names its relative %s again, not %s, after a move the process did not finish",
            relative.GetName(), self, otherName);
  };
  if (relatives.Parent != nullptr) {
    relink(*relatives.Parent, [&](CumulativeDedupedFileHeader& header, const std::string& parentName) {
      if (header.HasChild(self) || !header.HasChild(otherName)) return false;
      header.ReplaceChildName(parentName, otherName, self);
      return true;
    });
  }
  for (DedupedFileReaderWriterCumulativeBase* child : relatives.Children) {
    relink(*child, [&](CumulativeDedupedFileHeader& header, const std::string& childName) {
      if (header.Parent() != otherName) return false;
      header.ReplaceParentName(childName, otherName, self);
      return true;
    });
  }
}

// --- Size ----------------------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::SetSize(uint64_t size, const QorRemoteCommon::WriteSession& session) {
  if (forceReadOnly_) {
    CrwThrow("Deduped file %s has been opened read-only", GetName(), QorDataStructs::QorDedupedFileReadOnly);
  }
  // The relatives lock is taken for every size change: whether it shrinks is
  // known only after the flush below, and it must come before the file's
  // lock.
  auto relativesLock = services_.Relatives != nullptr ? services_.Relatives->LockRelatives()
                                                       : std::unique_lock<std::mutex>();
  Guard lock = fileLock_.LockExclusive();
  const uint32_t blockSize = WithHeader([](CumulativeDedupedFileHeader& header) { return header.Common.BlockSize; });
  const uint64_t positions = size / blockSize + (size % blockSize != 0 ? 1 : 0);
  if (positions > MaxPositions) {
    CrwThrow("Size too large for deduped file %s", GetName(), QorDataStructs::QorInvalidParameter);
  }
  // A file never flushed takes its size from its content first, so that
  // positions written beyond a size of 0 count as part of it.
  FlushInternal(session, false);
  const uint64_t current = WithHeader([](CumulativeDedupedFileHeader& header) { return header.Common.FileSize; });
  if (size == current) return;
  ISimpleFileServiceInternal& files = services_.SimpleFiles;
  const Paths paths = CurrentPaths();
  if (size > current) {
    relativesLock = std::unique_lock<std::mutex>();
    // Own bits are never cut by growing.
    if (ownBitmap_.Size() < positions) ownBitmap_.Resize(positions);
    WriteOwnBitmap();
    if (files.GetSimpleFileSize(paths.Index) < HeaderSize + 8 * positions) {
      files.SetSimpleFileSize(paths.Index, HeaderSize + 8 * positions);
    }
  } else {
    Relatives relatives = OpenRelatives(false, session);
    auto release = QorMisc::OnScopeExit([&] { CloseRelatives(relatives, session); });
    // Every owned position cut off is released or handed over, however far
    // past the old size it lies, and only once: this file gives them up
    // durably first, so that a size change repeated after a crash finds
    // nothing to give back again (one that crashes in between leaks them).
    // With several children, though, the children's own references come
    // first: once the cut is durable, a child left without its count would
    // see a record whose only reference another child then owns.
    const int64_t lastUsed = LastUsedPosition();
    PositionBitmap::Bits cut;
    if (ownBitmap_.Size() > positions) cut = ownBitmap_.Slice(positions, ownBitmap_.Size() - positions);
    std::vector<PositionBitmap::Bits> raised;
    if (cut.any()) raised = RaiseForChildren(positions, cut, relatives.Children, session, lastUsed);
    ownBitmap_.Resize(positions);
    WriteOwnBitmap();
    if (cut.any()) {
      files.FlushSimpleFile(paths.Own);
      ReleaseRecords(positions, cut, relatives.Children, raised, session, lastUsed);
    }
    presentBitmap_.Resize(positions);
    presentBitmap_.WriteWhole(files, paths.Present);
    files.SetSimpleFileSize(paths.Index, HeaderSize + 8 * positions);
  }
  WithHeader([&](CumulativeDedupedFileHeader& header) {
    header.Common.FileSize = size;
    header.Common.LastModificationTime = DedupedFileNow();
  });
  FlushInternal(session, false);
}

// --- Deletion --------------------------------------------------------------------------------

void DedupedFileReaderWriterCumulativeBase::Delete(const QorRemoteCommon::WriteSession& session) {
  auto relativesLock = services_.Relatives != nullptr ? services_.Relatives->LockRelatives()
                                                       : std::unique_lock<std::mutex>();
  Guard lock = fileLock_.LockExclusive();
  if (!headerKnown_) ReadHeader();
  if (!bitmapsKnown_) ReadBitmaps();
  if (!IsReadOnly()) FlushInternal(session, true);
  const Paths paths = CurrentPaths();
  // The steps are derived again from the index and the own bitmap after a
  // crash: they must be the ones on disk before the first step.
  services_.SimpleFiles.FlushSimpleFile(paths.Index);
  services_.SimpleFiles.FlushSimpleFile(paths.Own);
  Relatives relatives = OpenRelatives(true, session);
  auto release = QorMisc::OnScopeExit([&] { CloseRelatives(relatives, session); });
  ReleaseJournal journal(services_.Files, ReleaseJournal::PathOf(paths.Index),
                         [&] { return MakeReleasePlan(relatives); });
  if (journal.Resumed()) {
    QOR_LOG(LogService::DedupedFileService, LogSeverity::Info, "The deletion of deduped file %s resumes at step %llu",
            GetName(), journal.NextStep());
  }
  RunReleasePlan(journal, relatives, session, relativesLock);
  DeleteFiles();
  journal.Remove();
}

}  // namespace QorCore::DedupedFileIo
