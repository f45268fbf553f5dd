// The deduped file service's tree: directories, entry locks, renames of
// files and directories with open files inside, metadata and information of
// entries, listings, and the deletion of files through the queue and the
// deletion loop.

#include "server/datastores/validation/DataCompressor.h"
#include "server/dedupedfiles/formats/CumulativeDedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/MoveNote.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace DedupedFileTreeTestNames {

using namespace QorDedupedFilesTest;
using QorCore::DedupedFileIo::CustomMetadataBlock;
using QorDataStructs::CallerInfo;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorDataStructs::DedupedFileSystemEntry;
using QorRemoteCommon::WriteSession;

template <typename T>
T TreeAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

DedupedFileSystemEntry TreeEntry(const std::string& name) {
  return DedupedFileSystemEntry::Named(name, QorDataStructs::DfsetFile);
}

class DedupedFileTreeTest : public ::testing::Test {
 protected:
  DedupedFileTreeTest() { harness_.Services().DataCompressor = std::make_shared<QorCore::DataCompressor>(&settings_); }
  DedupedFileHandle Create(const std::string& name, const CallerInfo& caller,
                           uint32_t format = QorDataStructs::IfJolvBase) {
    return service_->CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
  }
  // A closed format-1 file holding two records.
  std::vector<QorRecordId> Stored(const std::string& name, uint32_t first) {
    const DedupedFileHandle file = Create(name, a_);
    const auto ids = service_
                         ->WriteRawData(DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({first, first + 1}), 1,
                                                          file, DedupedFilesRun(0, 2)))
                         ->RecordIds;
    service_->CloseDedupedFile(file, SessionOf(a_));
    return ids;
  }
  // One 64-byte block at `position` of a file of either format, written by
  // a_ (cumulative files address it in bytes as well); its record's id.
  std::vector<QorRecordId> WriteBlock(const DedupedFileHandle& file, uint32_t format, uint32_t variant,
                                      uint64_t position) {
    const DedupedFilesBatch batch = MakeDedupedFilesBatch({variant});
    const bool cumulative = format != QorDataStructs::IfJolvBase;
    const DedupedFilesChunks chunks{{position, 1, cumulative ? position * 64 : 0, cumulative ? 64u : 0u}};
    auto item = DedupedFilesWrite(SessionOf(a_), batch, 1, file, chunks);
    if (cumulative) item->RecordSizeBeforeProcessing = 64;
    return service_->WriteRawData(item)->RecordIds;
  }
  static WriteSession SessionOf(const CallerInfo& caller) { return WriteSession::Local(caller.CallerId); }
  void MakeDirectory(const std::string& name) { service_->CreateDirectory(TreeEntry(name), SessionOf(a_)); }
  std::vector<std::string> Names(const std::string& directory, bool recursive = false, uint64_t maxCount = UINT64_MAX,
                                 uint64_t* start = nullptr) {
    uint64_t cursor = start != nullptr ? *start : 0;
    const auto entries = service_->ListDedupedFiles(SessionOf(a_), directory,
                                                    {QorDataStructs::DfsetFile, QorDataStructs::DfsetDirectory},
                                                    recursive, maxCount, cursor);
    if (start != nullptr) *start = cursor;
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(std::string(entry.Name) + ":" + std::to_string(entry.EntryType));
    std::sort(names.begin(), names.end());
    return names;
  }
  QorCore::DedupedFileIo::DedupedFileHeader DedupedFileHeaderOf(const std::string& name) {
    return QorCore::DedupedFileIo::DedupedFileHeader::Decode(harness_.FileBytes(name).data());
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(harness_.PathOf(name)); }
  size_t InDeletionFolder() {
    if (!Exists(".stortmp")) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(harness_.PathOf(".stortmp")),
                                             std::filesystem::directory_iterator()));
  }
  std::vector<uint64_t> DeleteFiles(const CallerInfo& caller, const std::vector<std::string>& names) {
    std::vector<QorDataStructs::DedupedFileName> slots(names.size());
    for (size_t i = 0; i < names.size(); ++i) std::memcpy(slots[i].data(), names[i].data(), names[i].size());
    const auto result = service_->DeleteDedupedFiles(
        std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(slots, SessionOf(caller)));
    return {result->Errors.begin(), result->Errors.end()};
  }

  Compression::AlgorithmDescription settings_{Compression::caNone, 0};
  DedupedFilesHarness harness_;
  QorCore::DedupedFileService* service_ = &harness_.Start();
  const CallerInfo a_ = DedupedFilesCaller(1, 10);
  const CallerInfo b_ = DedupedFilesCaller(2, 20);
};

TEST_F(DedupedFileTreeTest, DirectoriesAreMadeWithEveryLevelAndDeletedOnlyWhenEmpty) {
  MakeDirectory("a\\b\\c");
  for (const std::string name : {"", "a\\", "a\\b\\", "a\\b\\c\\"}) {
    SCOPED_TRACE(name);
    const auto bytes = harness_.FileBytes(name + ".dedupeddirmetadata");
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(TreeAt<uint32_t>(bytes, 8), 5u);
    EXPECT_EQ(TreeAt<int64_t>(bytes, 12), TreeAt<int64_t>(bytes, 20));
    EXPECT_EQ(TreeAt<int64_t>(bytes, 20), TreeAt<int64_t>(bytes, 28));
  }
  for (const std::string name : {"a\\b\\c", "/a/b/c/", "\\"}) {
    EXPECT_EQ(DedupedFilesCode([&] { MakeDirectory(name); }), QorDataStructs::QorDirectoryExists) << name;
  }

  // Only the two metadata files: it goes. Anything more, even beside both
  // metadata files, keeps it.
  service_->SetMetadataValue("k", "v", TreeEntry("a\\b\\c"), SessionOf(a_));
  service_->DeleteDirectory(TreeEntry("a\\b\\c"), SessionOf(a_));
  EXPECT_FALSE(Exists("a\\b\\c"));
  service_->SetMetadataValue("k", "v", TreeEntry("a\\b"), SessionOf(a_));
  Stored("a\\b\\f", 1);
  EXPECT_EQ(DedupedFilesCode([&] { service_->DeleteDirectory(TreeEntry("a\\b"), SessionOf(a_)); }),
            QorDataStructs::QorDirectoryNotEmpty);
  // A file is no directory: its records are not dropped with a tree.
  EXPECT_EQ(DedupedFilesCode([&] { service_->DeleteDirectory(TreeEntry("a\\b\\f"), SessionOf(a_)); }),
            QorDataStructs::QorFileSystemEntryDoesNotExist);
  EXPECT_TRUE(Exists("a\\b\\f"));
  for (const std::string name : {"\\", "..", "a\\.stortmp\\..\\x"}) {
    EXPECT_EQ(DedupedFilesCode([&] { service_->DeleteDirectory(TreeEntry(name), SessionOf(a_)); }),
              QorDataStructs::QorInvalidParameter)
        << name;
  }
}

TEST_F(DedupedFileTreeTest, LocksAreSharedOrExclusiveAndBelongToTheirOwners) {
  MakeDirectory("d");
  const auto lock = [&](const std::string& name, int32_t type, const CallerInfo& caller) {
    return DedupedFilesCode([&] { service_->LockFileSystemEntry(TreeEntry(name), type, caller); });
  };
  const auto unlock = [&](const std::string& name, const CallerInfo& caller) {
    return DedupedFilesCode([&] { service_->UnlockFileSystemEntry(TreeEntry(name), caller); });
  };
  EXPECT_EQ(lock("d", 2, a_), 0u);
  EXPECT_EQ(lock("d", 2, b_), 0u);
  EXPECT_EQ(lock("d", 1, b_), QorDataStructs::QorFileSystemEntryAlreadyLocked);
  EXPECT_EQ(lock("d", 2, a_), 0u);
  EXPECT_EQ(service_->LockOwners("d").size(), 3u);
  // Nobody creates under a shared lock, its owners included.
  EXPECT_EQ(DedupedFilesCode([&] { Create("d\\f", a_); }), QorDataStructs::QorFileSystemEntryInvalidLockType);
  EXPECT_EQ(unlock("d", a_), 0u);
  EXPECT_EQ(service_->LockOwners("d").size(), 1u);
  const CallerInfo stranger = DedupedFilesCaller(7, 70);
  EXPECT_EQ(unlock("d", stranger), QorDataStructs::QorFileSystemEntryInvalidLockOwner);
  EXPECT_EQ(service_->LockOwners("d").size(), 1u);
  EXPECT_EQ(lock("missing", 1, a_), QorDataStructs::QorFileSystemEntryDoesNotExist);
  EXPECT_EQ(unlock("missing", a_), QorDataStructs::QorFileSystemEntryDoesNotExist);
  EXPECT_EQ(unlock("\\", a_), QorDataStructs::QorFileSystemEntryNotLocked);

  // An exclusive owner creates; others may neither create nor read there.
  EXPECT_EQ(unlock("d", b_), 0u);
  EXPECT_EQ(lock("d", 1, a_), 0u);
  Stored("d\\f", 1);
  EXPECT_EQ(DedupedFilesCode([&] { service_->OpenDedupedFile("d\\f", b_, 2); }),
            QorDataStructs::QorFileSystemEntryInvalidLockType);
  // The end of the owner's connection drops its locks.
  service_->HandleConnectionFinished(a_.SessionId);
  EXPECT_TRUE(service_->LockOwners("d").empty());
}

TEST_F(DedupedFileTreeTest, ADirectoryRenameCarriesOpenFilesAndTheLocksBelowIt) {
  MakeDirectory("a\\sub");
  const DedupedFileHandle open = Create("a\\f", a_);
  service_->WriteRawData(
      DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({1, 2}), 1, open, DedupedFilesRun(0, 2)));
  service_->LockFileSystemEntry(TreeEntry("a\\sub"), 1, a_);
  service_->LockFileSystemEntry(TreeEntry("a"), 1, a_);
  // An empty directory at the target is replaced.
  MakeDirectory("b");

  service_->Rename(TreeEntry("a"), TreeEntry("b"), SessionOf(a_));
  EXPECT_FALSE(Exists("a"));
  EXPECT_TRUE(Exists("b\\sub"));
  EXPECT_EQ(service_->LockOwners("b\\sub").size(), 1u);
  EXPECT_TRUE(service_->LockOwners("a\\sub").empty());
  EXPECT_EQ(service_->LockOwners("a").size(), 1u);
  // The open file goes on under its new name.
  service_->WriteRawData(DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({3}), 2, open, DedupedFilesRun(2, 1)));
  service_->CloseDedupedFile(open, SessionOf(a_));
  EXPECT_EQ(DedupedFileHeaderOf("b\\f").BlockCount, 3u);

  // A non-empty directory or a file at the target refuses.
  MakeDirectory("c\\x");
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { service_->Rename(TreeEntry("b"), TreeEntry("c"), SessionOf(a_)); }, &message),
            QorDataStructs::QorDirectoryExists);
  EXPECT_NE(message.find("Non-empty directory at path 'c' unexpectedly exists"), std::string::npos) << message;
  EXPECT_EQ(DedupedFilesCode([&] { service_->Rename(TreeEntry("b"), TreeEntry("b\\f"), SessionOf(a_)); }),
            QorDataStructs::QorInvalidParameter);
  // Another caller's lock below refuses before anything moves.
  EXPECT_EQ(DedupedFilesCode([&] { service_->Rename(TreeEntry("b"), TreeEntry("e"), SessionOf(b_)); }),
            QorDataStructs::QorFileSystemEntryInvalidLockType);
  EXPECT_TRUE(Exists("b\\f"));
}

// A directory's new name lengthens every name below it. One that would pass
// the limit every name is held to would leave its file on storage under a
// name no call accepts (and the listing cut to another name): the rename is
// refused before anything moves, an empty directory at the target included.
TEST_F(DedupedFileTreeTest, ADirectoryRenameThatWouldMakeANameBelowTooLongIsRefused) {
  constexpr size_t kMax = QorCore::DedupedFileIo::MaxDedupedFileNameLength;
  struct Case {
    const char* what;
    std::string below;  // made below the directory, '/' ending a directory
    size_t newLength;   // of the directory's new name
    bool refused;
  };
  const std::string leaf(100, 'f');
  const std::vector<Case> cases{
      {"a file one byte over", leaf, kMax - 100, true},
      {"a file far over", leaf, 200, true},
      {"a file exactly at the limit", leaf, kMax - 101, false},
      {"a nested file over", "s\\" + std::string(40, 's') + "\\" + leaf, kMax - 140, true},
      {"an empty directory over", leaf + "/", kMax - 100, true},
      {"a cumulative file over", leaf + ".c", kMax - 102, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string from = "d" + std::to_string(i);
    const std::string to = std::string(c.newLength - 1, 'n') + std::to_string(i % 10);
    const bool directory = c.below.back() == '/';
    const std::string below = directory ? c.below.substr(0, c.below.size() - 1) : c.below;
    const size_t last = below.rfind('\\');
    MakeDirectory(last == std::string::npos ? from : from + "\\" + below.substr(0, last));
    if (directory) {
      MakeDirectory(from + "\\" + below);
    } else if (below.ends_with(".c")) {
      service_->CloseDedupedFile(Create(from + "\\" + below, a_, QorDataStructs::IfCumulativeBase), SessionOf(a_));
    } else {
      Stored(from + "\\" + below, static_cast<uint32_t>(10 * i + 1));
    }
    MakeDirectory(to);

    std::string message;
    const uint64_t code =
        DedupedFilesCode([&] { service_->Rename(TreeEntry(from), TreeEntry(to), SessionOf(a_)); }, &message);
    if (!c.refused) {
      EXPECT_EQ(code, 0u) << message;
      EXPECT_EQ(service_->OpenDedupedFile(to + "\\" + below, a_, 2).BlockCount, 2u);
      service_->HandleConnectionFinished(a_.SessionId);
      continue;
    }
    EXPECT_EQ(code, QorDataStructs::QorInvalidParameter);
    EXPECT_NE(message.find("Invalid deduped file name"), std::string::npos) << message;
    EXPECT_TRUE(Exists(from + "\\" + below));
    EXPECT_TRUE(Exists(to));
    EXPECT_FALSE(Exists(to + "\\" + below.substr(0, below.find('\\'))));
  }
}

TEST_F(DedupedFileTreeTest, AFailedMoveResumesOpenFilesUnderTheNamesTheyHave) {
  MakeDirectory("a");
  const DedupedFileHandle open = Create("a\\f", a_);
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "/a to", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { service_->Rename(TreeEntry("a"), TreeEntry("b"), SessionOf(a_)); }), 0u);
  harness_.Files().ClearFaults();
  service_->WriteRawData(DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({1}), 1, open, DedupedFilesRun(0, 1)));
  service_->CloseDedupedFile(open, SessionOf(a_));
  EXPECT_EQ(DedupedFileHeaderOf("a\\f").BlockCount, 1u);
}

// Suspending a new file closes its files, whose close makes their names
// durable. When that fails the files are closed all the same: the move is
// refused, and the file must go on under its name, open.
TEST_F(DedupedFileTreeTest, AMoveRefusedByAFailedCloseLeavesTheFileOpen) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    SCOPED_TRACE(format);
    const std::string folder = "m" + std::to_string(format);
    MakeDirectory(folder);
    const DedupedFileHandle open = Create(folder + "\\f", a_, format);
    harness_.Files().InjectFault({QorTest::FileFault::SyncDirectory, "-deduped/" + folder, 0, 1});
    EXPECT_NE(DedupedFilesCode([&] { service_->Rename(TreeEntry(folder), TreeEntry(folder + "x"), SessionOf(a_)); }),
              0u);
    harness_.Files().ClearFaults();
    EXPECT_TRUE(Exists(folder + "\\f"));
    if (format == QorDataStructs::IfJolvBase) {
      EXPECT_EQ(DedupedFilesCode([&] {
                  service_->WriteRawData(
                      DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({1}), 1, open, DedupedFilesRun(0, 1)));
                }),
                0u);
    } else {
      EXPECT_EQ(
          DedupedFilesCode([&] { service_->SetMetadataValue("k", "v", TreeEntry(folder + "\\f"), SessionOf(a_)); }),
          0u);
    }
    EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(open, SessionOf(a_)); }), 0u);
    EXPECT_EQ(service_->OpenFileCount(), 0u);
    if (format == QorDataStructs::IfJolvBase) {
      EXPECT_EQ(DedupedFileHeaderOf(folder + "\\f").BlockCount, 1u);
    }
  }
}

// A move whose directory sync fails has moved the file all the same (the
// simple files keep it open under its new name) though it reports the
// failure: the reader/writer must not lose its files to the other name, nor
// may a cumulative file's files end up split between the two names.
TEST_F(DedupedFileTreeTest, ARenameWhoseSyncFailsLeavesTheFileWholeUnderItsOldName) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    SCOPED_TRACE(format);
    const std::string folder = "s" + std::to_string(format);
    MakeDirectory(folder);
    const DedupedFileHandle open = Create(folder + "\\f", a_, format);
    const auto first = WriteBlock(open, format, 10 * format + 1, 0);
    service_->FlushDedupedFile(open, SessionOf(a_));
    harness_.Files().InjectFault({QorTest::FileFault::SyncDirectory, "-deduped/" + folder, 0, 1});
    EXPECT_NE(DedupedFilesCode(
                  [&] { service_->Rename(TreeEntry(folder + "\\f"), TreeEntry(folder + "\\g"), SessionOf(a_)); }),
              0u);
    harness_.Files().ClearFaults();
    const std::vector<std::string> sides = format == QorDataStructs::IfJolvBase
                                               ? std::vector<std::string>{""}
                                               : std::vector<std::string>{"", ".bmp", ".ownbmp", ".custommd"};
    for (const std::string& side : sides) {
      EXPECT_TRUE(Exists(folder + "\\f" + side)) << side;
      EXPECT_FALSE(Exists(folder + "\\g" + side)) << side;
    }
    // Its writer goes on.
    std::vector<QorRecordId> second;
    EXPECT_EQ(DedupedFilesCode([&] { second = WriteBlock(open, format, 10 * format + 2, 1); }), 0u);
    EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(open, SessionOf(a_)); }), 0u);
    EXPECT_EQ(service_->OpenFileCount(), 0u);
    const DedupedFileInfo reopened = service_->OpenDedupedFile(folder + "\\f", a_, 2);
    if (format == QorDataStructs::IfJolvBase) {
      EXPECT_EQ(reopened.BlockCount, 2u);
    }
    service_->HandleConnectionFinished(a_.SessionId);
    // And a rename then works as if nothing had failed; the deletion finds
    // both records in the index.
    service_->Rename(TreeEntry(folder + "\\f"), TreeEntry(folder + "\\g"), SessionOf(a_));
    EXPECT_EQ(DeleteFiles(a_, {folder + "\\g"}), std::vector<uint64_t>{0});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(QorTest::Eventually(
        [&] { return harness_.Store().References(first[0]) == 0 && harness_.Store().References(second[0]) == 0; }));
    EXPECT_TRUE(QorTest::Eventually([&] { return service_->OpenFileCount() == 0; }));
  }
}

TEST_F(DedupedFileTreeTest, AFileRenamedOntoAnotherSendsThatOneToDeletion) {
  const auto kept = Stored("kept", 1);
  const auto replaced = Stored("replaced", 10);
  // Names that normalise alike are one file: nothing changes.
  service_->Rename(TreeEntry("kept"), TreeEntry("/kept/"), SessionOf(a_));
  EXPECT_TRUE(Exists("kept"));

  service_->Rename(TreeEntry("kept"), TreeEntry("replaced"), SessionOf(a_));
  EXPECT_FALSE(Exists("kept"));
  EXPECT_TRUE(QorTest::Eventually([&] { return harness_.Store().References(replaced[0]) == 0; }));
  EXPECT_EQ(harness_.Store().References(kept[0]), 1);
  EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));
  // The deletion lets go of the file it released after removing its index.
  EXPECT_TRUE(QorTest::Eventually([&] { return service_->OpenFileCount() == 0; }));
  EXPECT_EQ(service_->OpenDedupedFile("replaced", a_, 2).BlockCount, 2u);

  // A closed source whose rename fails reports it, holding nothing.
  service_->HandleConnectionFinished(a_.SessionId);
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "replaced to", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { service_->Rename(TreeEntry("replaced"), TreeEntry("other"), SessionOf(a_)); }), 0u);
  harness_.Files().ClearFaults();
  EXPECT_EQ(service_->OpenFileCount(), 0u);
  EXPECT_TRUE(Exists("replaced"));
}

// The replaced file's records go back once, whichever format it has; the
// records of the file renamed onto it stay.
TEST_F(DedupedFileTreeTest, ARenameReplacingAFileReleasesTheReplacedFileRecordsOnce) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    SCOPED_TRACE(format);
    const std::string name = "r" + std::to_string(format);
    const DedupedFileHandle replaced = Create(name, a_, format);
    const auto released = WriteBlock(replaced, format, 10 * format + 1, 0);
    service_->CloseDedupedFile(replaced, SessionOf(a_));
    const DedupedFileHandle source = Create(name + "s", a_, format);
    const auto kept = WriteBlock(source, format, 10 * format + 2, 0);
    service_->CloseDedupedFile(source, SessionOf(a_));

    service_->Rename(TreeEntry(name + "s"), TreeEntry(name), SessionOf(a_));
    service_->ForceDeletion();
    EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));
    EXPECT_TRUE(QorTest::Eventually([&] { return service_->OpenFileCount() == 0; }));
    for (const QorRecordId& id : released) EXPECT_EQ(harness_.Store().References(id), 0);
    for (const QorRecordId& id : kept) EXPECT_EQ(harness_.Store().References(id), 1);
  }
}

TEST_F(DedupedFileTreeTest, MetadataAndInformationComeFromOpenFilesFirst) {
  MakeDirectory("d");
  EXPECT_EQ(DedupedFilesCode([&] { service_->GetMetadataValue("k", TreeEntry("d"), SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNoMetadata);
  EXPECT_EQ(std::filesystem::file_size(harness_.PathOf("d\\.dedupeddircustommetadata")), CustomMetadataBlock::Size);

  // An open cumulative file answers before anything is flushed.
  const DedupedFileHandle cumulative = Create("d\\c", a_, QorDataStructs::IfCumulativeBase);
  service_->SetMetadataValue("k", "v", TreeEntry("d\\c"), SessionOf(a_));
  EXPECT_EQ(service_->GetMetadataValue("k", TreeEntry("d\\c"), SessionOf(a_)), "v");
  auto block = std::make_unique<CustomMetadataBlock>();
  service_->GetCustomMetadata(TreeEntry("d\\c"), *block, SessionOf(a_));
  EXPECT_STREQ(block->Entries[0].Key.data(), "k");
  const auto info = service_->GetDedupedFileSystemEntryInfo(SessionOf(b_), TreeEntry("d\\c"));
  EXPECT_EQ(info.Handle, static_cast<int64_t>(cumulative.Handle));
  EXPECT_EQ(info.Mode, 1u);
  service_->CloseDedupedFile(cumulative, SessionOf(a_));
  EXPECT_EQ(service_->GetMetadataValue("k", TreeEntry("d\\c"), SessionOf(b_)), "v");
  const auto readOnly = service_->OpenDedupedFile("d\\c", b_, 2);
  EXPECT_EQ(DedupedFilesCode([&] { service_->SetMetadataValue("k", "w", TreeEntry("d\\c"), SessionOf(b_)); }),
            QorDataStructs::QorDedupedFileReadOnly);
  EXPECT_EQ(service_->GetMetadataValue("k", TreeEntry("d\\c"), SessionOf(b_)), "v");
  service_->CloseDedupedFile({static_cast<uint64_t>(readOnly.Handle), 2}, SessionOf(b_));

  const auto closed = service_->GetDedupedFileSystemEntryInfo(SessionOf(b_), TreeEntry("d\\c"));
  EXPECT_EQ(closed.IndexFileFormat, QorDataStructs::IfCumulativeBase);
  EXPECT_EQ(closed.Handle, -1);
  EXPECT_EQ(closed.Mode, 0u);
  EXPECT_EQ(service_->GetDedupedFileSystemEntryInfo(SessionOf(b_), TreeEntry("d")).IndexFileFormat, 5u);
  EXPECT_EQ(service_->GetDedupedFileSystemEntryInfo(SessionOf(b_), TreeEntry("none")), DedupedFileInfo{});
  // A damaged entry is no missing one.
  std::ofstream(harness_.PathOf("d\\short")) << "x";
  EXPECT_NE(DedupedFilesCode([&] { service_->GetDedupedFileSystemEntryInfo(SessionOf(b_), TreeEntry("d\\short")); }),
            0u);

  // An open format-1 file keeps its index to itself: its metadata file is
  // written beside it all the same.
  const DedupedFileHandle open = Create("open", a_);
  service_->SetMetadataValue("k", "one", TreeEntry("open"), SessionOf(a_));
  EXPECT_EQ(service_->GetMetadataValue("k", TreeEntry("open"), SessionOf(a_)), "one");

  // Many at once: one code per name.
  MakeDirectory("locked");
  Stored("locked\\f", 1);
  service_->LockFileSystemEntry(TreeEntry("locked"), 1, a_);
  std::vector<QorDataStructs::DedupedFileName> names(5);
  const char* texts[] = {"open", "missing", "d", "locked\\f", "../x"};
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(names[i].data(), texts[i], std::strlen(texts[i]));
  const auto many = service_->GetDedupedFilesInfo(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileGetFilesInfo>(names, SessionOf(b_)));
  EXPECT_EQ(many->Errors,
            (std::vector<QorErrorCodes>{QorDataStructs::QorNoError, QorDataStructs::QorDedupedFileDoesNotExist,
                                        QorDataStructs::QorNoError, QorDataStructs::QorFileSystemEntryInvalidLockType,
                                        QorDataStructs::QorInvalidParameter}));
  EXPECT_EQ(many->Infos[0].Handle, static_cast<int64_t>(open.Handle));
  EXPECT_EQ(int64_t{many->Infos[1].Handle}, -1);
  EXPECT_EQ(many->Infos[2].IndexFileFormat, 5u);
}

TEST_F(DedupedFileTreeTest, ListingsHideTheServiceOwnFiles) {
  MakeDirectory("d\\e");
  Stored("d\\e\\f", 1);
  const DedupedFileHandle cumulative = Create("c", a_, QorDataStructs::IfCumulativeBase);
  service_->SetMetadataValue("k", "v", TreeEntry("c"), SessionOf(a_));
  service_->SetMetadataValue("k", "v", TreeEntry("\\"), SessionOf(a_));
  service_->CloseDedupedFile(cumulative, SessionOf(a_));
  Stored("gone", 5);
  EXPECT_EQ(DeleteFiles(a_, {"gone"}), std::vector<uint64_t>{0});
  std::filesystem::create_directories(harness_.PathOf(".stortmp"));

  EXPECT_EQ(Names("\\"), (std::vector<std::string>{"c:1", "d:2"}));
  EXPECT_EQ(Names("d", true), (std::vector<std::string>{"e:2", "e\\f:1"}));
  // Skipping and counting apply to the raw names.
  MakeDirectory("m");
  service_->SetMetadataValue("k", "v", TreeEntry("m"), SessionOf(a_));
  uint64_t start = 0;
  EXPECT_TRUE(Names("m", false, 2, &start).empty());
  EXPECT_EQ(start, 2u);
  uint64_t kindsStart = 0;
  const auto directories =
      service_->ListDedupedFiles(SessionOf(a_), "\\", {QorDataStructs::DfsetDirectory}, false, UINT64_MAX, kindsStart);
  ASSERT_EQ(directories.size(), 2u);
  for (const auto& entry : directories) EXPECT_EQ(int32_t{entry.EntryType}, QorDataStructs::DfsetDirectory);
}

// Only the root holds the deletion folder: below it, a name beginning
// ".stortmp" is a client's like any other, listed, and carried along by a
// directory rename with its locks and its open files.
TEST_F(DedupedFileTreeTest, NamesBeginningLikeTheDeletionFolderBelowTheRootAreOrdinaryEntries) {
  MakeDirectory("d\\.stortmp");
  Stored("d\\.stortmpx", 1);
  const DedupedFileHandle open = Create("d\\.stortmp\\f", a_);
  const auto ids =
      service_
          ->WriteRawData(DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({5}), 1, open, DedupedFilesRun(0, 1)))
          ->RecordIds;
  EXPECT_EQ(Names("d"), (std::vector<std::string>{".stortmp:2", ".stortmpx:1"}));
  EXPECT_EQ(Names("d", true), (std::vector<std::string>{".stortmp:2", ".stortmp\\f:1", ".stortmpx:1"}));

  // The open file moves with its directory: still open for writing under
  // its new name, and a deletion waits for its writer before giving its
  // records back.
  service_->Rename(TreeEntry("d"), TreeEntry("e"), SessionOf(a_));
  EXPECT_EQ(DedupedFilesCode([&] {
              const auto info = service_->OpenDedupedFile("e\\.stortmp\\f", b_, 2);
              service_->CloseDedupedFile({static_cast<uint64_t>(info.Handle), 2}, SessionOf(b_));
            }),
            QorDataStructs::QorDedupedFileOpenedForWrite);
  EXPECT_EQ(DeleteFiles(b_, {"e\\.stortmp\\f"}), std::vector<uint64_t>{0});
  service_->ForceDeletion();
  EXPECT_EQ(harness_.Store().References(ids[0]), 1);
  service_->CloseDedupedFile(open, SessionOf(a_));
  EXPECT_TRUE(QorTest::Eventually([&] { return harness_.Store().References(ids[0]) == 0; }));
  EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));

  // Another caller's lock there holds the directory in place.
  service_->LockFileSystemEntry(TreeEntry("e\\.stortmp"), 1, b_);
  EXPECT_EQ(DedupedFilesCode([&] { service_->Rename(TreeEntry("e"), TreeEntry("g"), SessionOf(a_)); }),
            QorDataStructs::QorFileSystemEntryInvalidLockType);
  EXPECT_TRUE(Exists("e\\.stortmpx"));
}

TEST_F(DedupedFileTreeTest, DeletedFilesLeaveAtOnceAndGoWhenNobodyHoldsThem) {
  MakeDirectory("locked");
  const auto closed = Stored("closed", 1);
  Stored("locked\\f", 3);
  service_->LockFileSystemEntry(TreeEntry("locked"), 1, b_);
  // Whatever the previous codes held, one per name.
  EXPECT_EQ(DeleteFiles(a_, {"closed", "missing", "locked\\f"}),
            (std::vector<uint64_t>{0, QorDataStructs::QorSimpleFileDoesNotExist,
                                   QorDataStructs::QorFileSystemEntryInvalidLockType}));
  EXPECT_FALSE(Exists("closed"));
  EXPECT_TRUE(QorTest::Eventually([&] { return harness_.Store().References(closed[0]) == 0; }));
  EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));

  // A file open for writing goes at its close.
  const DedupedFileHandle open = Create("open", a_);
  const auto ids =
      service_
          ->WriteRawData(DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({7}), 1, open, DedupedFilesRun(0, 1)))
          ->RecordIds;
  EXPECT_EQ(DeleteFiles(b_, {"open"}), std::vector<uint64_t>{0});
  EXPECT_FALSE(Exists("open"));
  ASSERT_EQ(InDeletionFolder(), 1u);
  const auto marked = harness_.FileBytes(
      ".stortmp\\" + std::filesystem::directory_iterator(harness_.PathOf(".stortmp"))->path().filename().string());
  EXPECT_EQ(marked[64], 1u);
  // Not even a forced deletion pass takes it while it is open.
  service_->ForceDeletion();
  EXPECT_EQ(harness_.Store().References(ids[0]), 1);
  EXPECT_EQ(InDeletionFolder(), 1u);
  service_->CloseDedupedFile(open, SessionOf(a_));
  EXPECT_TRUE(QorTest::Eventually([&] { return harness_.Store().References(ids[0]) == 0; }));

  // A mark that fails holds the file no more, and the file stays.
  Stored("kept", 20);
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "kept to", 0, 1});
  EXPECT_NE(DeleteFiles(a_, {"kept"}), std::vector<uint64_t>{0});
  harness_.Files().ClearFaults();
  EXPECT_TRUE(QorTest::Eventually([&] { return service_->OpenFileCount() == 0; }));
  EXPECT_TRUE(Exists("kept"));
}

// The durable move into the deletion folder is the deletion: a start
// deletes whatever it finds there. A header write failing after it must
// neither keep the file's references until then nor report a failure the
// caller could only retry into "does not exist" (a rename onto the file
// would fail with its target already gone from the directory).
TEST_F(DedupedFileTreeTest, ADeletionWhoseHeaderWriteFailsAfterTheMoveStillDeletesTheFile) {
  const std::vector<std::pair<uint32_t, bool>> cases = {{QorDataStructs::IfJolvBase, false},
                                                        {QorDataStructs::IfCumulativeBase, false},
                                                        {QorDataStructs::IfJolvBase, true},
                                                        {QorDataStructs::IfCumulativeBase, true}};
  for (const auto& [format, byRename] : cases) {
    SCOPED_TRACE(std::to_string(format) + (byRename ? " replaced by a rename" : " deleted"));
    const std::string name = "d" + std::to_string(format) + (byRename ? "r" : "");
    const DedupedFileHandle file = Create(name, a_, format);
    const auto ids = WriteBlock(file, format, 10 * format + (byRename ? 1 : 0), 0);
    service_->CloseDedupedFile(file, SessionOf(a_));
    std::vector<QorRecordId> kept;
    if (byRename) {
      const DedupedFileHandle source = Create(name + "s", a_, format);
      kept = WriteBlock(source, format, 10 * format + 2, 0);
      service_->CloseDedupedFile(source, SessionOf(a_));
    }
    // A rename writes its note on the replaced file there first (the note
    // each move leaves while it runs lies there under another name).
    harness_.Files().InjectFault({QorTest::FileFault::Write, ".stortmp/unlink-", byRename ? 1u : 0u, 1});
    if (byRename) {
      EXPECT_EQ(DedupedFilesCode([&] { service_->Rename(TreeEntry(name + "s"), TreeEntry(name), SessionOf(a_)); }), 0u);
      EXPECT_FALSE(Exists(name + "s"));
      EXPECT_TRUE(Exists(name));
    } else {
      EXPECT_EQ(DeleteFiles(a_, {name}), std::vector<uint64_t>{0});
      EXPECT_FALSE(Exists(name));
    }
    harness_.Files().ClearFaults();
    EXPECT_TRUE(QorTest::Eventually([&] { return harness_.Store().References(ids[0]) == 0; }));
    for (const QorRecordId& id : kept) EXPECT_EQ(harness_.Store().References(id), 1);
    EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));
    EXPECT_TRUE(QorTest::Eventually([&] { return service_->OpenFileCount() == 0; }));
  }
}

TEST_F(DedupedFileTreeTest, ForceDeletionDeletesEveryQueuedFileBeforeItReturns) {
  std::vector<QorRecordId> ids;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto stored = Stored("f" + std::to_string(i), 10 * i + 1);
    ids.insert(ids.end(), stored.begin(), stored.end());
  }
  EXPECT_EQ(DeleteFiles(a_, {"f0", "f1", "f2"}), (std::vector<uint64_t>{0, 0, 0}));
  // Two at once: the second waits for the first.
  std::thread other([&] { service_->ForceDeletion(); });
  service_->ForceDeletion();
  other.join();
  for (const QorRecordId& id : ids) EXPECT_EQ(harness_.Store().References(id), 0);
  EXPECT_EQ(InDeletionFolder(), 0u);
  EXPECT_EQ(service_->OpenFileCount(), 0u);
  // The loop runs on afterwards.
  const auto later = Stored("later", 50);
  EXPECT_EQ(DeleteFiles(a_, {"later"}), std::vector<uint64_t>{0});
  EXPECT_TRUE(QorTest::Eventually([&] { return harness_.Store().References(later[0]) == 0; }));
  service_->Stop();
  EXPECT_EQ(DedupedFilesCode([&] { service_->ForceDeletion(); }), QorDataStructs::QorInvalidOperation);
}

// A file's custom metadata is its own: it goes with the file, follows it on
// a rename, and a file made later under a name the metadata left starts
// with none (a backup tool would take another file's for its own).
TEST_F(DedupedFileTreeTest, CustomMetadataGoesWithItsFileWhenDeletedOrRenamed) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    SCOPED_TRACE(format);
    const std::string name = "m" + std::to_string(format);
    auto value = [&](const std::string& file) {
      return service_->GetMetadataValue("k", TreeEntry(file), SessionOf(a_));
    };
    auto noValue = [&](const std::string& file) {
      return DedupedFilesCode([&] { value(file); }) == QorDataStructs::QorDedupedFileNoMetadata;
    };
    service_->CloseDedupedFile(Create(name, a_, format), SessionOf(a_));
    service_->SetMetadataValue("k", "deleted", TreeEntry(name), SessionOf(a_));
    EXPECT_EQ(DeleteFiles(a_, {name}), std::vector<uint64_t>{0});
    service_->ForceDeletion();
    EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));
    EXPECT_FALSE(Exists(name + ".custommd"));
    service_->CloseDedupedFile(Create(name, a_, format), SessionOf(a_));
    EXPECT_TRUE(noValue(name));

    // A rename carries it; the old name keeps nothing for a later file.
    service_->SetMetadataValue("k", "moved", TreeEntry(name), SessionOf(a_));
    service_->Rename(TreeEntry(name), TreeEntry(name + "r"), SessionOf(a_));
    EXPECT_EQ(value(name + "r"), "moved");
    EXPECT_FALSE(Exists(name + ".custommd"));
    service_->CloseDedupedFile(Create(name, a_, format), SessionOf(a_));
    EXPECT_TRUE(noValue(name));

    // Renamed onto a file, it replaces that file's metadata with its own.
    service_->SetMetadataValue("k", "replaced", TreeEntry(name), SessionOf(a_));
    service_->Rename(TreeEntry(name + "r"), TreeEntry(name), SessionOf(a_));
    EXPECT_EQ(value(name), "moved");
    service_->ForceDeletion();
    EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));
    EXPECT_EQ(value(name), "moved");
  }

  // A deletion whose metadata move fails (as a crash between the two moves
  // would leave it) is a deletion all the same; the next file of the name
  // does not inherit what stayed behind.
  service_->CloseDedupedFile(Create("torn", a_), SessionOf(a_));
  service_->SetMetadataValue("k", "stale", TreeEntry("torn"), SessionOf(a_));
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "torn.custommd to", 0, 1});
  EXPECT_EQ(DeleteFiles(a_, {"torn"}), std::vector<uint64_t>{0});
  harness_.Files().ClearFaults();
  EXPECT_FALSE(Exists("torn"));
  ASSERT_TRUE(Exists("torn.custommd"));
  service_->CloseDedupedFile(Create("torn", a_), SessionOf(a_));
  EXPECT_EQ(DedupedFilesCode([&] { service_->GetMetadataValue("k", TreeEntry("torn"), SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNoMetadata);
}

// A rename whose custom metadata cannot follow the index does not happen:
// the failure is reported and the file stays where it was with its
// metadata, rather than a renamed file without what its client set. A
// retry moves both.
TEST_F(DedupedFileTreeTest, ARenameWhoseMetadataCannotFollowLeavesTheFileWhereItWas) {
  const auto valueOf = [&](const std::string& file) {
    std::string value;
    const uint64_t code =
        DedupedFilesCode([&] { value = service_->GetMetadataValue("k", TreeEntry(file), SessionOf(a_)); });
    return code == 0 ? value : "error " + std::to_string(code);
  };
  service_->CloseDedupedFile(Create("a", a_), SessionOf(a_));
  service_->SetMetadataValue("k", "mine", TreeEntry("a"), SessionOf(a_));
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "a.custommd to", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { service_->Rename(TreeEntry("a"), TreeEntry("b"), SessionOf(a_)); }), 0u);
  harness_.Files().ClearFaults();
  EXPECT_TRUE(Exists("a"));
  EXPECT_FALSE(Exists("b"));
  EXPECT_FALSE(Exists("b.custommd"));
  EXPECT_EQ(valueOf("a"), "mine");
  EXPECT_EQ(Names("\\"), std::vector<std::string>{"a:1"});

  service_->Rename(TreeEntry("a"), TreeEntry("b"), SessionOf(a_));
  EXPECT_EQ(valueOf("b"), "mine");
  EXPECT_FALSE(Exists("a"));
  EXPECT_FALSE(Exists("a.custommd"));

  // When the index cannot go back either (as a crash between the two moves
  // leaves it), the file keeps its new name without the metadata, and the
  // failure is reported; the next file of the old name does not inherit
  // what stayed behind.
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "b.custommd to", 0, 1});
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "/c to ", 0, 1});
  EXPECT_NE(DedupedFilesCode([&] { service_->Rename(TreeEntry("b"), TreeEntry("c"), SessionOf(a_)); }), 0u);
  harness_.Files().ClearFaults();
  EXPECT_FALSE(Exists("b"));
  EXPECT_EQ(valueOf("c"), "error " + std::to_string(QorDataStructs::QorDedupedFileNoMetadata));
  ASSERT_TRUE(Exists("b.custommd"));
  service_->CloseDedupedFile(Create("b", a_), SessionOf(a_));
  EXPECT_EQ(valueOf("b"), "error " + std::to_string(QorDataStructs::QorDedupedFileNoMetadata));
}

// Custom metadata that a deletion's failed move left behind belongs to no
// file: the directory lists as empty and is deleted as empty, the leftovers
// with it; a file beside them still keeps it.
TEST_F(DedupedFileTreeTest, ADirectoryHoldingOnlyLeftoverMetadataIsDeletedAsEmpty) {
  MakeDirectory("d");
  for (const std::string name : {"d\\x", "d\\y"}) {
    service_->CloseDedupedFile(Create(name, a_), SessionOf(a_));
    service_->SetMetadataValue("k", "v", TreeEntry(name), SessionOf(a_));
  }
  harness_.Files().InjectFault({QorTest::FileFault::Rename, ".custommd to", 0, 0});
  EXPECT_EQ(DeleteFiles(a_, {"d\\x", "d\\y"}), (std::vector<uint64_t>{0, 0}));
  harness_.Files().ClearFaults();
  ASSERT_TRUE(Exists("d\\x.custommd"));
  ASSERT_TRUE(Exists("d\\y.custommd"));
  EXPECT_TRUE(Names("d").empty());

  service_->CloseDedupedFile(Create("d\\z", a_), SessionOf(a_));
  EXPECT_EQ(DedupedFilesCode([&] { service_->DeleteDirectory(TreeEntry("d"), SessionOf(a_)); }),
            QorDataStructs::QorDirectoryNotEmpty);
  EXPECT_TRUE(Exists("d\\x.custommd"));
  EXPECT_EQ(DeleteFiles(a_, {"d\\z"}), std::vector<uint64_t>{0});
  EXPECT_EQ(DedupedFilesCode([&] { service_->DeleteDirectory(TreeEntry("d"), SessionOf(a_)); }), 0u);
  EXPECT_FALSE(Exists("d"));

  // A directory whose name only looks like a side file is no leftover.
  for (const std::string parent : {"e", "g"}) {
    const std::string sub = parent + (parent == "e" ? "\\s.custommd" : "\\s.bmp");
    SCOPED_TRACE(sub);
    MakeDirectory(parent);
    Stored(sub + "\\f", 1);
    EXPECT_EQ(DedupedFilesCode([&] { service_->DeleteDirectory(TreeEntry(parent), SessionOf(a_)); }),
              QorDataStructs::QorDirectoryNotEmpty);
    EXPECT_TRUE(Exists(sub + "\\f"));
  }
}

// A rename onto a file marks that file for deletion before its own move:
// a metadata move that fails then leaves the rename standing (bringing the
// replaced file back takes further moves, which may fail too), the failure
// logged and the renamed file without its metadata.
TEST_F(DedupedFileTreeTest, ARenameOntoAFileWhoseMetadataCannotFollowStands) {
  const auto replaced = Stored("target", 10);
  const auto renamed = Stored("source", 20);
  service_->SetMetadataValue("k", "source's", TreeEntry("source"), SessionOf(a_));
  harness_.Files().InjectFault({QorTest::FileFault::Rename, "source.custommd to", 0, 1});
  EXPECT_EQ(DedupedFilesCode([&] { service_->Rename(TreeEntry("source"), TreeEntry("target"), SessionOf(a_)); }),
            0u);
  harness_.Files().ClearFaults();
  service_->ForceDeletion();
  EXPECT_EQ(Names("\\"), std::vector<std::string>{"target:1"});
  for (const QorRecordId& id : renamed) EXPECT_EQ(harness_.Store().References(id), 1);
  for (const QorRecordId& id : replaced) EXPECT_EQ(harness_.Store().References(id), 0);
  service_->CloseDedupedFile(Create("source", a_), SessionOf(a_));
  std::string value;
  EXPECT_EQ(DedupedFilesCode([&] { value = service_->GetMetadataValue("k", TreeEntry("source"), SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNoMetadata)
      << "a new file of the old name took the renamed one's metadata: " << value;
}

// A rename onto a file that fails leaves both files as they were: the file
// it would have replaced, marked for deletion before the renamed file moved,
// takes its name back with its records and metadata, and is no longer
// marked (its next close keeps it). A cumulative file's move that fails
// part-way goes back whole.
TEST_F(DedupedFileTreeTest, AFailedRenameOntoAFileKeepsTheFileItWouldHaveReplaced) {
  struct Case {
    uint32_t format;
    const char* fault;
  };
  for (const Case c :
       {Case{QorDataStructs::IfJolvBase, "/source to "}, Case{QorDataStructs::IfCumulativeBase, "/source to "},
        Case{QorDataStructs::IfCumulativeBase, "/source.ownbmp to "}}) {
    SCOPED_TRACE(std::to_string(c.format) + " " + c.fault);
    const DedupedFileHandle target = Create("target", a_, c.format);
    const auto kept = WriteBlock(target, c.format, 10 * c.format + 1, 0);
    service_->CloseDedupedFile(target, SessionOf(a_));
    service_->SetMetadataValue("k", "target's", TreeEntry("target"), SessionOf(a_));
    service_->CloseDedupedFile(Create("source", a_, c.format), SessionOf(a_));
    service_->SetMetadataValue("k", "source's", TreeEntry("source"), SessionOf(a_));
    harness_.Files().InjectFault({QorTest::FileFault::Rename, c.fault, 0, 1});
    EXPECT_NE(DedupedFilesCode([&] { service_->Rename(TreeEntry("source"), TreeEntry("target"), SessionOf(a_)); }), 0u);
    harness_.Files().ClearFaults();
    service_->ForceDeletion();
    EXPECT_EQ(Names("\\"), (std::vector<std::string>{"source:1", "target:1"}));
    EXPECT_EQ(InDeletionFolder(), 0u);
    const auto valueOf = [&](const std::string& file) {
      std::string value;
      const uint64_t code =
          DedupedFilesCode([&] { value = service_->GetMetadataValue("k", TreeEntry(file), SessionOf(a_)); });
      return code == 0 ? value : "error " + std::to_string(code);
    };
    EXPECT_EQ(valueOf("target"), "target's");
    EXPECT_EQ(valueOf("source"), "source's");
    EXPECT_NO_THROW({
      const DedupedFileInfo reopened = service_->OpenDedupedFile("target", a_, 2);
      service_->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, SessionOf(a_));
    });
    service_->ForceDeletion();
    EXPECT_TRUE(Exists("target"));
    for (const QorRecordId& id : kept) EXPECT_EQ(harness_.Store().References(id), 1);

    // The retry replaces it.
    EXPECT_EQ(DedupedFilesCode([&] { service_->Rename(TreeEntry("source"), TreeEntry("target"), SessionOf(a_)); }), 0u);
    service_->ForceDeletion();
    EXPECT_EQ(Names("\\"), std::vector<std::string>{"target:1"});
    EXPECT_EQ(valueOf("target"), "source's");
    for (const QorRecordId& id : kept) EXPECT_EQ(harness_.Store().References(id), 0);
    EXPECT_EQ(DeleteFiles(a_, {"target"}), std::vector<uint64_t>{0});
    service_->ForceDeletion();
  }
}

// When the replaced file cannot take its name back (its move back fails),
// it stays marked and is deleted as before: its records are released once,
// and the failed rename leaves the renamed file where it was.
TEST_F(DedupedFileTreeTest, AReplacedFileThatCannotMoveBackIsDeletedOnce) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    SCOPED_TRACE(format);
    const DedupedFileHandle target = Create("target", a_, format);
    const auto released = WriteBlock(target, format, 10 * format + 1, 0);
    service_->CloseDedupedFile(target, SessionOf(a_));
    service_->CloseDedupedFile(Create("source", a_, format), SessionOf(a_));
    harness_.Files().InjectFault({QorTest::FileFault::Rename, "/source to ", 0, 1});
    // The mark moves the index (and a cumulative file's three side files)
    // first; the move back of the index fails.
    harness_.Files().InjectFault(
        {QorTest::FileFault::Rename, "unlink-target", format == QorDataStructs::IfJolvBase ? 1u : 4u, 1});
    EXPECT_NE(DedupedFilesCode([&] { service_->Rename(TreeEntry("source"), TreeEntry("target"), SessionOf(a_)); }), 0u);
    harness_.Files().ClearFaults();
    service_->ForceDeletion();
    EXPECT_EQ(Names("\\"), std::vector<std::string>{"source:1"});
    EXPECT_EQ(InDeletionFolder(), 0u);
    for (const QorRecordId& id : released) EXPECT_EQ(harness_.Store().References(id), 0);
    EXPECT_EQ(DeleteFiles(a_, {"source"}), std::vector<uint64_t>{0});
    service_->ForceDeletion();
  }
}

// A deletion whose index went but whose side files did not (their removal
// failed, or the process died between the removals) leaves files that belong
// to nothing in the deletion folder, up to a 576 KiB metadata block each: the
// next start removes them, and keeps the side files of a file still there.
TEST_F(DedupedFileTreeTest, SideFilesADeletionLeftWithoutTheirIndexGoAtTheNextStart) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    SCOPED_TRACE(format);
    const std::string name = "f" + std::to_string(format);
    service_->CloseDedupedFile(Create(name, a_, format), SessionOf(a_));
    service_->SetMetadataValue("k", "v", TreeEntry(name), SessionOf(a_));
    harness_.Files().InjectFault({.operation = QorTest::FileFault::Remove, .pathPart = ".custommd"});
    EXPECT_EQ(DeleteFiles(a_, {name}), std::vector<uint64_t>{0});
    service_->ForceDeletion();
    harness_.Files().ClearFaults();
  }
  // A file marked at the stop stays with its side files for the next start.
  const DedupedFileHandle kept = Create("c", a_, QorDataStructs::IfCumulativeBase);
  service_->SetMetadataValue("k", "v", TreeEntry("c"), SessionOf(a_));
  EXPECT_EQ(DeleteFiles(a_, {"c"}), std::vector<uint64_t>{0});
  static_cast<void>(kept);
  // The folder's files whose name begins with `prefix` and ends with `suffix`.
  const auto inFolder = [&](const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(harness_.PathOf(".stortmp"))) {
      const std::string file = entry.path().filename().string();
      if (file.rfind(prefix, 0) == 0 && file.size() >= suffix.size() &&
          file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(file);
      }
    }
    return names;
  };
  EXPECT_EQ(inFolder("unlink-f", ".custommd").size(), 2u);
  harness_.StopService();
  EXPECT_EQ(inFolder("unlink-c", "").size(), 4u);

  harness_.RestartSimpleFiles();
  service_ = &harness_.Start();
  EXPECT_EQ(inFolder("unlink-f", ".custommd"), std::vector<std::string>{});
  EXPECT_TRUE(QorTest::Eventually([&] { return inFolder("unlink-c", "").empty(); }));
}

TEST_F(DedupedFileTreeTest, AStopLeavesAMarkedOpenFileForTheNextStartWithItsSideFilesUnlogged) {
  QorTest::LogCapture logs;
  const DedupedFileHandle open = Create("c", a_, QorDataStructs::IfCumulativeBase);
  service_->SetMetadataValue("k", "v", TreeEntry("c"), SessionOf(a_));
  EXPECT_EQ(DeleteFiles(a_, {"c"}), std::vector<uint64_t>{0});
  harness_.StopService();
  EXPECT_EQ(InDeletionFolder(), 4u);
  static_cast<void>(open);

  service_ = &harness_.Start();
  EXPECT_TRUE(QorTest::Eventually([&] { return InDeletionFolder() == 0; }));
  const auto texts = logs.Texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find("for deletion") != std::string::npos; }),
            0);
}

}  // namespace DedupedFileTreeTestNames

namespace DedupedFileTreeTestNames {

// A deletion gives references back only once the file's move out of its
// directory is durable: a power loss that takes the move back must not find
// the file there again with its records released.
TEST(DedupedFileDeletionPowerLossTest, AFileBackUnderItsNameAfterAPowerLossStillHoldsItsReferences) {
  DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
  QorCore::DedupedFileService& service = harness.Start();
  const CallerInfo caller = DedupedFilesCaller(1, 10);
  const WriteSession session = WriteSession::Local(caller.CallerId);
  service.CreateDirectory(TreeEntry("dir"), session);
  const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
  std::map<std::string, std::vector<QorRecordId>> stored;
  for (const uint32_t format :
       {QorDataStructs::IfJolvBase, QorDataStructs::IfJolvIncremental, QorDataStructs::IfCumulativeBase}) {
    const std::string name = "dir\\f" + std::to_string(format);
    const DedupedFileHandle file =
        service.CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
    const DedupedFilesBatch batch = MakeDedupedFilesBatch({10 * format + 1, 10 * format + 2});
    auto write = DedupedFilesWrite(session, batch, 1, file, chunks);
    write->RecordSizeBeforeProcessing = 64;
    stored[name] = service.WriteRawData(write)->RecordIds;
    ASSERT_EQ(stored[name].size(), 2u) << name;
    service.CloseDedupedFile(file, session);
  }
  ASSERT_EQ(harness.Store().TotalReferences(), 6);

  // The deletions release every record, then their removals of the files
  // fail: the power goes before the deletions end.
  harness.Files().InjectFault({.operation = QorTest::FileFault::Remove, .pathPart = ".stortmp", .times = 0});
  std::vector<QorDataStructs::DedupedFileName> slots(stored.size());
  size_t slot = 0;
  for (const auto& entry : stored) std::memcpy(slots[slot++].data(), entry.first.data(), entry.first.size());
  const auto deleted =
      service.DeleteDedupedFiles(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(slots, session));
  ASSERT_EQ(deleted->Errors, std::vector<QorDataStructs::QorErrorCodes>(stored.size(), QorDataStructs::QorNoError));
  service.ForceDeletion();
  ASSERT_TRUE(QorTest::Eventually([&] { return harness.Store().TotalReferences() == 0; }));
  harness.Files().SimulateCrash();
  harness.Files().ClearFaults();

  for (const auto& [name, ids] : stored) {
    if (!std::filesystem::exists(harness.PathOf(name))) continue;
    for (const QorRecordId& id : ids) {
      EXPECT_EQ(harness.Store().References(id), 1) << name << " is back under its name without record " << id.Record;
    }
  }
}

// A replaced file that takes its name back after a failed rename onto it
// has its mark cleared before it moves back: though the system wrote the mark
// back meanwhile, after a power loss the file is found under its name unmarked,
// and its next close keeps it with its records.
TEST(DedupedFileRenamePowerLossTest, AReplacedFileBroughtBackStaysUnmarkedAfterAPowerLoss) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    SCOPED_TRACE(format);
    DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
    QorCore::DedupedFileService* service = &harness.Start();
    const CallerInfo caller = DedupedFilesCaller(1, 10);
    const WriteSession session = WriteSession::Local(caller.CallerId);
    const DedupedFileHandle target =
        service->CreateDedupedFile("target", DedupedFileInfo::Request(format, 64, 0, 16), caller);
    const DedupedFilesBatch batch = MakeDedupedFilesBatch({1, 2});
    const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
    auto write = DedupedFilesWrite(session, batch, 1, target, chunks);
    write->RecordSizeBeforeProcessing = 64;
    const std::vector<QorRecordId> kept = service->WriteRawData(write)->RecordIds;
    ASSERT_EQ(kept.size(), 2u);
    service->CloseDedupedFile(target, session);
    service->CloseDedupedFile(service->CreateDedupedFile("source", DedupedFileInfo::Request(format, 64, 0, 16), caller),
                              session);

    // A reader holds it open through the power loss: no close makes it
    // durable after the failed rename.
    const DedupedFileInfo reader = service->OpenDedupedFile("target", caller, 2);
    static_cast<void>(reader);
    QorTest::SyncPoints points;
    points.SetCallback("DedupedFileService::RenameFileTakesMoves", [&] { harness.Files().WriteBack(".stortmp"); });
    harness.Files().InjectFault({QorTest::FileFault::Rename, "/source to ", 0, 1});
    EXPECT_NE(DedupedFilesCode([&] { service->Rename(TreeEntry("source"), TreeEntry("target"), session); }), 0u);
    harness.Files().ClearFaults();
    harness.Files().SimulateCrash();
    harness.StopService();
    harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
    service = &harness.Start();

    // The mark's byte, in the part of the header every format shares.
    const std::vector<uint8_t> header = harness.FileBytes("target");
    ASSERT_GT(header.size(), 64u);
    EXPECT_EQ(header[64], 0);
    EXPECT_NO_THROW({
      const DedupedFileInfo reopened = service->OpenDedupedFile("target", caller, 2);
      service->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session);
    });
    service->ForceDeletion();
    EXPECT_TRUE(std::filesystem::exists(harness.PathOf("target")));
    for (const QorRecordId& id : kept) EXPECT_EQ(harness.Store().References(id), 1) << id.Record;
  }
}

// A crash in the middle of a rename onto a file: the file it replaces has
// moved into the deletion folder, durably, before the renamed file moves.
// Whenever the process dies, the next start must find either the rename
// done (the old name gone, the new name the renamed file's, the replaced
// file's records released) or not done (both files as they were, with their
// records and metadata); never the replaced file deleted while the rename
// did not happen.
TEST(DedupedFileRenamePowerLossTest, ARenameOntoAFileCutShortByACrashHappensWholeOrNotAtAll) {
  struct Case {
    const char* CrashAt;
    bool Renamed;
  };
  const Case cases[] = {{"DedupedFileService::RenameFileTakesMoves", false},
                        {"DedupedFileService::RenameFileMoved", true}};
  for (const Case& c : cases) {
    // The replaced file of each format, and a child of a cumulative parent
    // (its parent names it, and must name it again once it is back).
    for (const auto& [format, child] :
         {std::pair{QorDataStructs::IfJolvBase, false}, std::pair{QorDataStructs::IfCumulativeBase, false},
          std::pair{QorDataStructs::IfCumulativeBase, true}}) {
      SCOPED_TRACE(std::string(c.CrashAt) + " " + std::to_string(format) + (child ? " child" : ""));
      DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
      QorCore::DedupedFileService* service = &harness.Start();
      const CallerInfo caller = DedupedFilesCaller(1, 10);
      const WriteSession session = WriteSession::Local(caller.CallerId);
      service->CreateDirectory(TreeEntry("d"), session);
      std::map<std::string, std::vector<QorRecordId>> stored;
      uint32_t variant = 1;
      DedupedFileHandle parent{};
      if (child) {
        const DedupedFileHandle made =
            service->CreateDedupedFile("p", DedupedFileInfo::Request(format, 64, 0, 16), caller);
        service->CloseDedupedFile(made, session);
        const DedupedFileInfo opened = service->OpenDedupedFile("p", caller, 2);
        parent = {static_cast<uint64_t>(opened.Handle), opened.Mode};
      }
      for (const std::string name : {"d\\target", "source"}) {
        const DedupedFileHandle file =
            child && name == "d\\target"
                ? service->CreateDedupedFileChild(parent, name, caller)
                : service->CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
        const DedupedFilesBatch batch = MakeDedupedFilesBatch({variant, variant + 1});
        variant += 2;
        const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
        auto write = DedupedFilesWrite(session, batch, 1, file, chunks);
        write->RecordSizeBeforeProcessing = 64;
        stored[name] = service->WriteRawData(write)->RecordIds;
        ASSERT_EQ(stored[name].size(), 2u);
        service->CloseDedupedFile(file, session);
        service->SetMetadataValue("k", name, TreeEntry(name), session);
      }
      if (child) service->CloseDedupedFile(parent, session);

      // The process dies at the step: nothing it would do after reaches
      // the disk.
      {
        QorTest::SyncPoints points;
        points.SetCallback(c.CrashAt, [&] {
          harness.Files().SimulateCrash();
          harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .times = 0});
        });
        static_cast<void>(
            DedupedFilesCode([&] { service->Rename(TreeEntry("source"), TreeEntry("d\\target"), session); }));
      }
      harness.Files().ClearFaults();
      harness.StopService();
      harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
      service = &harness.Start();
      service->ForceDeletion();

      EXPECT_EQ(std::filesystem::exists(harness.PathOf("source")), !c.Renamed);
      EXPECT_TRUE(std::filesystem::exists(harness.PathOf("d\\target")));
      for (const QorRecordId& id : stored["source"]) EXPECT_EQ(harness.Store().References(id), 1) << id.Record;
      for (const QorRecordId& id : stored["d\\target"]) {
        EXPECT_EQ(harness.Store().References(id), c.Renamed ? 0 : 1) << id.Record;
      }
      std::string value;
      EXPECT_EQ(DedupedFilesCode([&] { value = service->GetMetadataValue("k", TreeEntry("d\\target"), session); }), 0u);
      EXPECT_EQ(value, c.Renamed ? "source" : "d\\target");
      EXPECT_NO_THROW({
        const DedupedFileInfo reopened = service->OpenDedupedFile("d\\target", caller, 2);
        service->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session);
      });
      service->ForceDeletion();
      EXPECT_TRUE(std::filesystem::exists(harness.PathOf("d\\target")));
      // Its relatives know it by its name: it moves on.
      EXPECT_EQ(DedupedFilesCode([&] { service->Rename(TreeEntry("d\\target"), TreeEntry("d\\moved"), session); }), 0u);
      // Nothing of the rename is left in the deletion folder.
      size_t left = 0;
      if (std::filesystem::exists(harness.PathOf(".stortmp"))) {
        for (const auto& entry : std::filesystem::directory_iterator(harness.PathOf(".stortmp"))) {
          if (entry.path().filename().string().find("target") != std::string::npos) ++left;
        }
      }
      EXPECT_EQ(left, 0u);
    }
  }
}

// The start after such a crash may fail to move the replaced file back (its
// storage failing for a while): the file must then wait in the deletion
// folder, its note kept, for a start that can bring it back, never be
// deleted as if the rename had happened. Should a client take the name
// meanwhile, the file cannot come back: it is deleted then.
TEST(DedupedFileRenamePowerLossTest, AReplacedFileWhoseMoveBackFailsAtStartComesBackAtALaterStart) {
  for (const auto& [format, taken] :
       {std::pair{QorDataStructs::IfJolvBase, false}, std::pair{QorDataStructs::IfCumulativeBase, false},
        std::pair{QorDataStructs::IfJolvBase, true}}) {
    SCOPED_TRACE(std::to_string(format) + (taken ? " name taken" : ""));
    DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
    QorCore::DedupedFileService* service = &harness.Start();
    const CallerInfo caller = DedupedFilesCaller(1, 10);
    const WriteSession session = WriteSession::Local(caller.CallerId);
    service->CreateDirectory(TreeEntry("d"), session);
    std::map<std::string, std::vector<QorRecordId>> stored;
    uint32_t variant = 1;
    for (const std::string name : {"d\\target", "source"}) {
      const DedupedFileHandle file =
          service->CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
      const DedupedFilesBatch batch = MakeDedupedFilesBatch({variant, variant + 1});
      variant += 2;
      const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
      auto write = DedupedFilesWrite(session, batch, 1, file, chunks);
      write->RecordSizeBeforeProcessing = 64;
      stored[name] = service->WriteRawData(write)->RecordIds;
      ASSERT_EQ(stored[name].size(), 2u);
      service->CloseDedupedFile(file, session);
      service->SetMetadataValue("k", name, TreeEntry(name), session);
    }
    {
      QorTest::SyncPoints points;
      points.SetCallback("DedupedFileService::RenameFileTakesMoves", [&] {
        harness.Files().SimulateCrash();
        harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .times = 0});
      });
      static_cast<void>(
          DedupedFilesCode([&] { service->Rename(TreeEntry("source"), TreeEntry("d\\target"), session); }));
    }
    harness.Files().ClearFaults();
    harness.StopService();

    // Every move onto the replaced file's name fails during this start.
    harness.RestartSimpleFiles();
    harness.Files().InjectFault({.operation = QorTest::FileFault::Rename, .pathPart = "/d/target", .times = 0});
    service = &harness.Start();
    harness.Files().ClearFaults();
    service->ForceDeletion();
    EXPECT_FALSE(std::filesystem::exists(harness.PathOf("d\\target")));
    for (const QorRecordId& id : stored["d\\target"]) EXPECT_EQ(harness.Store().References(id), 1) << id.Record;
    if (taken) {
      service->CloseDedupedFile(
          service->CreateDedupedFile("d\\target", DedupedFileInfo::Request(format, 64, 0, 16), caller), session);
    }
    harness.StopService();

    harness.RestartSimpleFiles();
    service = &harness.Start();
    service->ForceDeletion();
    EXPECT_TRUE(std::filesystem::exists(harness.PathOf("source")));
    EXPECT_TRUE(std::filesystem::exists(harness.PathOf("d\\target")));
    for (const auto& [name, ids] : stored) {
      const bool gone = taken && name == "d\\target";
      for (const QorRecordId& id : ids) {
        EXPECT_EQ(harness.Store().References(id), gone ? 0 : 1) << name << " " << id.Record;
      }
      if (gone) continue;
      std::string value;
      EXPECT_EQ(DedupedFilesCode([&] { value = service->GetMetadataValue("k", TreeEntry(name), session); }), 0u)
          << name;
      EXPECT_EQ(value, name);
      EXPECT_NO_THROW({
        const DedupedFileInfo reopened = service->OpenDedupedFile(name, caller, 2);
        service->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session);
      }) << name;
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(harness.PathOf(".stortmp"))) {
      const std::string file = entry.path().filename().string();
      if (file.find("target") != std::string::npos) left.push_back(file);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// The same rename, the process dying before each of its file calls in turn
// (the call and every later one fail, then the power goes), up to the
// renamed file's own move: whatever call it died at, the next start finds
// the rename not done, both files whole with their metadata, and nothing of
// the rename left behind. A crash after the replaced file's index moved but
// before its side files followed left those under its name.
TEST(DedupedFileRenamePowerLossTest, ARenameOntoAFileDyingAtAnyFileCallHappensWholeOrNotAtAll) {
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    bool fired = true;
    for (uint64_t n = 0; fired && n < 400; ++n) {
      SCOPED_TRACE(std::to_string(format) + " dies at call " + std::to_string(n));
      DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
      QorCore::DedupedFileService* service = &harness.Start();
      const CallerInfo caller = DedupedFilesCaller(1, 10);
      const WriteSession session = WriteSession::Local(caller.CallerId);
      service->CreateDirectory(TreeEntry("d"), session);
      std::map<std::string, std::vector<QorRecordId>> stored;
      uint32_t variant = 1;
      for (const std::string name : {"d\\target", "source"}) {
        const DedupedFileHandle file =
            service->CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
        const DedupedFilesBatch batch = MakeDedupedFilesBatch({variant, variant + 1});
        variant += 2;
        const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
        auto write = DedupedFilesWrite(session, batch, 1, file, chunks);
        write->RecordSizeBeforeProcessing = 64;
        stored[name] = service->WriteRawData(write)->RecordIds;
        ASSERT_EQ(stored[name].size(), 2u);
        service->CloseDedupedFile(file, session);
        service->SetMetadataValue("k", name, TreeEntry(name), session);
      }

      const uint64_t before = harness.Files().CallCount(QorTest::FileFault::Any);
      harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .skip = n, .times = 0});
      const uint64_t code =
          DedupedFilesCode([&] { service->Rename(TreeEntry("source"), TreeEntry("d\\target"), session); });
      fired = harness.Files().CallCount(QorTest::FileFault::Any) - before > n;
      if (!fired) {
        EXPECT_EQ(code, 0u);
      }
      // The sweep covers the replaced file's part, up to the renamed file's
      // first move (a file's own move is index first, its side files after).
      const auto failed = harness.Files().FailedCalls();
      if (fired && !failed.empty() && failed[0].operation == QorTest::FileFault::Rename &&
          failed[0].path.find("source to ") != std::string::npos) {
        fired = false;
      }
      // Nothing the dying process would still do reaches the disk.
      harness.Files().SimulateCrash();
      harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .times = 0});
      harness.StopService();
      harness.Files().ClearFaults();
      harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
      service = &harness.Start();
      service->ForceDeletion();

      const bool renamed = !std::filesystem::exists(harness.PathOf("source"));
      EXPECT_FALSE(renamed);
      ASSERT_TRUE(std::filesystem::exists(harness.PathOf("d\\target")));
      for (const QorRecordId& id : stored["source"]) EXPECT_EQ(harness.Store().References(id), 1) << id.Record;
      for (const QorRecordId& id : stored["d\\target"]) {
        EXPECT_EQ(harness.Store().References(id), renamed ? 0 : 1) << id.Record;
      }
      for (const std::string name : {"d\\target", "source"}) {
        if (renamed && name == "source") continue;
        std::string value;
        EXPECT_EQ(DedupedFilesCode([&] { value = service->GetMetadataValue("k", TreeEntry(name), session); }), 0u)
            << name;
        EXPECT_EQ(value, renamed && name == "d\\target" ? "source" : name);
        EXPECT_NO_THROW({
          const DedupedFileInfo reopened = service->OpenDedupedFile(name, caller, 2);
          service->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session);
        }) << name;
      }
      std::vector<std::string> left;
      if (std::filesystem::exists(harness.PathOf(".stortmp"))) {
        for (const auto& entry : std::filesystem::directory_iterator(harness.PathOf(".stortmp"))) {
          const std::string file = entry.path().filename().string();
          if (file.find("target") != std::string::npos || file.find("source") != std::string::npos) {
            left.push_back(file);
          }
        }
      }
      EXPECT_EQ(left, std::vector<std::string>{});
      if (HasFailure()) return;
    }
    EXPECT_FALSE(fired);
  }
}

// Deletes one deduped file by name and answers its code.
QorDataStructs::QorErrorCodes DeleteOneDedupedFile(QorCore::DedupedFileService& service, const std::string& name,
                                                   const WriteSession& session) {
  std::vector<QorDataStructs::DedupedFileName> slots(1);
  std::memcpy(slots[0].data(), name.data(), name.size());
  return service
      .DeleteDedupedFiles(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(slots, session))
      ->Errors[0];
}

// The files anywhere under root whose names hold one of parts.
std::vector<std::string> FilesNamedWith(const std::filesystem::path& root, std::initializer_list<const char*> parts) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string file = entry.path().filename().string();
    for (const char* part : parts) {
      if (file.find(part) != std::string::npos) found.push_back(file);
    }
  }
  return found;
}

// How many assertions of the running test have failed so far: a sweep stops
// at the first call it dies at wrongly.
int FailuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// A file's own move goes index first, its side files (custom metadata; a
// cumulative file's bitmaps) after. The process dying before each file call
// of a rename, a deletion's move into the deletion folder, or a start's
// bring-back of a file a rename cut short replaced, in turn (the call and
// every later one fail, then the power goes): whatever call it died at, the
// next start leaves each file whole under exactly one name, with its records
// and its metadata, and nothing of it under another name; a later deletion
// gives every record back.
enum class SweptMove { Rename, Delete, BringBack };

void SweepMoveDyingAtEachFileCall(SweptMove move) {
  using Move = SweptMove;
  const char* const label = move == Move::Rename ? "rename" : move == Move::Delete ? "deletion" : "bring-back";
  for (const uint32_t format : {QorDataStructs::IfJolvBase, QorDataStructs::IfCumulativeBase}) {
    // Each move and format sweeps on its own: the first call it dies at
    // wrongly ends its sweep, not the others'.
    const int failedBefore = FailuresSoFar();
    bool fired = true;
    for (uint64_t n = 0; fired && n < 600; ++n) {
      SCOPED_TRACE(std::string(label) + " " + std::to_string(format) + " dies at call " + std::to_string(n));
      DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
      QorCore::DedupedFileService* service = &harness.Start();
      const CallerInfo caller = DedupedFilesCaller(1, 10);
      const CallerInfo reader = DedupedFilesCaller(2, 20);
      const WriteSession session = WriteSession::Local(caller.CallerId);
      service->CreateDirectory(TreeEntry("d"), session);
      // Each file by the names it may end under; its metadata value is
      // its first name.
      std::vector<std::pair<std::vector<std::string>, std::vector<QorRecordId>>> files;
      uint32_t variant = 1;
      for (const std::string name : {"d\\alpha", "source"}) {
        if (name == "source" && move != Move::BringBack) continue;
        const DedupedFileHandle file =
            service->CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
        const DedupedFilesBatch batch = MakeDedupedFilesBatch({variant, variant + 1});
        variant += 2;
        const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
        auto write = DedupedFilesWrite(session, batch, 1, file, chunks);
        write->RecordSizeBeforeProcessing = 64;
        const std::vector<QorRecordId> ids = service->WriteRawData(write)->RecordIds;
        ASSERT_EQ(ids.size(), 2u);
        service->CloseDedupedFile(file, session);
        service->SetMetadataValue("k", name, TreeEntry(name), session);
        files.push_back({{name}, ids});
      }
      if (move == Move::Rename) files[0].first.push_back("d\\beta");

      const auto dieAndRestart = [&] {
        harness.Files().SimulateCrash();
        harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .times = 0});
        harness.StopService();
        harness.Files().ClearFaults();
        harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
        service = &harness.Start();
      };
      if (move == Move::BringBack) {
        // A rename onto the file dies once the file is in the deletion
        // folder: the next start brings it back, and dies at call n.
        {
          QorTest::SyncPoints points;
          points.SetCallback("DedupedFileService::RenameFileTakesMoves", [&] {
            harness.Files().SimulateCrash();
            harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .times = 0});
          });
          static_cast<void>(
              DedupedFilesCode([&] { service->Rename(TreeEntry("source"), TreeEntry("d\\alpha"), session); }));
        }
        harness.Files().ClearFaults();
        harness.StopService();
        harness.RestartSimpleFiles();
        const uint64_t before = harness.Files().CallCount(QorTest::FileFault::Any);
        harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .skip = n, .times = 0});
        try {
          service = &harness.Start();
        } catch (...) {
        }
        fired = harness.Files().CallCount(QorTest::FileFault::Any) - before > n;
      } else {
        // A reader's hold keeps a marked file from its deletion until the
        // power goes.
        const DedupedFileInfo held = service->OpenDedupedFile("d\\alpha", reader, 2);
        static_cast<void>(held);
        const uint64_t before = harness.Files().CallCount(QorTest::FileFault::Any);
        harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .skip = n, .times = 0});
        const uint64_t code = DedupedFilesCode([&] {
          if (move == Move::Rename) {
            service->Rename(TreeEntry("d\\alpha"), TreeEntry("d\\beta"), session);
          } else {
            if (DeleteOneDedupedFile(*service, "d\\alpha", session) != QorDataStructs::QorNoError) {
              throw QorMisc::InvalidOperationException("failed");
            }
          }
        });
        fired = harness.Files().CallCount(QorTest::FileFault::Any) - before > n;
        if (!fired) {
          EXPECT_EQ(code, 0u);
        }
      }
      dieAndRestart();
      service->ForceDeletion();

      std::vector<std::string> live;
      for (const auto& [names, ids] : files) {
        std::vector<std::string> present;
        for (const std::string& name : names) {
          if (std::filesystem::exists(harness.PathOf(name))) present.push_back(name);
        }
        // Only a deletion may take the file away.
        EXPECT_EQ(present.size(), move == Move::Delete && present.empty() ? 0u : 1u) << names[0];
        if (present.size() > 1) continue;
        for (const QorRecordId& id : ids) {
          EXPECT_EQ(harness.Store().References(id), present.empty() ? 0 : 1) << names[0] << " " << id.Record;
        }
        if (present.empty()) continue;
        const std::string& name = present[0];
        live.push_back(name);
        std::string value;
        EXPECT_EQ(DedupedFilesCode([&] { value = service->GetMetadataValue("k", TreeEntry(name), session); }), 0u)
            << name;
        EXPECT_EQ(value, names[0]) << name;
        EXPECT_EQ(DedupedFilesCode([&] {
                    const DedupedFileInfo reopened = service->OpenDedupedFile(name, caller, 2);
                    service->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session);
                  }),
                  0u)
            << name;
      }
      // Deleted, every file gives its records back and leaves nothing.
      for (const std::string& name : live) {
        EXPECT_EQ(DeleteOneDedupedFile(*service, name, session), QorDataStructs::QorNoError) << name;
      }
      service->ForceDeletion();
      for (const auto& [names, ids] : files) {
        for (const QorRecordId& id : ids) EXPECT_EQ(harness.Store().References(id), 0) << names[0] << " " << id.Record;
      }
      EXPECT_EQ(FilesNamedWith(harness.Root(), {"alpha", "beta", "source", ".moving"}), std::vector<std::string>{});
      if (FailuresSoFar() != failedBefore) break;
    }
    if (FailuresSoFar() == failedBefore) {
      EXPECT_FALSE(fired);
    }
  }
}

TEST(DedupedFileMovePowerLossTest, ARenamedFileDyingAtAnyFileCallStaysWholeUnderOneName) {
  SweepMoveDyingAtEachFileCall(SweptMove::Rename);
}

TEST(DedupedFileMovePowerLossTest, ADeletedFileDyingAtAnyFileCallStaysWholeOrGoesWhole) {
  SweepMoveDyingAtEachFileCall(SweptMove::Delete);
}

TEST(DedupedFileMovePowerLossTest, AFileBroughtBackDyingAtAnyFileCallStaysWholeUnderOneName) {
  SweepMoveDyingAtEachFileCall(SweptMove::BringBack);
}

// A cumulative file with a parent or a child moves its four files, then
// rewrites its relatives' links to its new name. The process dying before
// each file call of a child's rename, a parent's rename or a child's
// deletion, in turn (the call and every later one fail, then the power
// goes): after the next start each file opens under exactly one name, and
// deleting the child, then the parent, gives every record back and leaves
// nothing behind.
TEST(DedupedFileMovePowerLossTest, AFamilyMovedDyingAtAnyFileCallStaysLinked) {
  enum class Move { RenameChild, RenameParent, DeleteChild };
  for (const Move move : {Move::RenameChild, Move::RenameParent, Move::DeleteChild}) {
    const char* const label = move == Move::RenameChild    ? "child renamed"
                              : move == Move::RenameParent ? "parent renamed"
                                                           : "child deleted";
    const int failedBefore = FailuresSoFar();
    bool fired = true;
    for (uint64_t n = 0; fired && n < 400; ++n) {
      SCOPED_TRACE(std::string(label) + " dies at call " + std::to_string(n));
      DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
      QorCore::DedupedFileService* service = &harness.Start();
      const CallerInfo caller = DedupedFilesCaller(1, 10);
      const CallerInfo reader = DedupedFilesCaller(2, 20);
      const WriteSession session = WriteSession::Local(caller.CallerId);
      const auto request = DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, 64, 0, 16);
      service->CloseDedupedFile(service->CreateDedupedFile("kin", request, caller), session);
      const DedupedFileInfo opened = service->OpenDedupedFile("kin", caller, 2);
      const DedupedFileHandle parent{static_cast<uint64_t>(opened.Handle), opened.Mode};
      const DedupedFileHandle child = service->CreateDedupedFileChild(parent, "kid", caller);
      const DedupedFilesBatch batch = MakeDedupedFilesBatch({1, 2});
      const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
      auto write = DedupedFilesWrite(session, batch, 1, child, chunks);
      write->RecordSizeBeforeProcessing = 64;
      const std::vector<QorRecordId> ids = service->WriteRawData(write)->RecordIds;
      ASSERT_EQ(ids.size(), 2u);
      service->CloseDedupedFile(child, session);
      service->CloseDedupedFile(parent, session);
      // A reader's hold keeps the deleted child from its deletion until the
      // power goes.
      if (move == Move::DeleteChild) static_cast<void>(service->OpenDedupedFile("kid", reader, 2));

      const uint64_t before = harness.Files().CallCount(QorTest::FileFault::Any);
      harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .skip = n, .times = 0});
      const uint64_t code = DedupedFilesCode([&] {
        if (move == Move::DeleteChild) {
          if (DeleteOneDedupedFile(*service, "kid", session) != QorDataStructs::QorNoError) {
            throw QorMisc::InvalidOperationException("failed");
          }
        } else {
          const std::string name = move == Move::RenameChild ? "kid" : "kin";
          service->Rename(TreeEntry(name), TreeEntry(name + "2"), session);
        }
      });
      fired = harness.Files().CallCount(QorTest::FileFault::Any) - before > n;
      if (!fired) {
        EXPECT_EQ(code, 0u);
      }
      harness.Files().SimulateCrash();
      harness.Files().InjectFault({.operation = QorTest::FileFault::Any, .times = 0});
      harness.StopService();
      harness.Files().ClearFaults();
      harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
      service = &harness.Start();
      service->ForceDeletion();

      std::vector<std::string> live;
      for (const std::vector<std::string>& names : {std::vector<std::string>{"kid", "kid2"}, {"kin", "kin2"}}) {
        std::vector<std::string> present;
        for (const std::string& name : names) {
          if (std::filesystem::exists(harness.PathOf(name))) present.push_back(name);
        }
        // Only the deletion may take the child away.
        const bool gone = move == Move::DeleteChild && names[0] == "kid" && present.empty();
        EXPECT_EQ(present.size(), gone ? 0u : 1u) << names[0];
        if (present.size() == 1) live.push_back(present[0]);
      }
      // The child first: a parent goes only without children.
      for (const std::string& name : live) {
        EXPECT_EQ(DeleteOneDedupedFile(*service, name, session), QorDataStructs::QorNoError) << name;
        service->ForceDeletion();
      }
      for (const QorRecordId& id : ids) EXPECT_EQ(harness.Store().References(id), 0) << id.Record;
      EXPECT_EQ(FilesNamedWith(harness.Root(), {"kin", "kid", ".moving"}), std::vector<std::string>{});
      if (FailuresSoFar() != failedBefore) break;
    }
    if (FailuresSoFar() == failedBefore) {
      EXPECT_FALSE(fired);
    }
  }
}

// A move's note whose removal failed while the server ran stays until the
// next start, and the names it holds may be used again meanwhile: here a
// rename "a" to "b" completed but left its note, and a file made again under
// "a" was being renamed to "c" when the process died, its index moved, its
// bitmaps and metadata still under "a". The start must give those to "c",
// not to "b" whose index the old note finds: each file opens whole under its
// name with its own metadata, and its deletion gives exactly its records back.
TEST(DedupedFileMovePowerLossTest, ANoteLeftByAnEarlierMoveTakesNoSideFileOfALaterOne) {
  DedupedFilesHarness harness;
  QorCore::DedupedFileService* service = &harness.Start();
  const CallerInfo caller = DedupedFilesCaller(1, 10);
  const WriteSession session = WriteSession::Local(caller.CallerId);
  std::map<std::string, std::vector<QorRecordId>> records;
  uint32_t variant = 1;
  for (const char* file : {"b", "c"}) {
    const DedupedFileHandle handle =
        service->CreateDedupedFile("a", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, 64, 0, 16), caller);
    const DedupedFilesBatch batch = MakeDedupedFilesBatch({variant, variant + 1});
    variant += 2;
    const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
    auto write = DedupedFilesWrite(session, batch, 1, handle, chunks);
    write->RecordSizeBeforeProcessing = 64;
    records[file] = service->WriteRawData(write)->RecordIds;
    ASSERT_EQ(records[file].size(), 2u);
    service->CloseDedupedFile(handle, session);
    service->SetMetadataValue("k", file, TreeEntry("a"), session);
    if (std::string(file) == "b") service->Rename(TreeEntry("a"), TreeEntry("b"), session);
  }
  harness.StopService();
  // The second move, cut short after its index moved; both notes lie in
  // the deletion folder, the earlier one written first.
  QorMisc::Filesystem::FileFactory files;
  static_cast<void>(QorCore::DedupedFileIo::MoveNote::Write(files, harness.Root(), "a", "b"));
  static_cast<void>(QorCore::DedupedFileIo::MoveNote::Write(files, harness.Root(), "a", "c"));
  std::filesystem::rename(harness.PathOf("a"), harness.PathOf("c"));
  harness.RestartSimpleFiles();
  service = &harness.Start();

  for (const char* file : {"b", "c"}) {
    SCOPED_TRACE(file);
    std::string value;
    EXPECT_EQ(DedupedFilesCode([&] { value = service->GetMetadataValue("k", TreeEntry(file), session); }), 0u);
    EXPECT_EQ(value, file);
    EXPECT_EQ(DeleteOneDedupedFile(*service, file, session), QorDataStructs::QorNoError);
    service->ForceDeletion();
    for (const auto& [owner, ids] : records) {
      const int expected = owner == "b" || std::string(file) == "c" ? 0 : 1;
      for (const QorRecordId& id : ids) EXPECT_EQ(harness.Store().References(id), expected) << owner;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(harness.PathOf("a.bmp")));
  EXPECT_FALSE(std::filesystem::exists(harness.PathOf("a.custommd")));
}

// Custom metadata set on an entry no open file holds is answered once it is
// on storage: a power loss right after must not take it back, whether the
// entry's metadata file was made by the call (its name lasts only once its
// folder is synced) or already there.
TEST(DedupedFileMetadataPowerLossTest, CustomMetadataSetOnAClosedEntryOutlastsAPowerLoss) {
  DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
  QorCore::DedupedFileService* service = &harness.Start();
  const CallerInfo caller = DedupedFilesCaller(1, 10);
  const WriteSession session = WriteSession::Local(caller.CallerId);
  service->CreateDirectory(TreeEntry("d"), session);
  service->CloseDedupedFile(
      service->CreateDedupedFile("d\\f", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 16), caller),
      session);
  service->CloseDedupedFile(
      service->CreateDedupedFile("d\\c", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, 64, 0, 16), caller),
      session);
  const DedupedFileSystemEntry directory = DedupedFileSystemEntry::Named("d", QorDataStructs::DfsetDirectory);
  const std::vector<std::pair<DedupedFileSystemEntry, std::string>> entries = {
      {TreeEntry("d\\f"), "file"}, {TreeEntry("d\\c"), "cumulative file"}, {directory, "directory"}};
  for (const auto& [entry, value] : entries) service->SetMetadataValue("k", value, entry, session);
  harness.Files().SimulateCrash();
  harness.StopService();
  harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
  service = &harness.Start();
  for (const auto& [entry, value] : entries) {
    std::string read;
    EXPECT_EQ(DedupedFilesCode([&] { read = service->GetMetadataValue("k", entry, session); }), 0u) << value;
    EXPECT_EQ(read, value);
  }
}

// A deletion answered success whose header mark never reached the disk
// (the write failed after the durable move): the move is what a start goes
// by. After a power loss, whether the deletion had not begun (the file was
// still held) or had released the records but not yet removed the files,
// the next start deletes every file the folder holds, releasing each record
// once, and a deleted parent's child keeps what it sees of it.
TEST(DedupedFileDeletionPowerLossTest, ADeletionAnsweredWithoutItsMarkOnDiskIsFinishedOnceByTheNextStart) {
  for (const bool heldAtThePowerLoss : {true, false}) {
    SCOPED_TRACE(heldAtThePowerLoss ? "held at the power loss" : "released at the power loss");
    DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
    QorCore::DedupedFileService& service = harness.Start();
    const CallerInfo caller = DedupedFilesCaller(1, 10);
    const WriteSession session = WriteSession::Local(caller.CallerId);
    auto write = [&](const DedupedFileHandle& file, uint32_t variant, uint64_t position) {
      const DedupedFilesBatch batch = MakeDedupedFilesBatch({variant});
      const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{position, 1, position * 64, 64}};
      auto item = DedupedFilesWrite(session, batch, 1, file, chunks);
      item->RecordSizeBeforeProcessing = 64;
      const auto ids = service.WriteRawData(item)->RecordIds;
      EXPECT_EQ(ids.size(), 1u);
      return ids.at(0);
    };
    // A format-1 file; a cumulative parent whose child sees its first
    // block and overwrites its second.
    const DedupedFileHandle j =
        service.CreateDedupedFile("j", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 16), caller);
    const QorRecordId j0 = write(j, 1, 0);
    const QorRecordId j1 = write(j, 2, 1);
    const DedupedFileHandle p =
        service.CreateDedupedFile("p", DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, 64, 0, 16), caller);
    const QorRecordId p0 = write(p, 3, 0);
    const QorRecordId p1 = write(p, 4, 1);
    service.CloseDedupedFile(p, session);
    const DedupedFileInfo opened = service.OpenDedupedFile("p", caller, 2);
    const DedupedFileHandle parent{static_cast<uint64_t>(opened.Handle), opened.Mode};
    const DedupedFileHandle c = service.CreateDedupedFileChild(parent, "c", caller);
    const QorRecordId c1 = write(c, 5, 1);
    service.CloseDedupedFile(c, session);
    if (!heldAtThePowerLoss) {
      service.CloseDedupedFile(j, session);
      service.CloseDedupedFile(parent, session);
      // The deletions release, then fail to remove the files.
      harness.Files().InjectFault({.operation = QorTest::FileFault::Remove, .pathPart = ".stortmp", .times = 0});
    } else {
      service.FlushDedupedFile(j, session);
    }
    harness.Files().InjectFault({QorTest::FileFault::Write, "unlink-j-", 0, 1});
    harness.Files().InjectFault({QorTest::FileFault::Write, "unlink-p-", 0, 1});
    std::vector<QorDataStructs::DedupedFileName> slots(2);
    slots[0][0] = 'j';
    slots[1][0] = 'p';
    const auto deleted = service.DeleteDedupedFiles(
        std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(slots, session));
    EXPECT_EQ(deleted->Errors, std::vector<QorDataStructs::QorErrorCodes>(2, QorDataStructs::QorNoError));
    // Neither mark is on the disk.
    size_t indexes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(harness.PathOf(".stortmp"))) {
      if (entry.path().has_extension()) continue;
      ++indexes;
      EXPECT_EQ(QorTest::ReadWholeFile(entry.path()).at(64), '\0') << entry.path();
    }
    EXPECT_EQ(indexes, 2u);
    const std::map<uint64_t, int64_t> expected = {
        {j0.Record, 0}, {j1.Record, 0}, {p0.Record, 1}, {p1.Record, 0}, {c1.Record, 1}};
    if (!heldAtThePowerLoss) {
      service.ForceDeletion();
      EXPECT_EQ(harness.Store().AllReferences(), expected);
    } else {
      EXPECT_EQ(harness.Store().TotalReferences(), 5);
    }
    harness.Files().SimulateCrash();
    harness.Files().ClearFaults();
    harness.StopService();
    harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
    QorCore::DedupedFileService& restarted = harness.Start();
    EXPECT_TRUE(QorTest::Eventually([&] {
      return !std::filesystem::exists(harness.PathOf(".stortmp")) ||
             std::filesystem::is_empty(harness.PathOf(".stortmp"));
    }));
    EXPECT_TRUE(QorTest::Eventually([&] { return restarted.OpenFileCount() == 0; }));
    EXPECT_EQ(harness.Store().AllReferences(), expected);
    EXPECT_FALSE(std::filesystem::exists(harness.PathOf("j")));
    EXPECT_FALSE(std::filesystem::exists(harness.PathOf("p")));
    // The child is a base of its own.
    const DedupedFileInfo child = restarted.OpenDedupedFile("c", caller, 2);
    EXPECT_EQ(child.IndexFileFormat, QorDataStructs::IfCumulativeBase);
    restarted.CloseDedupedFile({static_cast<uint64_t>(child.Handle), 2}, session);
  }
}

}  // namespace DedupedFileTreeTestNames

namespace DedupedFileTreeTestNames {

// Local files whose renames and existence checks a test can watch, on the
// thread that makes them.
class WatchedFiles final : public QorMisc::Filesystem::IFileFactory {
 public:
  using WriteSessionId = QorMisc::Filesystem::WriteSessionId;

  using RenameHook = std::function<void(const std::string& source, const std::string& target)>;
  using ExistsHook = std::function<void(const std::string& path)>;
  using RemoveAllHook = std::function<void(const std::string& path)>;

  // Empty hooks watch nothing.
  void Watch(RenameHook onRename, ExistsHook onFileExists) {
    std::lock_guard lock(mutex_);
    onRename_ = std::move(onRename);
    onFileExists_ = std::move(onFileExists);
  }
  void WatchRemoveAll(RemoveAllHook onRemoveAll) {
    std::lock_guard lock(mutex_);
    onRemoveAll_ = std::move(onRemoveAll);
  }

  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateWithParents(const std::string& path, uint64_t expectedSize,
                                                                      bool& created,
                                                                      const WriteSessionId& session) override {
    return inner_.OpenOrCreateWithParents(path, expectedSize, created, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(const std::string& path,
                                                               QorMisc::Filesystem::OpenMode openMode,
                                                               QorMisc::Filesystem::CreateMode createMode,
                                                               const WriteSessionId& session) override {
    return inner_.OpenOrCreateFile(path, openMode, createMode, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFileMmf> OpenOrCreateMemoryMappedFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const WriteSessionId& session) override {
    return inner_.OpenOrCreateMemoryMappedFile(path, openMode, createMode, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenSharedForReading(const std::string& path,
                                                                   const WriteSessionId& session) override {
    return inner_.OpenSharedForReading(path, session);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateSimple(const std::string& path, uint64_t expectedSize,
                                                                 bool& created,
                                                                 const WriteSessionId& session) override {
    return inner_.OpenOrCreateSimple(path, expectedSize, created, session);
  }
  void RemoveFile(const std::string& path, const WriteSessionId& session) override { inner_.RemoveFile(path, session); }
  uint64_t GetFileSize(const std::string& path, const WriteSessionId& session) override {
    return inner_.GetFileSize(path, session);
  }
  void MakeSurePathExist(const std::string& path, const WriteSessionId& session) override {
    inner_.MakeSurePathExist(path, session);
  }
  void RemoveAll(const std::string& path, const WriteSessionId& session) override {
    if (const RemoveAllHook hook = RemoveAllWatcher()) hook(path);
    inner_.RemoveAll(path, session);
  }
  bool IsDirectoryEmpty(const std::string& path, const WriteSessionId& session) override {
    return inner_.IsDirectoryEmpty(path, session);
  }
  bool FileExists(const std::string& path, const WriteSessionId& session) override {
    if (const ExistsHook hook = Hooks().second) hook(path);
    return inner_.FileExists(path, session);
  }
  bool DirectoryExists(const std::string& path, const WriteSessionId& session) override {
    return inner_.DirectoryExists(path, session);
  }
  void Rename(const std::string& sourcePath, const std::string& targetPath, const WriteSessionId& session) override {
    if (const RenameHook hook = Hooks().first) hook(sourcePath, targetPath);
    inner_.Rename(sourcePath, targetPath, session);
  }
  void SyncDirectory(const std::string& directory, const WriteSessionId& session) override {
    inner_.SyncDirectory(directory, session);
  }
  void ForEachFile(const std::string& directory, const std::string& excludedExtension,
                   std::function<void(const std::string&)> callback, const WriteSessionId& session, bool includeFiles,
                   bool includeDirectories, bool recursive) override {
    inner_.ForEachFile(directory, excludedExtension, std::move(callback), session, includeFiles, includeDirectories,
                       recursive);
  }
  void ForEachFileOrUnknown(const std::string& directory, const std::function<void(const std::string&)>& callback,
                            const std::function<void(const std::string&, const std::exception&)>& unknown,
                            const WriteSessionId& session) override {
    inner_.ForEachFileOrUnknown(directory, callback, unknown, session);
  }
  std::time_t GetLastWriteTime(const std::string& path) override { return inner_.GetLastWriteTime(path); }
  void WaitForPendingOperations() override { inner_.WaitForPendingOperations(); }

 private:
  std::pair<RenameHook, ExistsHook> Hooks() {
    std::lock_guard lock(mutex_);
    return {onRename_, onFileExists_};
  }
  RemoveAllHook RemoveAllWatcher() {
    std::lock_guard lock(mutex_);
    return onRemoveAll_;
  }

  QorMisc::Filesystem::FileFactory inner_;
  std::mutex mutex_;
  RenameHook onRename_;
  ExistsHook onFileExists_;
  RemoveAllHook onRemoveAll_;
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A rename of a file that a deletion marks meanwhile: whichever comes first,
// the file is either renamed or deleted, never taken back out of the
// deletion folder (still marked, and no longer queued).
TEST(DedupedFileMoveRaceTest, ARenameThatLooksUpAFileBeforeItsDeletionMovesItLeavesItDeleted) {
  DedupedFilesHarness harness;
  auto files = std::make_shared<WatchedFiles>();
  harness.RestartSimpleFilesOver(files);
  QorCore::DedupedFileService& service = harness.Start();
  const CallerInfo caller = DedupedFilesCaller(1, 10);
  const WriteSession session = WriteSession::Local(caller.CallerId);
  const DedupedFileHandle file =
      service.CreateDedupedFile("a", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 16), caller);
  const auto ids =
      service.WriteRawData(DedupedFilesWrite(session, MakeDedupedFilesBatch({1, 2}), 1, file, DedupedFilesRun(0, 2)))
          ->RecordIds;
  service.CloseDedupedFile(file, session);

  // The deletion, while it moves the file away, lets the rename find it
  // under its name first.
  std::mutex mutex;
  std::condition_variable changed;
  bool renameLookedUp = false;
  bool renameStarted = false;
  std::thread renaming;
  std::exception_ptr renameFailure;
  const auto lookedUp = [&](const std::string& path) {
    if (!EndsWith(path, "/b")) return;
    std::lock_guard lock(mutex);
    renameLookedUp = true;
    changed.notify_all();
  };
  const auto moving = [&](const std::string& source, const std::string& target) {
    if (!EndsWith(source, "/a") || target.find("/.stortmp/") == std::string::npos) return;
    {
      std::lock_guard lock(mutex);
      if (std::exchange(renameStarted, true)) return;
    }
    renaming = std::thread([&] {
      try {
        service.Rename(TreeEntry("a"), TreeEntry("b"), session);
      } catch (...) {
        renameFailure = std::current_exception();
      }
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return renameLookedUp; }));
    }
    // Returns once the rename has taken its hold of the file and let the
    // service go.
    static_cast<void>(service.OpenFileCount());
  };
  files->Watch(moving, lookedUp);
  std::vector<QorDataStructs::DedupedFileName> names(1);
  names[0][0] = 'a';
  const auto deleted = service.DeleteDedupedFiles(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(names, session));
  ASSERT_TRUE(renaming.joinable());
  renaming.join();
  files->Watch(nullptr, nullptr);
  EXPECT_EQ(deleted->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  EXPECT_EQ(renameFailure, nullptr);

  service.ForceDeletion();
  EXPECT_FALSE(std::filesystem::exists(harness.PathOf("b")));
  EXPECT_FALSE(std::filesystem::exists(harness.PathOf("a")));
  EXPECT_TRUE(QorTest::Eventually([&] { return service.OpenFileCount() == 0; }));
  for (const QorRecordId& id : ids) EXPECT_EQ(harness.Store().References(id), 0) << id.Record;
}

// A rename into a directory that a deletion has found empty but not yet
// removed: the rename waits for the deletion, then either fails with the file
// still under its old name or lands in a directory made anew. Either way the
// file keeps exactly one name and its references.
TEST(DedupedFileMoveRaceTest, ARenameIntoADirectoryBeingDeletedNeitherLosesTheFileNorItsReferences) {
  DedupedFilesHarness harness;
  auto files = std::make_shared<WatchedFiles>();
  harness.RestartSimpleFilesOver(files);
  QorCore::DedupedFileService& service = harness.Start();
  const CallerInfo caller = DedupedFilesCaller(1, 10);
  const WriteSession session = WriteSession::Local(caller.CallerId);
  service.CreateDirectory(TreeEntry("d"), session);
  const DedupedFileHandle file =
      service.CreateDedupedFile("a", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 16), caller);
  const auto ids =
      service.WriteRawData(DedupedFilesWrite(session, MakeDedupedFilesBatch({1, 2}), 1, file, DedupedFilesRun(0, 2)))
          ->RecordIds;
  service.CloseDedupedFile(file, session);

  // The rename has looked the file up and let the service go.
  QorTest::SyncPoints points;
  points.Hold("DedupedFileService::RenameFileTakesMoves");
  points.Arm("DedupedFileService::RenameFileWaitsForMoves");
  points.Arm("DedupedFileService::RenameFileMoved");
  std::exception_ptr renameFailure;
  std::thread renaming([&] {
    try {
      service.Rename(TreeEntry("a"), TreeEntry("d\\a"), session);
    } catch (...) {
      renameFailure = std::current_exception();
    }
  });
  ASSERT_TRUE(points.WaitUntilReached("DedupedFileService::RenameFileTakesMoves"));

  // The deletion has found the directory empty: the rename goes on, and the
  // removal waits until the rename has moved the file (it returns only once
  // the service is free again) or waits for the deletion itself.
  bool removalWatched = false;
  files->WatchRemoveAll([&](const std::string& path) {
    if (!EndsWith(path, "/d") || std::exchange(removalWatched, true)) return;
    points.Release("DedupedFileService::RenameFileTakesMoves");
    EXPECT_TRUE(QorTest::Eventually([&] {
      return points.Hits("DedupedFileService::RenameFileMoved") != 0 ||
             points.Hits("DedupedFileService::RenameFileWaitsForMoves") != 0;
    }));
  });
  service.DeleteDirectory(TreeEntry("d"), session);
  renaming.join();
  files->WatchRemoveAll(nullptr);
  EXPECT_TRUE(removalWatched);

  const bool renamed = renameFailure == nullptr;
  EXPECT_EQ(std::filesystem::exists(harness.PathOf("a")), !renamed);
  EXPECT_EQ(std::filesystem::exists(harness.PathOf("d\\a")), renamed);
  for (const QorRecordId& id : ids) EXPECT_EQ(harness.Store().References(id), 1) << id.Record;
  EXPECT_NO_THROW({
    const auto reopened = service.OpenDedupedFile(renamed ? "d\\a" : "a", caller, 2);
    service.CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session);
  });
  EXPECT_TRUE(QorTest::Eventually([&] { return service.OpenFileCount() == 0; }));
}

// A rename onto a file whose source another client deletes, or moves with
// its directory, after the rename has marked the file it would replace: the
// rename moves nothing, and the file it would have replaced keeps its name
// and its records, rather than be deleted with nothing in its place.
TEST(DedupedFileMoveRaceTest, ARenameOntoAFileWhoseSourceGoesMeanwhileKeepsTheFileItWouldHaveReplaced) {
  for (const auto& [deleting, format] :
       {std::pair{true, QorDataStructs::IfJolvBase}, std::pair{false, QorDataStructs::IfJolvBase},
        std::pair{true, QorDataStructs::IfCumulativeBase}, std::pair{false, QorDataStructs::IfCumulativeBase}}) {
    SCOPED_TRACE(std::string(deleting ? "source deleted" : "source's directory renamed") + " " +
                 std::to_string(format));
    DedupedFilesHarness harness;
    QorCore::DedupedFileService& service = harness.Start();
    const CallerInfo caller = DedupedFilesCaller(1, 10);
    const WriteSession session = WriteSession::Local(caller.CallerId);
    service.CreateDirectory(TreeEntry("d"), session);
    const DedupedFileHandle target =
        service.CreateDedupedFile("t", DedupedFileInfo::Request(format, 64, 0, 16), caller);
    const DedupedFilesBatch batch = MakeDedupedFilesBatch({1, 2});
    const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
    auto write = DedupedFilesWrite(session, batch, 1, target, chunks);
    write->RecordSizeBeforeProcessing = 64;
    const auto kept = service.WriteRawData(write)->RecordIds;
    ASSERT_EQ(kept.size(), 2u);
    service.CloseDedupedFile(target, session);
    service.SetMetadataValue("k", "t's", TreeEntry("t"), session);
    service.CloseDedupedFile(service.CreateDedupedFile("d\\s", DedupedFileInfo::Request(format, 64, 0, 16), caller),
                             session);

    // The rename has marked the target and let the service go.
    QorTest::SyncPoints points;
    points.Hold("DedupedFileService::RenameFileTakesMoves");
    std::exception_ptr renameFailure;
    std::thread renaming([&] {
      try {
        service.Rename(TreeEntry("d\\s"), TreeEntry("t"), session);
      } catch (...) {
        renameFailure = std::current_exception();
      }
    });
    ASSERT_TRUE(points.WaitUntilReached("DedupedFileService::RenameFileTakesMoves"));
    if (deleting) {
      std::vector<QorDataStructs::DedupedFileName> names(1);
      const std::string source = "d\\s";
      std::copy(source.begin(), source.end(), names[0].begin());
      const auto deleted = service.DeleteDedupedFiles(
          std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(names, session));
      EXPECT_EQ(deleted->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
    } else {
      service.Rename(TreeEntry("d"), TreeEntry("e"), session);
    }
    points.Release("DedupedFileService::RenameFileTakesMoves");
    renaming.join();
    EXPECT_EQ(renameFailure, nullptr);

    service.ForceDeletion();
    EXPECT_TRUE(std::filesystem::exists(harness.PathOf("t")));
    EXPECT_EQ(std::filesystem::exists(harness.PathOf("e\\s")), !deleting);
    for (const QorRecordId& id : kept) EXPECT_EQ(harness.Store().References(id), 1) << id.Record;
    std::string value;
    EXPECT_EQ(DedupedFilesCode([&] { value = service.GetMetadataValue("k", TreeEntry("t"), session); }), 0u);
    EXPECT_EQ(value, "t's");
    EXPECT_NO_THROW({
      const auto reopened = service.OpenDedupedFile("t", caller, 2);
      service.CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session);
    });
    service.ForceDeletion();
    EXPECT_TRUE(std::filesystem::exists(harness.PathOf("t")));
    EXPECT_TRUE(QorTest::Eventually([&] { return service.OpenFileCount() == 0; }));
  }
}

// Custom metadata asked for, or set, under a file's new name while its rename
// carries the metadata along: the request waits for the move (a read would
// otherwise make an empty metadata file where the moved one must land). The
// renamed file keeps its own, nothing is left under the old name, and a
// value set meanwhile is the file's.
TEST(DedupedFileMoveRaceTest, MetadataRequestsDuringARenameWaitForItsMetadataToMove) {
  for (const bool setting : {false, true}) {
    SCOPED_TRACE(setting ? "set" : "read");
    DedupedFilesHarness harness;
    auto files = std::make_shared<WatchedFiles>();
    harness.RestartSimpleFilesOver(files);
    QorCore::DedupedFileService& service = harness.Start();
    const CallerInfo caller = DedupedFilesCaller(1, 10);
    const WriteSession session = WriteSession::Local(caller.CallerId);
    service.CloseDedupedFile(
        service.CreateDedupedFile("a", DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 16), caller),
        session);
    service.SetMetadataValue("k", "mine", TreeEntry("a"), session);

    // The rename has moved the index and cleared the new name's metadata; it
    // looks for the old name's next.
    QorTest::SyncPoints points;
    points.Arm("DedupedFileService::MetadataWaitsForMoves");
    std::atomic<bool> requestDone{false};
    std::thread requesting;
    const auto moving = [&](const std::string& path) {
      if (!EndsWith(path, "/a.custommd") || requesting.joinable()) return;
      requesting = std::thread([&] {
        try {
          if (setting) {
            service.SetMetadataValue("other", "set", TreeEntry("b"), session);
          } else {
            static_cast<void>(service.GetMetadataValue("k", TreeEntry("b"), session));
          }
        } catch (...) {
        }
        requestDone = true;
      });
      EXPECT_TRUE(QorTest::Eventually(
          [&] { return requestDone.load() || points.Hits("DedupedFileService::MetadataWaitsForMoves") != 0; }));
    };
    files->Watch(nullptr, moving);
    service.Rename(TreeEntry("a"), TreeEntry("b"), session);
    files->Watch(nullptr, nullptr);
    ASSERT_TRUE(requesting.joinable());
    requesting.join();

    const auto valueOf = [&](const std::string& key) {
      std::string value;
      const uint64_t code = DedupedFilesCode([&] { value = service.GetMetadataValue(key, TreeEntry("b"), session); });
      return code == 0 ? value : "error " + std::to_string(code);
    };
    EXPECT_EQ(valueOf("k"), "mine");
    if (setting) {
      EXPECT_EQ(valueOf("other"), "set");
    }
    EXPECT_FALSE(std::filesystem::exists(harness.PathOf("a.custommd")));
  }
}

}  // namespace DedupedFileTreeTestNames

namespace DedupedFileTreeTestNames {

// A new file, never flushed, whose name another file's flush in its directory
// made last: a power loss leaves it shorter than its header, or (when its
// size lasted but its header's write did not) at its full size with a header
// of zeros. Its name can then be deleted and made again, and nothing is
// released for it.
enum class TornShape { ShorterThanHeader, ZeroHeader };

class DedupedFileTornCreationTest : public ::testing::TestWithParam<TornShape> {
 protected:
  DedupedFileTornCreationTest() {
    service_->CreateDirectory(TreeEntry("d"), session_);
    const DedupedFileHandle torn = Create("d\\torn");
    tornIds_ =
        service_
            ->WriteRawData(DedupedFilesWrite(session_, MakeDedupedFilesBatch({1, 2}), 1, torn, DedupedFilesRun(0, 2)))
            ->RecordIds;
    const DedupedFileHandle whole = Create("d\\whole");
    wholeIds_ =
        service_
            ->WriteRawData(DedupedFilesWrite(session_, MakeDedupedFilesBatch({3, 4}), 1, whole, DedupedFilesRun(0, 2)))
            ->RecordIds;
    service_->CloseDedupedFile(whole, session_);
    harness_.Files().SimulateCrash();
    harness_.StopService();
    harness_.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
    if (GetParam() == TornShape::ZeroHeader) {
      std::ofstream(harness_.PathOf("d\\torn"), std::ios::binary | std::ios::trunc) << std::string(kIndexBytes, '\0');
    }
    service_ = &harness_.Start();
  }
  // The torn file lies there in the shape the parameter names.
  void ExpectTorn(const std::string& name) const {
    const std::vector<uint8_t> bytes = harness_.FileBytes(name);
    if (GetParam() == TornShape::ShorterThanHeader) {
      EXPECT_LT(bytes.size(), QorCore::DedupedFileIo::DedupedFileHeader::Size);
    } else {
      EXPECT_EQ(bytes, std::vector<uint8_t>(kIndexBytes, 0));
    }
  }
  DedupedFileHandle Create(const std::string& name) {
    return service_->CreateDedupedFile(name, DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 64, 0, 16), caller_);
  }
  // Every record keeps the reference its write took.
  void ExpectEveryReferenceKept() {
    for (const auto& ids : {tornIds_, wholeIds_}) {
      for (const QorRecordId& id : ids) EXPECT_EQ(harness_.Store().References(id), 1) << id.Record;
    }
  }

  // The full size of the torn file's index: the header and 16 blocks of 8
  // bytes.
  static constexpr size_t kIndexBytes = QorCore::DedupedFileIo::DedupedFileHeader::Size + 16 * 8;

  DedupedFilesHarness harness_{QorTest::DirectoryEntries::DurableAfterSync};
  QorCore::DedupedFileService* service_ = &harness_.Start();
  const CallerInfo caller_ = DedupedFilesCaller(1, 10);
  const WriteSession session_ = WriteSession::Local(caller_.CallerId);
  std::vector<QorRecordId> tornIds_;
  std::vector<QorRecordId> wholeIds_;
};

TEST_P(DedupedFileTornCreationTest, ItsNameCanBeDeletedAndMadeAgainReleasingNothing) {
  ASSERT_TRUE(std::filesystem::exists(harness_.PathOf("d\\torn")));
  ExpectTorn("d\\torn");
  ASSERT_EQ(tornIds_.size(), 2u);
  ASSERT_EQ(wholeIds_.size(), 2u);

  std::vector<QorDataStructs::DedupedFileName> names(1);
  std::memcpy(names[0].data(), "d\\torn", 6);
  const auto deleted = service_->DeleteDedupedFiles(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(names, session_));
  EXPECT_EQ(deleted->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("d\\torn")));
  service_->ForceDeletion();
  ExpectEveryReferenceKept();

  EXPECT_NO_THROW({
    const DedupedFileHandle again = Create("d\\torn");
    service_->CloseDedupedFile(again, session_);
  });
  EXPECT_NO_THROW({
    const auto reopened = service_->OpenDedupedFile("d\\whole", caller_, 2);
    EXPECT_EQ(reopened.BlockCount, 2u);
    service_->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session_);
  });
  ExpectEveryReferenceKept();
}

// Opening the torn file, or making its name while it lies there, is refused
// with a code and leaves it as it is, releasing nothing.
TEST_P(DedupedFileTornCreationTest, OpeningOrMakingItIsRefusedAndChangesNothing) {
  for (const int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    EXPECT_NE(DedupedFilesCode([&] { service_->OpenDedupedFile("d\\torn", caller_, mode); }), 0u);
  }
  EXPECT_NE(DedupedFilesCode([&] { Create("d\\torn"); }), 0u);
  ExpectTorn("d\\torn");
  service_->ForceDeletion();
  ExpectEveryReferenceKept();
}

// The torn file does not hide its directory: the listing shows it (with no
// times, its header never reached storage) beside the whole one, and the
// directory can still be renamed, both files going along.
TEST_P(DedupedFileTornCreationTest, ItsDirectoryCanBeListedAndRenamed) {
  ExpectTorn("d\\torn");
  // Per name: type, the three times and the file id (copied out of the
  // packed entry).
  using Listed = std::tuple<int32_t, int64_t, int64_t, int64_t, uint64_t>;
  const auto list = [&](const std::string& directory) {
    uint64_t cursor = 0;
    const auto entries = service_->ListDedupedFiles(
        session_, directory, {QorDataStructs::DfsetFile, QorDataStructs::DfsetDirectory}, false, UINT64_MAX, cursor);
    std::map<std::string, Listed> byName;
    for (const auto& entry : entries) {
      byName[entry.Name] =
          Listed{int32_t{entry.EntryType}, int64_t{entry.LastAccessTime}, int64_t{entry.LastModificationTime},
                 int64_t{entry.LastMetadataChangeTime}, uint64_t{entry.FileId}};
    }
    return byName;
  };
  for (const std::string directory : {"d", "e"}) {
    SCOPED_TRACE(directory);
    std::map<std::string, Listed> entries;
    EXPECT_NO_THROW(entries = list(directory));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries["torn"], (Listed{QorDataStructs::DfsetFile, 0, 0, 0, 0}));
    EXPECT_EQ(std::get<0>(entries["whole"]), QorDataStructs::DfsetFile);
    EXPECT_NE(std::get<2>(entries["whole"]), 0);
    EXPECT_NE(std::get<4>(entries["whole"]), 0u);
    if (directory == "d") {
      EXPECT_NO_THROW(service_->Rename(TreeEntry("d"), TreeEntry("e"), session_));
    }
  }

  EXPECT_TRUE(std::filesystem::exists(harness_.PathOf("e\\torn")));
  EXPECT_FALSE(std::filesystem::exists(harness_.PathOf("d")));
  std::vector<QorDataStructs::DedupedFileName> names(1);
  std::memcpy(names[0].data(), "e\\torn", 6);
  const auto deleted = service_->DeleteDedupedFiles(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(names, session_));
  EXPECT_EQ(deleted->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  EXPECT_NO_THROW({
    const auto reopened = service_->OpenDedupedFile("e\\whole", caller_, 2);
    EXPECT_EQ(reopened.BlockCount, 2u);
    service_->CloseDedupedFile({static_cast<uint64_t>(reopened.Handle), 2}, session_);
  });
  service_->ForceDeletion();
  ExpectEveryReferenceKept();
}

INSTANTIATE_TEST_SUITE_P(Shapes, DedupedFileTornCreationTest,
                         ::testing::Values(TornShape::ShorterThanHeader, TornShape::ZeroHeader),
                         [](const ::testing::TestParamInfo<TornShape>& info) {
                           return info.param == TornShape::ShorterThanHeader ? "ShorterThanHeader" : "ZeroHeader";
                         });

// A cumulative file cut short the same way: its index is made at its full
// size, beside its side files, and keeps its header or (when the header's
// write did not last) a header of zeros. It is deleted, side files included,
// and its name can be made again.
void ExpectTornCumulativeCreationUndone(bool zeroHeader) {
  DedupedFilesHarness harness{QorTest::DirectoryEntries::DurableAfterSync};
  QorCore::DedupedFileService* service = &harness.Start();
  const CallerInfo caller = DedupedFilesCaller(1, 10);
  const WriteSession session = WriteSession::Local(caller.CallerId);
  const auto create = [&](const std::string& name, uint32_t format) {
    return service->CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
  };
  service->CreateDirectory(TreeEntry("d"), session);
  create("d\\torn", QorDataStructs::IfCumulativeBase);
  const DedupedFileHandle whole = create("d\\whole", QorDataStructs::IfJolvBase);
  const std::vector<QorRecordId> wholeIds =
      service->WriteRawData(DedupedFilesWrite(session, MakeDedupedFilesBatch({3, 4}), 1, whole, DedupedFilesRun(0, 2)))
          ->RecordIds;
  service->CloseDedupedFile(whole, session);
  harness.Files().SimulateCrash();
  harness.StopService();
  harness.RestartSimpleFilesOver(std::make_shared<QorMisc::Filesystem::FileFactory>());
  if (zeroHeader) {
    const size_t size = harness.FileBytes("d\\torn").size();
    ASSERT_GE(size, QorCore::DedupedFileIo::CumulativeDedupedFileHeader::Size);
    std::ofstream(harness.PathOf("d\\torn"), std::ios::binary | std::ios::trunc) << std::string(size, '\0');
  }
  service = &harness.Start();
  const std::vector<std::string> sides{"d\\torn.bmp", "d\\torn.ownbmp", "d\\torn.custommd"};
  for (const std::string& side : sides) ASSERT_TRUE(std::filesystem::exists(harness.PathOf(side))) << side;

  std::vector<QorDataStructs::DedupedFileName> names(1);
  std::memcpy(names[0].data(), "d\\torn", 6);
  const auto deleted = service->DeleteDedupedFiles(
      std::make_shared<QorCore::ExecutionQueueItems::DedupedFileDeleteFiles>(names, session));
  EXPECT_EQ(deleted->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  EXPECT_FALSE(std::filesystem::exists(harness.PathOf("d\\torn")));
  for (const std::string& side : sides) EXPECT_FALSE(std::filesystem::exists(harness.PathOf(side))) << side;
  EXPECT_NO_THROW({
    const DedupedFileHandle again = create("d\\torn", QorDataStructs::IfCumulativeBase);
    service->CloseDedupedFile(again, session);
  });
  service->ForceDeletion();
  for (const QorRecordId& id : wholeIds) EXPECT_EQ(harness.Store().References(id), 1) << id.Record;
}

TEST(DedupedFileTornCumulativeCreationTest, ItsNameCanBeDeletedAndMadeAgain) {
  for (const bool zeroHeader : {false, true}) {
    SCOPED_TRACE(zeroHeader ? "header of zeros" : "header kept");
    ExpectTornCumulativeCreationUndone(zeroHeader);
  }
}

}  // namespace DedupedFileTreeTestNames
