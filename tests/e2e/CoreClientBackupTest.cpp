// A host program on qor_core_client alone (bench/coreclient's qor_core_backup)
// backs up blocks with duplicates to a qor_server over loopback, several
// batches in flight, and restores them by id the same way. Every copy of a
// block gets the one id its block is stored under, also when the copies are
// in batches in flight at the same time or in one batch. The backup is
// durable when the program ends: the server killed then and started again
// gives every block back.

#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

namespace CoreClientBackupTestNames {

using QorEndToEnd::HostProcess;

constexpr size_t kBackupBlockSize = 64 * 1024;
constexpr size_t kBackupBatch = 16;
// Batches posted at once.
constexpr size_t kBackupInFlight = 3;
constexpr auto kBackupTimeout = std::chrono::seconds(300);
#if defined(__SANITIZE_ADDRESS__)
constexpr int kBackupMib = 16;
#else
constexpr int kBackupMib = 64;
#endif

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

#if defined(QOR_CORE_BACKUP_EXECUTABLE)
// Runs the program to its end; its stdout, after checking it exited with 0.
std::string RunBackupProgram(const std::filesystem::path& directory, const std::vector<std::string>& arguments) {
  HostProcess program(QOR_CORE_BACKUP_EXECUTABLE, arguments, directory);
  const int status = program.Wait();
  EXPECT_EQ(status, 0) << arguments.front() << ": " << program.Errors();
  return program.Output();
}
#endif

TEST(CoreClientBackupTest, BlocksComeBackByteExactAndEveryCopyOfABlockSharesItsId) {
#if !defined(QOR_CORE_BACKUP_EXECUTABLE)
  GTEST_SKIP() << "qor_core_backup is built with the benchmarks (QOR_BUILD_BENCH)";
#else
  QorTest::TempDirectory hostDirectory, work;
  const int port = RemotingTest::FreePort();
  auto startHost = [&] {
    auto started = std::make_unique<HostProcess>(
        QOR_SERVER_EXECUTABLE, std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)},
        hostDirectory.Path());
    EXPECT_TRUE(started->WaitForOutput("Storage server started", kBackupTimeout))
        << started->Output() << started->Errors();
    return started;
  };
  auto host = startHost();

  const auto blocksPath = work.Path() / "blocks.bin", idsPath = work.Path() / "ids.bin",
             restoredPath = work.Path() / "restored.bin";
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string generated = RunBackupProgram(
      work.Path(), {"generate", "--out", blocksPath.string(), "--mib", std::to_string(kBackupMib), "--seed", "7"});
  const size_t blockCount = size_t{kBackupMib} * 1024 * 1024 / kBackupBlockSize;
  EXPECT_NE(generated.find("distinct_blocks " + std::to_string(blockCount / 2) + "\n"), std::string::npos)
      << generated;
  const std::vector<std::string> batches = {"--batch", std::to_string(kBackupBatch), "--in-flight",
                                            std::to_string(kBackupInFlight)};
  std::vector<std::string> backup = {"backup", "--connect",     address, "--in", blocksPath.string(),
                                     "--ids",  idsPath.string()};
  backup.insert(backup.end(), batches.begin(), batches.end());
  RunBackupProgram(work.Path(), backup);
  host->Signal(SIGKILL);
  EXPECT_EQ(host->Wait(), -SIGKILL);
  host = startHost();
  std::vector<std::string> restore = {"restore", "--connect",          address, "--ids", idsPath.string(),
                                      "--out",   restoredPath.string()};
  restore.insert(restore.end(), batches.begin(), batches.end());
  RunBackupProgram(work.Path(), restore);

  const std::string blocks = ReadWhole(blocksPath), restored = ReadWhole(restoredPath), idBytes = ReadWhole(idsPath);
  ASSERT_EQ(blocks.size(), blockCount * kBackupBlockSize);
  ASSERT_EQ(idBytes.size(), blockCount * sizeof(uint64_t));
  // Compared whole rather than with EXPECT_EQ on the strings, whose failure
  // message would print 64 MiB.
  EXPECT_TRUE(restored == blocks) << "restored " << restored.size() << " bytes differ from the backed-up ones";

  std::vector<uint64_t> ids(blockCount);
  std::memcpy(ids.data(), idBytes.data(), idBytes.size());
  // Per distinct block, the id of its first copy; per id, the block.
  std::unordered_map<std::string_view, std::pair<size_t, uint64_t>> firstCopy;
  std::unordered_map<uint64_t, size_t> blockOf;
  size_t repeats = 0;
  size_t nearRepeats = 0;
  for (size_t i = 0; i < blockCount; ++i) {
    EXPECT_NE(ids[i], 0u) << "block " << i;
    const std::string_view block(blocks.data() + i * kBackupBlockSize, kBackupBlockSize);
    const auto [found, inserted] = firstCopy.try_emplace(block, i, ids[i]);
    const auto [first, firstId] = found->second;
    if (!inserted) {
      ++repeats;
      // The first copy's batch may still have been in flight.
      if (i / kBackupBatch < first / kBackupBatch + kBackupInFlight) ++nearRepeats;
      EXPECT_EQ(ids[i], firstId) << "block " << i << " repeats block " << first << " but got another id";
    }
    const auto [owner, added] = blockOf.try_emplace(ids[i], i);
    if (!added) {
      EXPECT_TRUE(std::string_view(blocks.data() + owner->second * kBackupBlockSize, kBackupBlockSize) == block)
          << "blocks " << owner->second << " and " << i << " differ but got the same id";
    }
  }
  EXPECT_EQ(repeats, blockCount / 2);
  EXPECT_GT(nearRepeats, 0u);
#endif
}

}  // namespace CoreClientBackupTestNames
