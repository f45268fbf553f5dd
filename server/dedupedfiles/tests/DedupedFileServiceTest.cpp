// The deduped file service on a real simple file service and a fake record
// store: creation and names, handles and sessions, the data queue, closes
// that flush, connection ends, shutdown and the deletion queue.

#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/IDedupeFileCumulative.h"
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"
#include "server/dedupedfiles/tests/DedupedFilesTestSupport.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/support/Eventually.h"
#include "tests/support/SyncPoints.h"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace DedupedFileServiceTestNames {

using namespace QorDedupedFilesTest;
using QorCore::DedupedFileIo::DedupedFileHeader;
using QorDataStructs::CallerInfo;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::DedupedFileInfo;
using QorRemoteCommon::WriteSession;

// Each test gets a harness and a started service of its own. The helpers below build the request
// objects, so that a test names just the file, the caller, the records and the positions. What the
// service throws passes through them to the test, which turns it into an error code with
// DedupedFilesCode.
class DedupedFileServiceTest : public ::testing::Test {
 protected:
  // The 64 in the request is the record size that Read below passes as well, so a file made here
  // can be read back by it.
  DedupedFileHandle Create(const std::string& name, const CallerInfo& caller,
                           uint32_t format = QorDataStructs::IfJolvBase) {
    return service_->CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
  }
  // The session of data calls and closes is built from the CallerId. The end of a connection is
  // reported by SessionId instead, so the two must not be mixed up.
  static WriteSession SessionOf(const CallerInfo& caller) { return WriteSession::Local(caller.CallerId); }
  // Returns the record ids the service reports for the batch. The transaction number matters when
  // a write completes an earlier match: it must then be the number the match used.
  std::vector<QorRecordId> Write(const DedupedFileHandle& file, const CallerInfo& caller,
                                 const DedupedFilesBatch& batch, const DedupedFilesChunks& chunks,
                                 uint64_t transaction = 1) {
    return service_->WriteRawData(DedupedFilesWrite(SessionOf(caller), batch, transaction, file, chunks))->RecordIds;
  }
  // Reads the positions 0 to count - 1. The bytes land in the caller's buffer, while the result
  // holds an error and the metadata for each position.
  std::shared_ptr<QorCore::ExecutionQueueItems::DedupedFileReadResult> Read(const DedupedFileHandle& file,
                                                                            const CallerInfo& caller, uint64_t count,
                                                                            std::vector<uint8_t>& buffer) {
    const DedupedFilesChunks chunks = DedupedFilesRun(0, count);
    return service_->ReadRawData(DedupedFilesRead(SessionOf(caller), 64, count, buffer, file, chunks));
  }
  // Regular files below the root.
  size_t StoredFiles() {
    // The root may not exist before a file has been made, and the directory iterator would throw
    // on a missing one.
    if (!std::filesystem::exists(harness_.Root())) return 0;
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(harness_.Root())) {
      count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
  }
  // Decodes the header from the bytes on disk, so it shows what has been written out and not what
  // an open file holds in memory. Decode is given no length, so the file must hold at least a
  // whole header.
  DedupedFileHeader DiskHeader(const std::string& name) {
    return DedupedFileHeader::Decode(harness_.FileBytes(name).data());
  }

  // Must stay declared before service_: members are initialised in this order, and service_ is set
  // by calling Start on the harness.
  DedupedFilesHarness harness_;
  QorCore::DedupedFileService* service_ = &harness_.Start();
  const CallerInfo a_ = DedupedFilesCaller(1, 10);
  const CallerInfo b_ = DedupedFilesCaller(2, 20);
  const CallerInfo c_ = DedupedFilesCaller(3, 20);
};

TEST_F(DedupedFileServiceTest, RefusedCreationsCreateNothing) {
  // The three formats are refused for different reasons, so each is paired with an error code of
  // its own.
  const std::vector<std::pair<uint32_t, uint64_t>> formats = {{0, QorDataStructs::QorAssertionFailed},
                                                              {4, QorDataStructs::QorInvalidOperation},
                                                              {7, QorDataStructs::QorInvalidParameter}};
  for (const auto& refused : formats) {
    // A plain name, not a structured binding: the creation below captures
    // it, which clang before 16 refuses for a binding.
    const uint32_t format = refused.first;
    EXPECT_EQ(DedupedFilesCode([&] { Create("file", a_, format); }), refused.second) << format;
  }
  // The names are passed as a client would send them. The lone "/" normalises to the root
  // directory, which cannot be a file.
  for (const std::string name : {"..\\x", "a/../b", "\\\\x", ".stortmp\\x", "x.bmp", "", "/"}) {
    EXPECT_EQ(DedupedFilesCode([&] { Create(name, a_); }), QorDataStructs::QorInvalidParameter) << name;
  }
  EXPECT_EQ(DedupedFilesCode([&] { Create(std::string(255, 'n'), a_); }), QorDataStructs::QorInvalidParameter);
  // The checks must come before anything is created: a refused call leaves neither a file on disk
  // nor an entry among the open files.
  EXPECT_EQ(StoredFiles(), 0u);
  EXPECT_EQ(service_->OpenFileCount(), 0u);
}

TEST_F(DedupedFileServiceTest, NameFormsOfOneFileReachOneFile) {
  const DedupedFileHandle file = Create("/dir/file/", a_);
  EXPECT_EQ(file.OpenMode, 1u);
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { Create("\\dir\\file", a_); }, &message), QorDataStructs::QorDedupedFileExists);
  EXPECT_NE(message.find("Deduped file dir\\file exists unexpectedly"), std::string::npos);
  // While the creator has the file open for writing, no second open succeeds: neither a read-only
  // one by another session nor one by the writer's own session.
  EXPECT_EQ(DedupedFilesCode([&] { service_->OpenDedupedFile("dir/file", b_, 2); }),
            QorDataStructs::QorDedupedFileOpenedForWrite);
  EXPECT_EQ(DedupedFilesCode([&] { service_->OpenDedupedFile("dir/file", a_, 1); }),
            QorDataStructs::QorDedupedFileOpenedForWrite);
  service_->CloseDedupedFile(file, SessionOf(a_));
  const DedupedFileInfo info = service_->OpenDedupedFile("dir/file", b_, 1);
  // Mode 1 was asked for, but a closed file of format 1 comes back in mode 2, read-only. Callers
  // must go by the mode returned and not by the one they requested.
  EXPECT_EQ(info.Mode, 2u);
  EXPECT_EQ(info.IndexFileFormat, 1u);
  EXPECT_EQ(StoredFiles(), 1u);
}

TEST_F(DedupedFileServiceTest, HandlesAreNeverReused) {
  const DedupedFileHandle first = Create("first", a_);
  service_->CloseDedupedFile(first, SessionOf(a_));
  const DedupedFileHandle second = Create("second", a_);
  EXPECT_NE(second.Handle, first.Handle);
  // The same file gets a new handle when it is opened again. Otherwise a caller still holding the
  // old one could act on an open it knows nothing about.
  const DedupedFileInfo reopened = service_->OpenDedupedFile("first", a_, 2);
  EXPECT_NE(static_cast<uint64_t>(reopened.Handle), first.Handle);
  // The file "first" is open again at this point, so these refusals come from the old handle and
  // not from a closed file.
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(first, SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNotOpened);
  EXPECT_EQ(DedupedFilesCode([&] { service_->FlushDedupedFile(first, SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNotOpened);
  EXPECT_EQ(DedupedFilesCode([&] { Write(first, a_, MakeDedupedFilesBatch({1}), DedupedFilesRun(0, 1)); }),
            QorDataStructs::QorDedupedFileNotOpened);
}

TEST_F(DedupedFileServiceTest, ReadOnlyOpenersShareOneHandleAndOnlyTheWriterWrites) {
  const DedupedFileHandle written = Create("file", a_);
  const DedupedFilesBatch batch = MakeDedupedFilesBatch({1, 2});
  Write(written, a_, batch, DedupedFilesRun(0, 2));
  service_->CloseDedupedFile(written, SessionOf(a_));

  const DedupedFileInfo forB = service_->OpenDedupedFile("file", b_, 2);
  const DedupedFileInfo forC = service_->OpenDedupedFile("file", c_, 2);
  // Two sessions share one handle, and the service still keeps track of which sessions opened it.
  // The refusals and closes below depend on that record.
  EXPECT_EQ(forB.Handle, forC.Handle);
  EXPECT_EQ(forB.Mode, 2u);
  EXPECT_EQ(forB.BlockCount, 2u);
  std::string message;
  // A session may hold a read-only file once. A second open by B is refused rather than counted,
  // so one close by B is enough to end its hold.
  EXPECT_EQ(DedupedFilesCode([&] { service_->OpenDedupedFile("file", b_, 2); }, &message),
            QorDataStructs::QorDedupedFileInvalidSession);
  EXPECT_NE(message.find("Deduped file file is already opened in readonly mode in scope of session " +
                         boost::uuids::to_string(QorMisc::ToBoostUuid(b_.CallerId))),
            std::string::npos);

  const DedupedFileHandle shared{static_cast<uint64_t>(forB.Handle), forB.Mode};
  // Read-only before the session: 87 even for a caller that never opened it.
  const CallerInfo stranger = DedupedFilesCaller(9, 90);
  EXPECT_EQ(DedupedFilesCode([&] { Write(shared, stranger, batch, DedupedFilesRun(0, 2)); }),
            QorDataStructs::QorDedupedFileReadOnly);
  EXPECT_EQ(DedupedFilesCode([&] {
              service_->MatchKeysIncRefs(DedupedFilesMatch(SessionOf(b_), batch, 1, shared, DedupedFilesRun(0, 2)));
            }),
            QorDataStructs::QorDedupedFileReadOnly);
  EXPECT_EQ(DedupedFilesCode([&] { service_->FlushDedupedFile(shared, SessionOf(b_)); }),
            QorDataStructs::QorDedupedFileReadOnly);
  // Anyone who knows the handle reads.
  std::vector<uint8_t> buffer;
  // The caller here never opened the file: reading asks for a valid handle and does not check the
  // session, unlike writing and closing.
  const auto read = Read(shared, stranger, 2, buffer);
  EXPECT_EQ(read->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
  // Just the first 64 bytes are compared, which is the record at position 0.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64), batch.RecordBytes(0));

  // A close does check the session, since it must take away that session's own hold and no
  // other's.
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(shared, SessionOf(stranger)); }, &message),
            QorDataStructs::QorDedupedFileNotOpened);
  EXPECT_NE(message.find("was not opened in readonly mode in scope of session"), std::string::npos);
  // B's close ends B's hold alone, and C goes on reading through the same handle. The handle
  // becomes invalid when C, the last holder, closes it.
  service_->CloseDedupedFile(shared, SessionOf(b_));
  EXPECT_EQ(Read(shared, c_, 2, buffer)->Errors, std::vector<QorErrorCodes>(2, QorDataStructs::QorNoError));
  service_->CloseDedupedFile(shared, SessionOf(c_));
  EXPECT_EQ(DedupedFilesCode([&] { Read(shared, c_, 2, buffer); }), QorDataStructs::QorDedupedFileNotOpened);
}

TEST_F(DedupedFileServiceTest, AWriterFileBelongsToItsSession) {
  const DedupedFileHandle file = Create("file", a_);
  const DedupedFilesBatch batch = MakeDedupedFilesBatch({1});
  Write(file, a_, batch, DedupedFilesRun(0, 1));
  // Position 1 is the next free one after the block just written, so the write and the match are
  // in order except for their session. The actions are kept as functions so that one loop can
  // expect the same code from each.
  const std::vector<std::pair<const char*, std::function<void()>>> byOthers = {
      {"write", [&] { Write(file, b_, batch, DedupedFilesRun(1, 1)); }},
      {"match",
       [&] { service_->MatchKeysIncRefs(DedupedFilesMatch(SessionOf(b_), batch, 2, file, DedupedFilesRun(1, 1))); }},
      {"flush", [&] { service_->FlushDedupedFile(file, SessionOf(b_)); }},
      {"close", [&] { service_->CloseDedupedFile(file, SessionOf(b_)); }},
      {"size", [&] { service_->SetDedupedFileSize(file, 10, SessionOf(b_)); }},
  };
  for (const auto& [what, action] : byOthers) {
    EXPECT_EQ(DedupedFilesCode(action), QorDataStructs::QorDedupedFileInvalidSession) << what;
  }
  // After the five refusals the file must still be open and readable, and for a reader the session
  // does not matter even while a writer holds the file.
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(file, b_, 1, buffer)->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});

  // Resizing and children are for cumulative files.
  std::string message;
  // The owner itself asks this time, so the refusal comes from the kind of file and not from the
  // session.
  EXPECT_EQ(DedupedFilesCode([&] { service_->SetDedupedFileSize(file, 10, SessionOf(a_)); }, &message),
            QorDataStructs::QorDedupedFileDoesNotSupportFunctionality);
  EXPECT_NE(message.find("Deduped file is not cumulative and does not support resizing"), std::string::npos);
  EXPECT_EQ(DedupedFilesCode([&] { service_->CreateDedupedFileChild(file, "child", a_); }, &message),
            QorDataStructs::QorDedupedFileDoesNotSupportFunctionality);
  EXPECT_NE(message.find("does not support creating child files"), std::string::npos);
}

TEST_F(DedupedFileServiceTest, AFailedFlushKeepsTheFileOpenForAnotherClose) {
  const DedupedFileHandle file = Create("file", a_);
  const DedupedFilesBatch batch = MakeDedupedFilesBatch({1, 2});
  Write(file, a_, MakeDedupedFilesBatch({1}), DedupedFilesRun(0, 1), 1);
  // Record 1 is already stored, but record 2 is not, so transaction 2 waits for its data. A close
  // in between would lose the waiting blocks and is refused with QorDedupedFileBadTxn.
  service_->MatchKeysIncRefs(DedupedFilesMatch(SessionOf(a_), batch, 2, file, DedupedFilesRun(1, 2)));
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(file, SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileBadTxn);
  // The missing record arrives under the same transaction number and the same positions 1 and 2,
  // which completes the transaction. The file then has 3 blocks.
  Write(file, a_, MakeDedupedFilesBatch({2}), DedupedFilesRun(1, 2), 2);

  // Makes a write to the index file fail during the close. The close must report it and leave the
  // file open under the same handle, because the blocks not yet written exist just in memory.
  harness_.Files().InjectFault({QorTest::FileFault::Write, "-deduped/file"});
  EXPECT_NE(DedupedFilesCode([&] { service_->CloseDedupedFile(file, SessionOf(a_)); }), 0u);
  EXPECT_EQ(service_->OpenFileCount(), 1u);
  // The second close meets no failure and writes what the first could not, so the header on disk
  // counts 3 blocks.
  service_->CloseDedupedFile(file, SessionOf(a_));
  EXPECT_EQ(service_->OpenFileCount(), 0u);
  EXPECT_EQ(DiskHeader("file").BlockCount, 3u);
  // Position 0 and position 2 hold the first record: two references.
  EXPECT_EQ(harness_.Store().TotalReferences(), 3);
}

// A failed sync of the index may have dropped its entries: a close tried
// again must not report the file durable, and after a power loss a close
// that did return finds every entry it was given on disk.
TEST_F(DedupedFileServiceTest, AfterAFailedSyncOfItsIndexNoCloseOfTheFileReportsSuccess) {
  const DedupedFileHandle file = Create("file", a_);
  const std::vector<QorRecordId> ids = Write(file, a_, MakeDedupedFilesBatch({1, 2}), DedupedFilesRun(0, 2));
  ASSERT_EQ(ids.size(), 2u);
  // The failing flush also drops what was written before it. A later flush could then succeed
  // although the entries are gone, so its success would prove nothing.
  harness_.Files().InjectFault(
      {.operation = QorTest::FileFault::Flush, .pathPart = "-deduped/file", .dropsWrites = true});
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(file, SessionOf(a_)); }, &message),
            uint64_t{QorDataStructs::QorFilesystemError});
  EXPECT_NE(message.find("failed with 5 for"), std::string::npos) << message;

  // Nothing was set to fail this time. The close still has to fail because the file remembers the
  // earlier sync, and its message gives that first failure as the cause.
  const uint64_t retried = DedupedFilesCode([&] { service_->CloseDedupedFile(file, SessionOf(a_)); }, &message);
  EXPECT_EQ(retried, uint64_t{QorDataStructs::QorFilesystemError});
  EXPECT_NE(message.find("cannot be made durable"), std::string::npos) << message;
  EXPECT_NE(message.find("failed with 5 for"), std::string::npos) << message;
  // The open count must agree with the outcome: a close that failed leaves the file open, one that
  // returned removes it.
  EXPECT_EQ(service_->OpenFileCount(), retried == 0 ? 0u : 1u);

  harness_.Files().SimulateCrash();
  if (retried == 0) {
    // A format 1 index: the header (64 bytes), a byte, then 8 bytes a block.
    const std::vector<uint8_t> bytes = harness_.FileBytes("file");
    // Two blocks need the bytes up to 65 + 16 = 81. Block 0 is read at 65 and block 1 at 73, and
    // each must name the record id its write returned.
    ASSERT_GE(bytes.size(), 65u + 16u);
    for (size_t block = 0; block < 2; ++block) {
      uint64_t named = 0;
      std::memcpy(&named, bytes.data() + 65 + 8 * block, sizeof(named));
      EXPECT_EQ(named, ids[block].Record) << "block " << block << " of a file whose close returned is gone";
    }
  }
}

TEST_F(DedupedFileServiceTest, AClosesFlushHoldsUpNeitherOtherSessionsNorItsOwnFilesOutcome) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  const auto held = SessionOf(a_);
  // Holds the store's flush for A's session and lets other sessions pass. The wait gives up the
  // mutex while it sleeps, so the test thread can look at the flags and set release.
  harness_.Store().OnFlush = [&](const WriteSession& session) {
    if (!(session.Id == held.Id)) return;
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  const DedupedFileHandle slow = Create("dir\\slow", a_);
  Write(slow, a_, MakeDedupedFilesBatch({1, 2}), DedupedFilesRun(0, 2));
  // The close runs on a thread of its own, because it stays inside the hook until the test
  // releases it.
  auto closing = std::async(std::launch::async, [&] { service_->CloseDedupedFile(slow, SessionOf(a_)); });
  {
    std::unique_lock lock(mutex);
    // Going on before the flush is really held would let the checks below pass without any
    // overlap.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  // Meanwhile another session makes, fills and closes files, and the held
  // file can be neither opened nor closed a second time.
  for (int i = 0; i < 3; ++i) {
    // The quick files lie in the same directory as the held one, so a lock on the directory during
    // the flush would show here too.
    const std::string name = "dir\\quick" + std::to_string(i);
    const DedupedFileHandle quick = Create(name, b_);
    Write(quick, b_, MakeDedupedFilesBatch({3}), DedupedFilesRun(0, 1));
    service_->CloseDedupedFile(quick, SessionOf(b_));
    EXPECT_EQ(DiskHeader(name).BlockCount, 1u) << name;
  }
  // The file being closed still belongs to A's session, so another session gets the same refusal
  // as before the close began and does not wait for the flush.
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(slow, SessionOf(b_)); }),
            QorDataStructs::QorDedupedFileInvalidSession);
  // A wait of zero just asks for the state. The close is still running, so the work above did take
  // place during the held flush.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Also rethrows whatever the close threw on its thread, which would otherwise go unnoticed.
  closing.get();
  EXPECT_EQ(service_->OpenFileCount(), 0u);
  EXPECT_EQ(DiskHeader("dir\\slow").BlockCount, 2u);
  // Once the close has returned the handle is gone, and the owner gets "not opened" where the
  // other session got "invalid session" during the flush.
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(slow, SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNotOpened);
}

TEST_F(DedupedFileServiceTest, AFileWhoseCloseReturnedSurvivesAPowerLossAmongConcurrentSessions) {
  // Four sessions make files at once; the power goes while they are at it.
  // Every file whose close returned before is on disk with all its blocks.
  constexpr int kSessions = 4;
  // The loss comes once at least this many closes are noted, so the check afterwards has files to
  // look at, while the sessions keep making more.
  constexpr size_t kClosedBeforeLoss = 24;
  std::mutex mutex;
  std::condition_variable changed;
  bool lost = false;
  std::vector<std::string> closed;
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.emplace_back([&, s] {
      const CallerInfo caller = DedupedFilesCaller(static_cast<uint8_t>(10 + s), static_cast<uint8_t>(10 + s));
      try {
        for (int f = 0;; ++f) {
          const std::string name = "s" + std::to_string(s) + "\\f" + std::to_string(f);
          const DedupedFileHandle file = Create(name, caller);
          // The record numbers repeat between files and sessions: one is between 1 and 5 and the
          // other is 9. The sessions therefore work on the same records at the same time.
          Write(file, caller, MakeDedupedFilesBatch({static_cast<uint32_t>(f % 5 + 1), 9}), DedupedFilesRun(0, 2));
          service_->CloseDedupedFile(file, SessionOf(caller));
          // A name is noted after its close has returned, and under the same mutex that guards
          // lost. A close that returns after the loss is not noted, since the loss may have taken
          // its file.
          std::lock_guard lock(mutex);
          if (lost) return;
          closed.push_back(name);
          changed.notify_all();
        }
      } catch (const std::exception&) {
        // The loss cut this session's file short.
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return closed.size() >= kClosedBeforeLoss; }));
    // The mutex stays held across the flag and the crash, so no name can be added between them. A
    // file whose close returned but was not yet noted is simply not checked.
    lost = true;
    harness_.Files().SimulateCrash();
  }
  // Each session ends by seeing the flag or by an exception from the crashed files. After the
  // joins the list can be read without the mutex.
  for (auto& session : sessions) session.join();
  ASSERT_GE(closed.size(), kClosedBeforeLoss);
  for (const std::string& name : closed) {
    ASSERT_TRUE(std::filesystem::exists(harness_.PathOf(name))) << name;
    // Decoding reads a whole header, so a shorter file has to stop the test before DiskHeader is
    // called.
    ASSERT_GE(harness_.FileBytes(name).size(), DedupedFileHeader::Size) << name;
    EXPECT_EQ(DiskHeader(name).BlockCount, 2u) << name;
  }
}

// The names of a closed file's index files last a power loss, through one
// directory sync per file written, whatever its format: a new file's and
// that of a writer opened on an existing one.
TEST(DedupedFileNamesTest, AClosedFilesNamesLastAPowerLossThroughOneDirectorySync) {
  // In this mode a file's name outlasts a crash just if its directory was synced, so a missing
  // sync shows as a missing file at the end.
  DedupedFilesHarness harness(QorTest::DirectoryEntries::DurableAfterSync);
  QorCore::DedupedFileService& service = harness.Start();
  const CallerInfo caller = DedupedFilesCaller(1, 10);
  const WriteSession session = WriteSession::Local(caller.CallerId);
  auto& files = harness.Files();
  const auto syncs = [&] { return files.CallCount(QorTest::FileFault::SyncDirectory); };
  const DedupedFilesChunks chunks = {QorDataStructs::ChunkDescriptor{0, 2, 0, 128}};
  std::vector<std::string> names;
  for (const uint32_t format :
       {QorDataStructs::IfJolvBase, QorDataStructs::IfJolvIncremental, QorDataStructs::IfCumulativeBase}) {
    const std::string name = "f" + std::to_string(format);
    const uint64_t before = syncs();
    const DedupedFileHandle file =
        service.CreateDedupedFile(name, DedupedFileInfo::Request(format, 64, 0, 16), caller);
    // The record numbers depend on the format, so the files hold different records and each write
    // brings new data to the store.
    const DedupedFilesBatch batch = MakeDedupedFilesBatch({10 * format + 1, 10 * format + 2});
    auto write = DedupedFilesWrite(session, batch, 1, file, chunks);
    write->RecordSizeBeforeProcessing = 64;
    service.WriteRawData(write);
    service.CloseDedupedFile(file, session);
    // The count covers creation, write and close together. Fewer than one sync would lose the name
    // in a crash, and more would mean needless syncs per file.
    EXPECT_EQ(syncs(), before + 1) << "created, format " << format;
    names.push_back(name);
  }
  // Opened again in a later run: the process may have ended before the
  // names were synced, so a writer syncs them at its first flush; a reader
  // (formats 1 and 2 open read-only) syncs no directory.
  harness.StopService();
  harness.RestartSimpleFiles();
  QorCore::DedupedFileService& again = harness.Start();
  for (size_t i = 0; i < names.size(); ++i) {
    const uint64_t before = syncs();
    const DedupedFileInfo info = again.OpenDedupedFile(names[i], caller, 1);
    const DedupedFileHandle file{static_cast<uint64_t>(info.Handle), info.Mode};
    // The names are in creation order and the last one is the cumulative file. It is the one that
    // can be opened for writing again; the other two come back read-only although mode 1 is asked
    // for.
    const bool writer = i + 1 == names.size();
    if (writer) {
      const DedupedFilesBatch batch = MakeDedupedFilesBatch({98, 99});
      auto write = DedupedFilesWrite(session, batch, 2, file, chunks);
      write->RecordSizeBeforeProcessing = 64;
      again.WriteRawData(write);
    }
    again.CloseDedupedFile(file, session);
    // The names already existed before this run, yet the writer syncs the directory once. A reader
    // has nothing to make durable and must not pay for a sync.
    EXPECT_EQ(syncs(), before + (writer ? 1 : 0)) << "reopened " << names[i];
  }
  files.SimulateCrash();
  for (const std::string& name : names) {
    EXPECT_TRUE(std::filesystem::exists(harness.PathOf(name))) << name;
  }
}

TEST_F(DedupedFileServiceTest, TheEndOfAConnectionReleasesWhatItsSessionsHeld) {
  const DedupedFileHandle shared = Create("shared", a_);
  Write(shared, a_, MakeDedupedFilesBatch({1}), DedupedFilesRun(0, 1));
  service_->CloseDedupedFile(shared, SessionOf(a_));
  const auto sharedHandle = static_cast<uint64_t>(service_->OpenDedupedFile("shared", a_, 2).Handle);
  // A and B now share the handle to one read-only file, so the end of A's connection has to take
  // away one hold and keep the other.
  service_->OpenDedupedFile("shared", b_, 2);

  // A's writer file: two ids stored, then a transaction left waiting.
  const DedupedFileHandle writer = Create("writer", a_);
  Write(writer, a_, MakeDedupedFilesBatch({2, 3}), DedupedFilesRun(0, 2), 1);
  // Records 1 and 2 are known and each gains a reference at once, while 9 is unknown and leaves
  // the transaction waiting. The store held 3 references before the match, so it now holds 5.
  service_->MatchKeysIncRefs(
      DedupedFilesMatch(SessionOf(a_), MakeDedupedFilesBatch({1, 2, 9}), 2, writer, DedupedFilesRun(2, 3)));
  EXPECT_EQ(harness_.Store().TotalReferences(), 5);

  service_->HandleConnectionFinished(QorDataStructs::Uuid{});  // names nobody
  service_->HandleConnectionFinished(a_.SessionId);
  // The two references taken by the waiting match are given back, 5 - 2 = 3. The references of the
  // two completed blocks stay, because those blocks are kept in the file.
  EXPECT_EQ(harness_.Store().TotalReferences(), 3);
  // The end of the connection writes the file out like a close would: the 2 completed blocks are
  // on disk and the waiting transaction has left no trace.
  EXPECT_EQ(DiskHeader("writer").BlockCount, 2u);
  EXPECT_EQ(DedupedFilesCode([&] { service_->FlushDedupedFile(writer, SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNotOpened);
  // The file is still on disk, as the header just read shows. The call throws because the simple
  // file service no longer has it open, so its handle was not leaked.
  EXPECT_THROW(harness_.SimpleFiles().GetSimpleFileSize(harness_.PathOf("writer").string()),
               QorMisc::InvalidOperationException);
  // B's open of the shared file stays; A's went.
  const DedupedFileHandle sharedFile{sharedHandle, 2};
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseDedupedFile(sharedFile, SessionOf(a_)); }),
            QorDataStructs::QorDedupedFileNotOpened);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(Read(sharedFile, b_, 1, buffer)->Errors, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  // B's was the last hold, so the shared file goes too and nothing stays open.
  service_->HandleConnectionFinished(b_.SessionId);
  EXPECT_EQ(service_->OpenFileCount(), 0u);
}

// In log mode a match's references sit in the session's ref-count logs: giving
// them back inline before the logs are applied would take a count to 0 that
// still holds the record's first reference.
TEST_F(DedupedFileServiceTest, TheEndOfAConnectionAppliesTheLogsOfReferencesMatchedInLogMode) {
  struct LogCase {
    const char* name;
    bool flushFails;
    // The first record's references once the logs were applied after all.
    int64_t expected;
  };
  for (const LogCase& test : {LogCase{"logs applied, then released", false, 1},
                              LogCase{"logs cannot be applied: kept", true, 2}}) {
    SCOPED_TRACE(test.name);
    // Each case uses a harness of its own instead of the fixture's, because the log service has to
    // be in place before the service starts.
    DedupedFilesHarness harness;
    auto logs = std::make_shared<QorTest::FakeRefCountLogService>();
    harness.Services().RefCountLogService = logs;
    // A count that touches 0 removes the record for good. A release made before the logs are
    // applied would thus lose a record that the first file still needs.
    harness.Store().EraseAtZero = true;
    // Plays the log service: it either adds the logged references to the store's counts or fails
    // with the counts left as they were.
    logs->OnFlush = [&](const boost::uuids::uuid&) {
      if (test.flushFails) throw QorMisc::InvalidOperationException("logs unreadable");
      harness.Store().ApplyLogged();
    };
    QorCore::DedupedFileService& service = harness.Start();
    const DedupedFileHandle first = service.CreateDedupedFile("first", DedupedFileInfo::Request(1, 64, 0, 16), a_);
    const QorRecordId stored = service
                                   .WriteRawData(DedupedFilesWrite(SessionOf(a_), MakeDedupedFilesBatch({1}), 1, first,
                                                                   DedupedFilesRun(0, 1)))
                                   ->RecordIds.at(0);
    service.CloseDedupedFile(first, SessionOf(a_));

    const DedupedFileHandle second = service.CreateDedupedFile("second", DedupedFileInfo::Request(1, 64, 0, 16), b_);
    // The reference to record 1 goes into B's log and not into the store's count, which stays at
    // the 1 from the first file. Record 9 is unknown, so the transaction is still waiting when the
    // connection ends.
    service.MatchKeysIncRefs(DedupedFilesMatch(SessionOf(b_), MakeDedupedFilesBatch({1, 9}), 1, second,
                                               DedupedFilesRun(0, 2), QorCore::IDedupeDataWriter::RefCountLogs));
    service.HandleConnectionFinished(b_.SessionId);

    // The logs are flushed exactly once, and for the caller id of the session that made the match.
    EXPECT_EQ(logs->Steps().Calls(),
              std::vector<std::string>{"flush " + boost::uuids::to_string(QorMisc::ToBoostUuid(b_.CallerId))});
    // Applies what may still be logged before counting. In the first case the count went 1 + 1 - 1
    // = 1. In the second nothing was released, so the late logs give 1 + 1 = 2: a reference too
    // many is kept rather than one too few.
    harness.Store().ApplyLogged();
    EXPECT_EQ(harness.Store().References(stored), test.expected);
    harness.StopService();
  }
}

TEST_F(DedupedFileServiceTest, TheQueueRunsWritesInPostingOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  bool firstInside = false;
  bool release = false;
  std::vector<uint8_t> order;
  // Notes the order in which writes reach the store, by the first byte of the record's key. The
  // write of record 1 is then held, so the two later ones have to queue up behind it.
  harness_.Store().OnWrite = [&](const QorDataStructs::QorRecordMetadata& record) {
    std::unique_lock lock(mutex);
    order.push_back(record.Key.Bytes[0]);
    if (record.Key.Bytes[0] == 1) {
      firstInside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
  };
  std::vector<DedupedFileHandle> files;
  std::vector<CallerInfo> callers;
  for (uint8_t i = 1; i <= 3; ++i) {
    callers.push_back(DedupedFilesCaller(i, i));
    files.push_back(Create("file" + std::to_string(i), callers.back()));
  }
  // Each writer's item is in the queue before the next writer starts.
  QorTest::SyncPoints points;
  std::mutex acceptedMutex;
  std::set<std::thread::id> accepted;
  // The callback runs on the thread that posts the item, so the thread id tells whose write has
  // been taken into the queue.
  points.SetCallback("ExecutionQueue::ItemAccepted", [&] {
    std::lock_guard lock(acceptedMutex);
    accepted.insert(std::this_thread::get_id());
  });
  std::vector<std::thread> writers;
  for (uint8_t i = 0; i < 3; ++i) {
    // The index is captured by value, since the loop moves on while the thread is still running.
    writers.emplace_back(
        [&, i] { Write(files[i], callers[i], MakeDedupedFilesBatch({i + 1u}), DedupedFilesRun(0, 1)); });
    // The first writer is waited for until it is inside the store and not just queued. From then
    // on the later writes cannot overtake it by finding the queue idle.
    if (i == 0) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return firstInside; });
    } else {
      const auto writer = writers.back().get_id();
      EXPECT_TRUE(QorTest::Eventually([&] {
        std::lock_guard lock(acceptedMutex);
        return accepted.count(writer) != 0;
      }));
    }
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& writer : writers) writer.join();
  // The order in the store must be the posting order, which the waits above fixed as 1, 2, 3.
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(DedupedFileServiceTest, WithSeveralWorkersDataOperationsRunTogetherAndEveryReferenceStaysExact) {
  // The server's default queue has several workers: writes of other sessions
  // and of one file run at once; each file keeps exactly what it was given.
  harness_.StopService();
  service_ = &harness_.Start(8);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int peak = 0;
  // Counts how many writes are inside the store at once and keeps the highest number. The wait
  // gives up the mutex, which lets a second write in, and once the peak has reached 2 later writes
  // no longer wait.
  harness_.Store().OnWrite = [&](const QorDataStructs::QorRecordMetadata&) {
    std::unique_lock lock(mutex);
    peak = std::max(peak, ++inside);
    changed.notify_all();
    // The first write waits (bounded) for a second one to come in beside it.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return peak >= 2; });
    --inside;
  };
  constexpr uint32_t kWriters = 4;
  constexpr uint32_t kBatches = 6;
  constexpr uint32_t kPerBatch = 3;
  const DedupedFileHandle shared = Create("shared", a_);
  std::vector<std::thread> threads;
  // Writers of one file, each into positions of its own.
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint32_t b = 0; b < kBatches; ++b) {
        // Gives each batch its own positions: writer 1 with batch 2 starts at (1 * 6 + 2) * 3 = 24
        // and fills 24 to 26 with the records 25 to 27 under transaction 1024. Position p always
        // holds record p + 1, which the last loop relies on.
        const uint32_t first = (w * kBatches + b) * kPerBatch;
        Write(shared, a_, MakeDedupedFilesBatch({first + 1, first + 2, first + 3}), DedupedFilesRun(first, kPerBatch),
              1000 + first);
      }
    });
  }
  // Sessions of their own, each making small files.
  for (uint32_t s = 0; s < kWriters; ++s) {
    threads.emplace_back([&, s] {
      const CallerInfo caller = DedupedFilesCaller(static_cast<uint8_t>(40 + s), static_cast<uint8_t>(40 + s));
      for (uint32_t f = 0; f < kBatches; ++f) {
        const DedupedFileHandle file = Create("s" + std::to_string(s) + "\\" + std::to_string(f), caller);
        // These record numbers start at 100000, far above the 72 of the shared file, so no record
        // is used twice and each block stands for one reference.
        Write(file, caller, MakeDedupedFilesBatch({100000 + s * 100 + f}), DedupedFilesRun(0, 1));
        service_->CloseDedupedFile(file, SessionOf(caller));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Without this the exact counts below would also hold if the writes had run one after another.
  EXPECT_GE(peak, 2) << "no two writes ever ran at once";
  service_->CloseDedupedFile(shared, SessionOf(a_));

  // 4 writers with 6 batches of 3 records give 72 positions. The small files add 4 * 6 = 24
  // blocks, so the store must hold 96 references.
  constexpr uint64_t kPositions = uint64_t{kWriters} * kBatches * kPerBatch;
  EXPECT_EQ(DiskHeader("shared").BlockCount, kPositions);
  EXPECT_EQ(harness_.Store().TotalReferences(), static_cast<int64_t>(kPositions + kWriters * kBatches));
  const auto reader = static_cast<uint64_t>(service_->OpenDedupedFile("shared", b_, 2).Handle);
  std::vector<uint8_t> buffer;
  const auto read = Read(DedupedFileHandle{reader, 2}, b_, kPositions, buffer);
  ASSERT_EQ(read->Errors, std::vector<QorErrorCodes>(kPositions, QorDataStructs::QorNoError));
  // Reads back each position's key, because swapped or overwritten entries would leave the block
  // count and the reference total unchanged.
  for (uint64_t p = 0; p < kPositions; ++p) {
    EXPECT_EQ(read->Metadata[p].Key.Bytes, MakeDedupedFilesBatch({static_cast<uint32_t>(p + 1)}).Keys[0].Bytes) << p;
  }
}

TEST_F(DedupedFileServiceTest, ShutdownClosesEveryFileAndNeverThrows) {
  const DedupedFileHandle reader = Create("reader", a_);
  service_->CloseDedupedFile(reader, SessionOf(a_));
  service_->OpenDedupedFile("reader", b_, 2);
  const DedupedFileHandle writer = Create("writer", a_);
  Write(writer, a_, MakeDedupedFilesBatch({1}), DedupedFilesRun(0, 1), 1);
  // Record 1 gains a second reference, and the unknown record 5 leaves the transaction waiting, so
  // the shutdown finds a file with unfinished work.
  service_->MatchKeysIncRefs(
      DedupedFilesMatch(SessionOf(a_), MakeDedupedFilesBatch({1, 5}), 2, writer, DedupedFilesRun(1, 2)));
  const DedupedFileHandle broken = Create("broken", a_);
  EXPECT_EQ(harness_.Store().TotalReferences(), 2);

  // The write that shutdown makes to this file will fail. The failure must neither leave Stop as
  // an exception nor keep the other files from being closed.
  harness_.Files().InjectFault({QorTest::FileFault::Write, "-deduped/broken", 0, 0});
  service_->Stop();
  // Stopping again and flushing afterwards must do no harm, because the service has no open files
  // left by then.
  service_->Stop();
  EXPECT_NO_THROW(service_->FlushPendingFiles());
  EXPECT_EQ(service_->OpenFileCount(), 0u);
  // The waiting match gives its reference back, 2 - 1 = 1, and the header below counts just the
  // block that was completed.
  EXPECT_EQ(harness_.Store().TotalReferences(), 1);
  EXPECT_EQ(DiskHeader("writer").BlockCount, 1u);
  for (const std::string name : {"reader", "writer", "broken"}) {
    // Each file must be closed in the simple file service as well, including the one whose write
    // failed.
    EXPECT_THROW(harness_.SimpleFiles().GetSimpleFileSize(harness_.PathOf(name).string()),
                 QorMisc::InvalidOperationException)
        << name;
  }
  static_cast<void>(broken);
}

TEST_F(DedupedFileServiceTest, FilesLeftMarkedForDeletionAreDeletedAfterTheNextStart) {
  // Set up before the service starts again, so that the messages of its deletion work are caught.
  QorTest::LogCapture logs;
  const DedupedFileHandle file = Create("dir\\gone", a_);
  const std::vector<QorRecordId> ids = Write(file, a_, MakeDedupedFilesBatch({1, 2}), DedupedFilesRun(0, 2));
  service_->CloseDedupedFile(file, SessionOf(a_));
  harness_.StopService();
  {
    // With the service stopped, the file is opened directly, marked and not deleted. This leaves
    // the state of a server that ended between the two steps. The block ends before the restart so
    // that the file is no longer held.
    QorCore::DedupedFileIo::ReaderWriterFactory factory(harness_.RecordServices(), harness_.Root());
    auto opened = factory.OpenReaderWriter("dir\\gone", a_, 2);
    opened->MarkForDeletion(SessionOf(a_));
  }
  // A file there that is no deduped file stays, logged.
  std::ofstream(harness_.PathOf(".stortmp\\junk")) << "xy";
  // Marking has deleted nothing yet: the marked file and the junk file are both there, and the two
  // references still count.
  ASSERT_EQ(StoredFiles(), 2u);
  EXPECT_EQ(harness_.Store().TotalReferences(), 2);

  service_ = &harness_.Start();
  // The deletions run after Start has returned, so the outcome has to be waited for. The files on
  // disk are counted once the service holds none open.
  EXPECT_TRUE(QorTest::Eventually([&] { return harness_.Store().TotalReferences() == 0; }));
  EXPECT_TRUE(QorTest::Eventually([&] { return service_->OpenFileCount() == 0; }));
  EXPECT_EQ(StoredFiles(), 1u);
  EXPECT_TRUE(std::filesystem::exists(harness_.PathOf(".stortmp\\junk")));
  const auto texts = logs.Texts();
  // Exactly one message is expected: the unreadable file is reported and then left alone, not
  // tried over and over.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) {
                            return text.find("Failed to open file junk for deletion") != std::string::npos;
                          }),
            1);
  static_cast<void>(ids);
}

TEST_F(DedupedFileServiceTest, ADeletionACrashCutResumesAfterTheNextStartWithoutReleasingTwice) {
  QorTest::LogCapture logs;
  // Record 1 is held by another owner as well.
  const DedupedFilesBatch known = MakeDedupedFilesBatch({1});
  std::vector<QorRecordId> knownIds;
  std::vector<QorErrorCodes> errors;
  QorErrorCodes overall = QorDataStructs::QorNoError;
  // Writes record 1 straight into the store, outside any file. This reference belongs to the other
  // owner and must outlast the deletion.
  harness_.Store().WriteRawRecords(SessionOf(a_), known.Data.data(), known.Metadata.data(), knownIds, 1, overall,
                                   errors, false, true, 0);
  const DedupedFileHandle file = Create("dir\\cut", a_);
  // The file holds record 1 twice and record 2 once, so record 1 now has 1 + 2 = 3 references.
  Write(file, a_, MakeDedupedFilesBatch({1, 1, 2}), DedupedFilesRun(0, 3));
  service_->CloseDedupedFile(file, SessionOf(a_));
  harness_.StopService();
  {
    QorCore::DedupedFileIo::ReaderWriterFactory factory(harness_.RecordServices(), harness_.Root());
    auto opened = factory.OpenReaderWriter("dir\\cut", a_, 2);
    opened->MarkForDeletion(SessionOf(a_));
    // Killed once the counts are recorded, before they are written.
    harness_.Store().OnRecordedStage = [](FakeRecordStore::RecordedStage stage, uint64_t) {
      if (stage == FakeRecordStore::RecordedStage::Begun) throw FakeRecordStore::FakeCrash{};
    };
    EXPECT_THROW(opened->Delete(SessionOf(a_)), FakeRecordStore::FakeCrash);
    // The hook must be gone before the release is finished below, or it would throw there again.
    harness_.Store().OnRecordedStage = nullptr;
  }
  // One file is the marked one, and the other was left behind by the deletion that was cut off.
  ASSERT_EQ(StoredFiles(), 2u);
  // The count is still 3: the release was recorded but has not reached the counts.
  EXPECT_EQ(harness_.Store().References(knownIds[0]), 3);

  // The start: the interrupted change first, then the service resumes.
  QorCore::DedupedFileService::FinishInterruptedReleases(harness_.Root(), harness_.RecordServices());
  EXPECT_EQ(harness_.Store().References(knownIds[0]), 1);
  service_ = &harness_.Start();
  EXPECT_TRUE(QorTest::Eventually([&] { return StoredFiles() == 0; }));
  EXPECT_TRUE(QorTest::Eventually([&] { return service_->OpenFileCount() == 0; }));
  // Still 1 after the deletion has finished: releasing the file's two references a second time
  // would have taken the other owner's as well.
  EXPECT_EQ(harness_.Store().References(knownIds[0]), 1);
  EXPECT_EQ(harness_.Store().TotalReferences(), 1);
  const auto texts = logs.Texts();
  // No message about a deletion may appear, since resuming one that was cut off is ordinary work
  // and not a failure.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find("for deletion") != std::string::npos; }),
            0);
}

TEST_F(DedupedFileServiceTest, OnlyCumulativeFilesAreRelatives) {
  const DedupedFileHandle file = Create("base", a_);
  // The file is closed first, so the refusal below cannot come from its being open for writing.
  service_->CloseDedupedFile(file, SessionOf(a_));
  QorCore::DedupedFileIo::IDedupeFileCumulative* parent = nullptr;
  std::vector<QorCore::DedupedFileIo::IDedupeFileCumulative*> children;
  EXPECT_EQ(DedupedFilesCode([&] { service_->OpenRelatives("base", parent, {}, children, SessionOf(a_)); }),
            QorDataStructs::QorAssertionFailed);
  // OpenRelatives had to open the file to learn its kind, and it must not leave it open after
  // refusing.
  EXPECT_EQ(service_->OpenFileCount(), 0u);
  std::string message;
  EXPECT_EQ(DedupedFilesCode([&] { service_->CloseRelatives("base", {}, SessionOf(a_)); }, &message),
            QorDataStructs::QorDedupedFileNotOpened);
  EXPECT_NE(message.find("Parent deduped file base has not been opened"), std::string::npos);
}

}  // namespace DedupedFileServiceTestNames
