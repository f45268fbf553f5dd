// Reads and writes of simple files through the service's queue: codes instead
// of exceptions, chunked transfers, and file objects that outlive their last
// close while a transfer uses them.
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/ForwardingFile.h"
#include "server/simplefiles/tests/SimpleFileTestSupport.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace SimpleFileIoTestNames {

using QorCore::SimpleFileChunk;
using QorCore::ExecutionQueueItems::SimpleFileRead;
using QorCore::ExecutionQueueItems::SimpleFileWrite;
using QorMisc::Filesystem::FileIoOrigin;
using QorTest::FaultRule;
using QorTest::FileFault;
using QorTest::LogCapture;
using QorTest::SimpleFilesHarness;

// Hands the service a shared work item and returns its Outcome: 0 on success, otherwise an error
// code. The chunk list is empty, so offset and size describe the transfer. The origin stays a raw
// number so that a test can pass one the service does not know.
uint64_t ReadThroughQueue(QorCore::SimpleFileService& service, void* buffer, const std::string& path, uint64_t offset,
                          uint32_t size, uint32_t origin = 0) {
  return service
      .DoReadSimpleFileWorkAsync(std::make_shared<SimpleFileRead>(buffer, offset, size, QorCore::ToSimpleFilePath(path),
                                                                  origin, std::vector<SimpleFileChunk>()))
      ->Outcome;
}

// The counterpart of ReadThroughQueue, with the origin fixed at 0. The work item takes a mutable
// pointer even for a write, hence the cast; callers must keep the data alive until this returns.
uint64_t WriteThroughQueue(QorCore::SimpleFileService& service, const void* data, const std::string& path,
                           uint64_t offset, uint32_t size) {
  return service
      .DoWriteSimpleFileWorkAsync(std::make_shared<SimpleFileWrite>(
          const_cast<void*>(data), offset, size, QorCore::ToSimpleFilePath(path), 0, std::vector<SimpleFileChunk>()))
      ->Outcome;
}

// Offset and size are passed as 0 because each chunk carries its own pair. One contiguous buffer
// serves the whole list, so it must hold the sum of the chunk lengths.
uint64_t ChunkedThroughQueue(QorCore::SimpleFileService& service, bool write, void* buffer, const std::string& path,
                             std::vector<SimpleFileChunk> chunks) {
  const auto where = QorCore::ToSimpleFilePath(path);
  if (write) {
    return service.DoWriteSimpleFileWorkAsync(std::make_shared<SimpleFileWrite>(buffer, 0, 0, where, 0, chunks))
        ->Outcome;
  }
  return service.DoReadSimpleFileWorkAsync(std::make_shared<SimpleFileRead>(buffer, 0, 0, where, 0, chunks))->Outcome;
}

// Byte i holds i modulo 256. The sizes used here, 200 and 64, stay below the wrap, so each byte is
// unique and one read from the wrong offset shows up.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

TEST(SimpleFileIoTest, FailuresComeBackAsCodesAndAreLogged) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  // 50 bytes long, so the read of 10 bytes at offset 45 below would end at 55, five past the end.
  const std::string open = service.CreateSimpleFileNamed(harness.PathOf("open"), 50);
  const std::string closed = harness.PathOf("closed");
  std::vector<uint8_t> buffer(100);

  // Must exist before the table below, whose initializers already send the requests.
  LogCapture log;
  struct Case {
    const char* name;
    uint64_t code;
    // A reference, so the strings it binds to must outlive the table; both are locals of this
    // test.
    const std::string& path;
    const char* logged;
  };
  // The requests run here, in list order, while the array is being initialised; the loop further
  // down only compares what they left.
  const Case cases[] = {
      {"read of a file that is not open", ReadThroughQueue(service, buffer.data(), closed, 0, 10), closed,
       " read has failed"},
      {"write of a file that is not open", WriteThroughQueue(service, buffer.data(), closed, 0, 10), closed,
       " write has failed"},
      {"chunked read of a file that is not open", ChunkedThroughQueue(service, false, buffer.data(), closed, {{0, 1}}),
       closed, " read has failed"},
      {"read past the end", ReadThroughQueue(service, buffer.data(), open, 45, 10), open, " read has failed"},
      {"unknown origin", ReadThroughQueue(service, buffer.data(), open, 0, 10, 7), open, " read has failed"},
  };
  const auto records = log.Records();
  // Matched to the cases by index: a case added or moved above needs the same change here.
  const uint64_t expected[] = {QorDataStructs::QorSimpleFileNotOpen, QorDataStructs::QorSimpleFileNotOpen,
                               QorDataStructs::QorSimpleFileNotOpen, QorDataStructs::QorFilesystemError,
                               QorDataStructs::QorInvalidParameter};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].code, expected[i]);
    const auto logged = LogCapture::Find(records, "Simple file " + cases[i].path + cases[i].logged);
    // Fatal, unlike the other checks, because the next lines index the first match.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].service, QorLogger::LogService::SimpleFileService);
    EXPECT_EQ(logged[0].severity, QorLogger::LogSeverity::Error);
  }
  // A file that is not open leaves a record of its own besides the failed transfer's.
  EXPECT_FALSE(LogCapture::Find(records, "Simple file " + closed + " has not been open").empty());
}

TEST(SimpleFileIoTest, ChunksTransferBackToBackInListOrder) {
  SimpleFilesHarness harness;
  auto& service = harness.Start();
  const std::string path = service.CreateSimpleFileNamed(harness.PathOf("chunks"), 0);
  const auto content = Pattern(200);
  ASSERT_EQ(WriteThroughQueue(service, content.data(), path, 0, 200), 0u);

  // 0xEE is 238, a value the 200-byte pattern does not contain, so a byte the read left untouched
  // cannot pass for content.
  std::vector<uint8_t> buffer(15, 0xEE);
  // The list runs against file order on purpose: bytes 100 to 109 land in buffer[0..9], then bytes
  // 0 to 4 in buffer[10..14].
  ASSERT_EQ(ChunkedThroughQueue(service, false, buffer.data(), path, {{100, 10}, {0, 5}}), 0u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], content[100 + i]) << i;
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(buffer[10 + i], content[i]) << i;
  EXPECT_EQ(ChunkedThroughQueue(service, false, buffer.data(), path, {}), 0u);
  // Only the low 32 bits of a chunk's length count.
  std::vector<uint8_t> patch = {0xA1, 0xA2, 0xA3};
  // The first length is 4294967298, whose low 32 bits are 2: 0xA1 and 0xA2 go to offsets 7 and 8,
  // and the next chunk takes 0xA3 from the third byte of the buffer to offset 150.
  ASSERT_EQ(ChunkedThroughQueue(service, true, patch.data(), path, {{7, (uint64_t{1} << 32) | 2}, {150, 1}}), 0u);
  std::vector<uint8_t> back(200);
  ASSERT_EQ(ReadThroughQueue(service, back.data(), path, 0, 200), 0u);
  EXPECT_EQ(back[7], 0xA1);
  EXPECT_EQ(back[8], 0xA2);
  // Shows that the first chunk stopped after two bytes.
  EXPECT_EQ(back[9], content[9]);
  EXPECT_EQ(back[150], 0xA3);

  // A failing chunk ends the request; the chunks before it stay written.
  harness.Files().InjectFault(FaultRule{.operation = FileFault::Write, .pathPart = "chunks", .skip = 1});
  std::vector<uint8_t> two = {0x51, 0x52};
  // The injected fault lets one write through, so the chunk at 20 succeeds and the one at 21
  // fails.
  EXPECT_EQ(ChunkedThroughQueue(service, true, two.data(), path, {{20, 1}, {21, 1}}),
            uint64_t{QorDataStructs::QorFilesystemError});
  ASSERT_EQ(ReadThroughQueue(service, back.data(), path, 0, 200), 0u);
  EXPECT_EQ(back[20], 0x51);
  EXPECT_EQ(back[21], content[21]);
}

// Local files whose reads wait at a gate while it is armed, and which report
// their destruction.
class GatedFile : public QorTest::ForwardingFile {
 public:
  // Shared by the test, the factory and the files it makes. Armed and Entered are guarded by
  // Mutex; Destroyed is atomic because the destructor sets it without the lock.
  struct Gate {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Armed = false;
    // Set by any read, armed or not, and never cleared, so waiting for it proves something only if
    // no read came earlier.
    bool Entered = false;
    std::atomic<bool> Destroyed{false};
  };

  GatedFile(std::unique_ptr<IFile> inner, std::shared_ptr<Gate> gate)
      : ForwardingFile(std::move(inner)), gate_(std::move(gate)) {}
  ~GatedFile() override { gate_->Destroyed = true; }

  // Announces itself before it waits, so the test can tell that a transfer is inside this object.
  // While the gate is not armed the wait returns at once.
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, QorMisc::Filesystem::FileIoOrigin origin) override {
    std::unique_lock lock(gate_->Mutex);
    gate_->Entered = true;
    gate_->Changed.notify_all();
    gate_->Changed.wait(lock, [this] { return !gate_->Armed; });
    // The real read runs without the gate's mutex, leaving the test free to take it.
    lock.unlock();
    return ForwardingFile::Read(offset, length, buffer, origin);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Wraps the files of both ways to open, so either one yields a gated file.
class GatedFileFactory : public QorMisc::Filesystem::FileFactory {
 public:
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateWithParents(
      const std::string& path, uint64_t expectedSize, bool& created,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    return std::make_unique<GatedFile>(FileFactory::OpenOrCreateWithParents(path, expectedSize, created, session),
                                       Gate);
  }
  std::unique_ptr<QorMisc::Filesystem::IFile> OpenOrCreateFile(
      const std::string& path, QorMisc::Filesystem::OpenMode openMode, QorMisc::Filesystem::CreateMode createMode,
      const QorMisc::Filesystem::WriteSessionId& session) override {
    return std::make_unique<GatedFile>(FileFactory::OpenOrCreateFile(path, openMode, createMode, session), Gate);
  }

  // One gate for all files of this factory: Destroyed does not tell which of them went, so a test
  // must reset it before watching a particular one.
  std::shared_ptr<GatedFile::Gate> Gate = std::make_shared<GatedFile::Gate>();
};

TEST(SimpleFileIoTest, ALastCloseLeavesTheFileObjectToATransferStillUsingIt) {
  SimpleFilesHarness harness;
  auto files = std::make_shared<GatedFileFactory>();
  harness.Services().SimpleFilesFileFactory = files;
  auto& service = harness.Start();
  const std::string path = service.CreateSimpleFileNamed(harness.PathOf("busy"), 0);
  const auto content = Pattern(64);
  ASSERT_EQ(WriteThroughQueue(service, content.data(), path, 0, 64), 0u);
  // Opened, not created: the last close of a created file syncs it, which
  // waits for the read.
  service.CloseSimpleFile(path);
  service.OpenSimpleFile(path);

  auto& gate = *files->Gate;
  {
    std::lock_guard lock(gate.Mutex);
    // The created file's object is gone; the opened one's is watched.
    gate.Destroyed = false;
    gate.Armed = true;
  }
  // Declared before the future, whose destructor waits for the thread, so the buffer outlives the
  // read even if the test leaves early.
  std::vector<uint8_t> buffer(64);
  // Needs its own thread, as the call does not return until the gate opens.
  auto read = std::async(std::launch::async, [&] { return ReadThroughQueue(service, buffer.data(), path, 0, 64); });
  {
    std::unique_lock lock(gate.Mutex);
    // Without this wait the close could overtake the read, which would then find the file not
    // open.
    gate.Changed.wait(lock, [&] { return gate.Entered; });
  }
  // Has to return while the read is still held: the gate opens only further down, so a close that
  // waited for the read would hang the test.
  service.CloseSimpleFile(path);
  EXPECT_FALSE(gate.Destroyed);
  {
    std::lock_guard lock(gate.Mutex);
    gate.Armed = false;
    gate.Changed.notify_all();
  }
  EXPECT_EQ(read.get(), 0u);
  EXPECT_EQ(buffer, content);
  // Checked after the read returned its result: by then the transfer, the last user, must have let
  // go of the object.
  EXPECT_TRUE(gate.Destroyed);
}

}  // namespace SimpleFileIoTestNames
