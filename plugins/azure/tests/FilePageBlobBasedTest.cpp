// The page-blob file over an in-memory blob: which pages a write downloads
// and uploads, when "size" is written, how the logical length is read back,
// and that failures and concurrency leave the file whole.

#include "plugins/azure/FilePageBlobBased.h"
#include "plugins/azure/tests/FakePageBlob.h"
#include "server/refcount/RefCountLogsPageBlobWriter.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"
#include "tests/fakes/SessionStatsOnly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <thread>

namespace FilePageBlobBasedTest {

using QorAzure::Filesystem::FilePageBlobBased;
using QorAzureStorage::StorageException;
using QorMisc::Filesystem::FileIoOrigin;
using QorTest::FakePageBlobState;
using testing::ElementsAre;

uint64_t AlignUpForTest(uint64_t size) { return (size + 511) / 512 * 512; }

class FilePageBlobBasedTest : public testing::Test {
 protected:
  // A blob of `blobSize` bytes, each byte its offset's low 8 bits plus 1,
  // with "size" set when `logicalSize` is given.
  std::unique_ptr<FilePageBlobBased> OpenBlob(uint64_t blobSize, std::optional<std::string> logicalSize) {
    state_->content.resize(blobSize);
    for (uint64_t i = 0; i < blobSize; ++i) state_->content[i] = static_cast<uint8_t>(i + 1);
    if (logicalSize) state_->metadata["size"] = *logicalSize;
    auto file = std::make_unique<FilePageBlobBased>(QorTest::FakePageBlobPool(state_), session_, &stats_,
                                                    [this](std::chrono::milliseconds) { ++pauses_; });
    state_->TakeCalls();
    return file;
  }

  std::shared_ptr<FakePageBlobState> state_ = std::make_shared<FakePageBlobState>();
  boost::uuids::uuid session_{{7}};
  QorTest::SessionStatsOnly stats_;
  int pauses_ = 0;
};

TEST_F(FilePageBlobBasedTest, WritesTouchOnlyThePagesTheyCutAndSaveTheSizeWhenItGrows) {
  {
    auto file = OpenBlob(0, std::nullopt);
    EXPECT_EQ(file->GetSize(), 0u);
    EXPECT_FALSE(file->IsModified());
    EXPECT_EQ(file->GetPath(), "c/a/f");
    std::vector<uint8_t> data(100, 0xAB);
    file->Write(0, data.size(), data.data(), FileIoOrigin::Start);
    // An empty file's length follows its pages.
    EXPECT_THAT(state_->TakeCalls(), ElementsAre("resize 512", "upload 0 512", "metadata size=100"));
    EXPECT_EQ(state_->content.size(), 512u);
    EXPECT_EQ(std::count(state_->content.begin(), state_->content.begin() + 100, 0xAB), 100);
    EXPECT_EQ(std::count(state_->content.begin() + 100, state_->content.end(), 0), 412);
    EXPECT_EQ(file->GetSize(), 100u);
    EXPECT_TRUE(file->IsModified());
  }

  auto file = OpenBlob(1024, "1000");
  std::vector<uint8_t> ten(10, 0xCD);
  file->Write(600, ten.size(), ten.data(), FileIoOrigin::Start);
  EXPECT_THAT(state_->TakeCalls(), ElementsAre("download 512 512", "upload 512 512"));
  EXPECT_EQ(state_->content[599], static_cast<uint8_t>(600));
  EXPECT_EQ(state_->content[600], 0xCD);
  EXPECT_EQ(state_->content[609], 0xCD);
  EXPECT_EQ(state_->content[610], static_cast<uint8_t>(611));
  EXPECT_EQ(file->GetSize(), 1000u);
  EXPECT_EQ(state_->metadata["size"], "1000");

  std::vector<uint8_t> tail(48, 0xEF);
  file->Write(1000, tail.size(), tail.data(), FileIoOrigin::Start);
  EXPECT_THAT(state_->TakeCalls(),
              ElementsAre("download 512 512", "resize 1536", "metadata size=1048", "upload 512 1024"));
  EXPECT_EQ(state_->content.size(), 1536u);
  EXPECT_EQ(state_->content[999], static_cast<uint8_t>(1000));
  EXPECT_EQ(state_->content[1047], 0xEF);
  EXPECT_EQ(state_->content[1048], 0);
  EXPECT_EQ(file->GetSize(), 1048u);

  std::vector<uint8_t> back(1048);
  EXPECT_EQ(file->Read(0, back.size(), back.data(), FileIoOrigin::Start), 1048u);
  EXPECT_EQ(back[605], 0xCD);
  EXPECT_EQ(back[1020], 0xEF);
}

TEST_F(FilePageBlobBasedTest, LargeAlignedWritesGoUpInFourMebibytePiecesTheFirstOneLast) {
  auto file = OpenBlob(0, std::nullopt);
  std::vector<uint8_t> data(5 * 1024 * 1024, 1);
  file->Write(0, data.size(), data.data(), FileIoOrigin::Start);
  EXPECT_THAT(state_->TakeCalls(),
              ElementsAre("resize 5242880", "upload 4194304 1048576", "upload 0 4194304", "metadata size=5242880"));
  EXPECT_EQ(stats_.Of(session_).PluginCounter33, 2u);
}

TEST_F(FilePageBlobBasedTest, ResizeRoundsTheBlobUpSavesTheSizeAndZeroesTheCutPartOfTheLastPage) {
  auto file = OpenBlob(1536, "1536");
  file->Resize(1000);
  EXPECT_EQ(state_->content.size(), 1024u);
  EXPECT_EQ(state_->metadata["size"], "1000");
  EXPECT_EQ(file->GetSize(), 1000u);
  // Growing again brings back zeros, not the bytes that were cut.
  file->Resize(1536);
  std::vector<uint8_t> back(536);
  file->Read(1000, back.size(), back.data(), FileIoOrigin::Start);
  EXPECT_EQ(std::count(back.begin(), back.end(), 0), 536);
  file->Resize(0);
  EXPECT_TRUE(state_->content.empty());
  EXPECT_EQ(state_->metadata["size"], "0");
}

TEST_F(FilePageBlobBasedTest, TheLogicalLengthIsReadFromTheSizeEntry) {
  struct Case {
    uint64_t blobSize;
    std::optional<std::string> size;
    uint64_t expected;
    bool warned;
  };
  for (const Case& c : {Case{1024, "0x10", 16, true}, Case{1024, "100", 100, true}, Case{512, "100", 100, false},
                        Case{0, std::nullopt, 0, false}, Case{512, "512", 512, false}}) {
    state_ = std::make_shared<FakePageBlobState>();
    QorTest::LogCapture log;
    auto file = OpenBlob(c.blobSize, c.size);
    EXPECT_EQ(file->GetSize(), c.expected) << c.blobSize;
    const auto warnings = QorTest::LogCapture::Find(log.Records(), "does not match blob size");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].text, "File c/a/f size " + std::to_string(c.expected) + " does not match blob size " +
                                      std::to_string(c.blobSize));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// "size" comes from the blob and is trusted only as far as the blob reaches:
// a larger one (a shrink cut short between the blob's cut and the save of
// its length, or a damaged entry) would promise bytes no read can deliver,
// and readers size their buffers by it.
TEST_F(FilePageBlobBasedTest, ASizePastTheBlobIsCutToTheBlobsLength) {
  struct Case {
    uint64_t blobSize;
    const char* size;
  };
  for (const Case& c : {Case{512, "1000"}, Case{512, "-1"}, Case{1024, "99999999999999999999999"}, Case{0, "512"}}) {
    SCOPED_TRACE(std::string(c.size) + " over " + std::to_string(c.blobSize));
    state_ = std::make_shared<FakePageBlobState>();
    QorTest::LogCapture log;
    auto file = OpenBlob(c.blobSize, std::string(c.size));
    EXPECT_EQ(file->GetSize(), c.blobSize);
    EXPECT_EQ(QorTest::LogCapture::Find(log.Records(), "does not match blob size").size(), 1u);
    std::vector<uint8_t> back(static_cast<size_t>(std::min<uint64_t>(file->GetSize(), 4096)));
    EXPECT_NO_THROW(file->Read(0, back.size(), back.data(), FileIoOrigin::Start));
    // A write past it grows the file and saves the length it now has.
    const std::vector<uint8_t> data(10, 0x77);
    file->Write(c.blobSize + 100, data.size(), data.data(), FileIoOrigin::Start);
    EXPECT_EQ(file->GetSize(), c.blobSize + 110);
    EXPECT_EQ(state_->metadata["size"], std::to_string(c.blobSize + 110));
  }
}

TEST_F(FilePageBlobBasedTest, ASizeThatFailedToSaveIsSavedByTheRepeatedWrite) {
  auto file = OpenBlob(0, std::nullopt);
  std::vector<uint8_t> data(700, 5);
  // A transient failure repeats the whole write, which saves the size.
  state_->Fail("metadata", StorageException(503, "ServerBusy", "busy"));
  file->Write(0, data.size(), data.data(), FileIoOrigin::Start);
  EXPECT_EQ(pauses_, 1);
  EXPECT_EQ(state_->metadata["size"], "700");

  // A refused save fails the write; the caller's repetition saves the size.
  state_->Fail("metadata", StorageException(403, "AuthorizationFailure", "denied"));
  EXPECT_THROW(file->Write(0, 1024, std::vector<uint8_t>(1024, 6).data(), FileIoOrigin::Start),
               QorMisc::FilesystemException);
  EXPECT_EQ(state_->metadata["size"], "700");
  file->Write(0, 1024, std::vector<uint8_t>(1024, 6).data(), FileIoOrigin::Start);
  EXPECT_EQ(state_->metadata["size"], "1024");
}

TEST_F(FilePageBlobBasedTest, TenConcurrentGrowingWritesAllFinish) {
  auto file = OpenBlob(0, std::nullopt);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t round = 0; round < 5; ++round) {
        const uint64_t offset = (round * 10 + t) * 700;
        std::vector<uint8_t> data(700, static_cast<uint8_t>(t + 1));
        file->Write(offset, data.size(), data.data(), FileIoOrigin::Start);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(file->GetSize(), 50u * 700);
  EXPECT_EQ(state_->metadata["size"], std::to_string(50 * 700));
  std::vector<uint8_t> back(50 * 700);
  file->Read(0, back.size(), back.data(), FileIoOrigin::Start);
  for (uint64_t piece = 0; piece < 50; ++piece) {
    EXPECT_EQ(back[piece * 700], static_cast<uint8_t>(piece % 10 + 1)) << piece;
    EXPECT_EQ(back[piece * 700 + 699], static_cast<uint8_t>(piece % 10 + 1)) << piece;
  }
}

TEST_F(FilePageBlobBasedTest, OnlyTheStartOriginIsAcceptedAndNothingIsSentOtherwise) {
  auto file = OpenBlob(512, "512");
  std::vector<uint8_t> buffer(10);
  EXPECT_THROW(file->Read(0, 10, buffer.data(), FileIoOrigin::Current), AssertionFailedException);
  EXPECT_THROW(file->Write(0, 10, buffer.data(), FileIoOrigin::End), AssertionFailedException);
  EXPECT_TRUE(state_->TakeCalls().empty());
  EXPECT_THROW(file->GetFileId(), QorMisc::InvalidOperationException);
  EXPECT_EQ(file->AlignSize(0), 0u);
  EXPECT_EQ(file->AlignSize(1), 512u);
  EXPECT_EQ(file->AlignSize(512), 512u);
}

TEST_F(FilePageBlobBasedTest, CopyToGivesTheTargetThisLengthAndOnlyTheWrittenPages) {
  auto empty = OpenBlob(0, "0");
  auto emptySource = std::make_shared<FakePageBlobState>();
  emptySource->content.resize(1024);
  emptySource->metadata["size"] = "1000";
  FilePageBlobBased unwritten(QorTest::FakePageBlobPool(emptySource), session_, &stats_);
  unwritten.CopyTo(*empty);
  EXPECT_THAT(state_->TakeCalls(), ElementsAre("resize 1024", "metadata size=1000"));
  EXPECT_EQ(empty->GetSize(), 1000u);

  auto target = std::make_shared<FakePageBlobState>();
  FilePageBlobBased copy(QorTest::FakePageBlobPool(target), session_, &stats_);
  auto source = OpenBlob(1536, "1100");
  source->CopyTo(copy);
  EXPECT_EQ(copy.GetSize(), 1100u);
  ASSERT_EQ(target->content.size(), 1536u);
  EXPECT_TRUE(std::equal(target->content.begin(), target->content.begin() + 1100, state_->content.begin()));
}

// Only the written pages are copied: a target that already held bytes must
// not keep them where this file has pages never written (zeros), whether the
// target is longer or shorter than this file.
TEST_F(FilePageBlobBasedTest, CopyToLeavesNoOldBytesOfTheTargetInThePagesNeverWritten) {
  for (const uint64_t targetSize : {uint64_t{2048}, uint64_t{700}}) {
    SCOPED_TRACE(targetSize);
    auto sourceState = std::make_shared<FakePageBlobState>();
    sourceState->content.assign(1536, 0);
    std::fill(sourceState->content.begin() + 1024, sourceState->content.end(), 0x5A);
    sourceState->metadata["size"] = "1100";
    FilePageBlobBased source(QorTest::FakePageBlobPool(sourceState), session_, &stats_);

    state_ = std::make_shared<FakePageBlobState>();
    auto target = OpenBlob(AlignUpForTest(targetSize), std::to_string(targetSize));
    source.CopyTo(*target);

    EXPECT_EQ(target->GetSize(), 1100u);
    std::vector<uint8_t> back(1100);
    target->Read(0, back.size(), back.data(), FileIoOrigin::Start);
    EXPECT_EQ(std::count(back.begin(), back.begin() + 1024, 0), 1024);
    EXPECT_EQ(std::count(back.begin() + 1024, back.end(), 0x5A), 76);
  }
}

// A ref-count log rewrites its blob from offset 0 with the entry count in its
// first page, and is read back as far as "size" says. An append that dies
// part way (a crash, or a refusal nothing retries) must leave a log that
// still reads: the entries acknowledged before it are references.
TEST_F(FilePageBlobBasedTest, AnAppendThatDiesPartWayLeavesALogThatStillReads) {
  struct Case {
    const char* kind;     // the call that fails
    int passing;          // calls of that kind that pass first
    uint64_t appended;    // entries of the failing append
    bool first = false;   // the failing append is the log's first write
  };
  const QorDataStructs::QorDatastoreId datastore{.StorageLocation = 1, .InstanceId = 2, .DatastoreNumber = 5,
                                                 .RecordTypeFlags = 1};
  const std::string path = std::to_string(datastore.ToUInt64()) + "-1";
  const auto entriesOf = [&](uint64_t count, int32_t delta) {
    std::vector<QorCore::RefCountLogEntry> entries(count);
    for (uint64_t i = 0; i < count; ++i) {
      entries[i].RecordId = QorDataStructs::QorRecordId::ForDatastore(datastore, static_cast<uint16_t>(i % 60000 + 1));
      entries[i].RefDelta = delta;
    }
    return entries;
  };
  QorCore::RefCountLogsPageBlobWriter writer;
  // 30 entries fill most of the first page; 20 more cross into the second,
  // 330000 more make a rewrite of two pieces, of which one fails.
  // A log's first write has no entries before it to keep, but a log that
  // no longer reads has its datastore's counts given up.
  for (const Case& c :
       {Case{"resize", 0, 20}, Case{"upload", 0, 20}, Case{"metadata", 0, 20}, Case{"upload", 1, 330000},
        Case{"upload", 0, 20, true}, Case{"metadata", 0, 20, true}, Case{"upload", 1, 330000, true}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.passing) + " " + std::to_string(c.appended) +
                 (c.first ? " first" : ""));
    state_ = std::make_shared<FakePageBlobState>();
    const auto acknowledged = c.first ? entriesOf(0, 1) : entriesOf(30, 1);
    {
      auto file = OpenBlob(0, std::nullopt);
      if (!c.first) writer.Write(datastore, acknowledged, *file, true);
      state_->FailAfter(c.kind, c.passing, StorageException(QorAzureStorage::TransportFailure::Other, "reset"));
      EXPECT_THROW(writer.Write(datastore, entriesOf(c.appended, 2), *file, c.first), QorMisc::FilesystemException);
    }
    // The next process opens the blob afresh.
    state_->failures.clear();
    FilePageBlobBased reopened(QorTest::FakePageBlobPool(state_), session_, &stats_);
    std::vector<QorCore::RefCountLogEntry> read;
    try {
      read = writer.Read(reopened, path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_GE(read.size(), acknowledged.size());
    EXPECT_TRUE(std::equal(acknowledged.begin(), acknowledged.end(), read.begin()));
    // The failed append may be there whole or not at all, never in part.
    EXPECT_TRUE(read.size() == acknowledged.size() || read.size() == acknowledged.size() + c.appended) << read.size();
  }
}

// A first write cut short between its pages and its length (a crash, a
// refused save) leaves the file empty and its pages in the blob. The file
// opened on that blob is empty, and whatever grows it next (a resize, a write
// past a gap, a write of part of a page) brings back zeros where nothing was
// written since, not the bytes of the write that failed.
TEST_F(FilePageBlobBasedTest, AFileGrownAfterAFirstWriteCutShortShowsNoneOfThatWrite) {
  struct Case {
    const char* name;
    std::function<void(FilePageBlobBased&)> grow;
    uint64_t writtenFrom, writtenTo;  // the bytes the growth wrote (0x5A)
  };
  const auto write = [](uint64_t offset, uint64_t length) {
    return [offset, length](FilePageBlobBased& file) {
      file.Write(offset, length, std::vector<uint8_t>(length, 0x5A).data(), FileIoOrigin::Start);
    };
  };
  const Case cases[] = {
      {"resize", [](FilePageBlobBased& file) { file.Resize(1500); }, 0, 0},
      {"write past a gap", write(1400, 100), 1400, 1500},
      {"write of part of a page, then resize",
       [&](FilePageBlobBased& file) {
         write(0, 100)(file);
         file.Resize(1500);
       },
       0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = std::make_shared<FakePageBlobState>();
    {
      auto file = OpenBlob(0, std::nullopt);
      state_->Fail("metadata", StorageException(403, "AuthorizationFailure", "denied"));
      EXPECT_THROW(file->Write(0, 1536, std::vector<uint8_t>(1536, 0xAB).data(), FileIoOrigin::Start),
                   QorMisc::FilesystemException);
    }
    state_->failures.clear();
    ASSERT_EQ(state_->content.size(), 1536u);
    FilePageBlobBased reopened(QorTest::FakePageBlobPool(state_), session_, &stats_);
    EXPECT_EQ(reopened.GetSize(), 0u);
    c.grow(reopened);
    ASSERT_EQ(reopened.GetSize(), 1500u);
    std::vector<uint8_t> back(1500, 1);
    reopened.Read(0, back.size(), back.data(), FileIoOrigin::Start);
    for (uint64_t i = 0; i < back.size(); ++i) {
      const uint8_t expected = i >= c.writtenFrom && i < c.writtenTo ? 0x5A : 0;
      if (back[i] != expected) {
        ADD_FAILURE() << "byte " << i << " reads " << int(back[i]);
        break;
      }
    }
  }
}

}  // namespace FilePageBlobBasedTest
