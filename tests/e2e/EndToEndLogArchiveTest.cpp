// The server's log files through the exports: a server started from its XML
// configuration lists its current log file and archives it as a deduped
// file, which the ordinary deduped-file operations open read-only, read back
// to the log file's bytes and delete.

#include "server/api/tests/ServerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

namespace EndToEndLogArchiveTestNames {

using QorDataStructs::QorErrorCodes;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

constexpr uint32_t kArchiveBlock = 2048;
// Room for one stored record: an incompressible record grows a little.
constexpr uint32_t kArchiveReadSize = kArchiveBlock + 4096;

TEST(EndToEndLogArchiveTest, TheCurrentLogFileIsListedSavedAndReadBack) {
  ServerDirectory directory;
  RunningServer server(directory);
  ASSERT_TRUE(server.Started());

  std::vector<QorDataStructs::LogFileDescription> listed;
  ASSERT_EQ(server->GetLogFilesDescriptionsList(listed), 0u);
  const QorDataStructs::LogFileDescription* current = nullptr;
  for (const auto& entry : listed) {
    if (entry.Size > 0) current = &entry;
  }
  ASSERT_NE(current, nullptr) << "no log file with content is listed";
  const std::string name(current->GetPath());
  const std::filesystem::path logPath = directory.Root() / "logs" / name;
  ASSERT_TRUE(std::filesystem::is_regular_file(logPath)) << name;
  // The server logs on meanwhile: the file only grows.
  EXPECT_LE(uint64_t{current->Size}, std::filesystem::file_size(logPath));

  std::string archive;
  ASSERT_EQ(server->SaveLogFileToDedupedFile(name, archive), 0u);
  ASSERT_TRUE(std::regex_match(archive, std::regex("tmp/[0-9a-f-]{36}"))) << archive;
  // A name that leaves the log folder is refused.
  std::string refused = "untouched";
  EXPECT_EQ(server->SaveLogFileToDedupedFile("../server.xml", refused), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(refused, "");

  // The archive opens read-only as a format-1 file of 2048-byte records.
  const QorDataStructs::Uuid readerId{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2}};
  const QorDataStructs::CallerInfo caller = QorDataStructs::CallerInfo::Local(readerId);
  const QorRemoteCommon::WriteSession reader = QorRemoteCommon::WriteSession::Local(readerId);
  QorDataStructs::DedupedFileInfo info;
  ASSERT_EQ(server->OpenDedupedFile(archive.c_str(), caller, info, 2), 0u);
  EXPECT_EQ(info.IndexFileFormat, 1u);
  EXPECT_EQ(info.BlockSize, kArchiveBlock);
  EXPECT_GE(uint64_t{info.FileSize}, uint64_t{current->Size});
  ASSERT_EQ(info.BlockCount, (info.FileSize + kArchiveBlock - 1) / kArchiveBlock);
  const QorDataStructs::DedupedFileHandle handle{static_cast<uint64_t>(info.Handle), info.Mode};

  // Every position, read and decoded, then cut to the file size: the log
  // file's first bytes, and zero padding after them.
  const uint64_t count = info.BlockCount;
  std::vector<uint8_t> stored(count * kArchiveReadSize);
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  std::vector<QorErrorCodes> errors;
  uint64_t bytes = 0;
  const std::vector<QorDataStructs::ChunkDescriptor> all = {{0, count, 0, 0}};
  ASSERT_EQ(server->ReadRawDataInDedupedFile(reader, kArchiveReadSize, count, metadata, stored.data(), bytes, handle,
                                             1, all.data(), errors),
            0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(count, QorDataStructs::QorNoError));
  ASSERT_EQ(metadata.size(), count);
  const Compression::AlgorithmDescription zstd{Compression::caZStd, 0};
  const QorCore::DataCompressor compressor(&zstd);
  const uint8_t noKey[32] = {};
  std::vector<QorDataStructs::QorRecordMetadata> copy;
  std::vector<uint8_t> plain;
  compressor.ProcessRecordsForRead(stored.data(), metadata, copy, count, kArchiveBlock, noKey, plain, errors);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(count, QorDataStructs::QorNoError));
  ASSERT_EQ(plain.size(), count * kArchiveBlock);
  const std::string log = QorTest::ReadWholeFile(logPath);
  ASSERT_GE(log.size(), info.FileSize);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(info.FileSize), log.begin()));
  EXPECT_TRUE(std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(info.FileSize), plain.end(),
                          [](uint8_t byte) { return byte == 0; }));
  ASSERT_EQ(server->CloseDedupedFile(handle, reader), 0u);

  // Deleting the archive takes it out of its folder at once.
  QorDataStructs::DedupedFileName slot{};
  std::memcpy(slot.data(), archive.data(), archive.size());
  std::vector<QorErrorCodes> deleted;
  ASSERT_EQ(server->DeleteDedupedFiles(reader, {slot}, deleted), 0u);
  EXPECT_EQ(deleted, std::vector<QorErrorCodes>{QorDataStructs::QorNoError});
  QorDataStructs::DedupedFileInfo gone;
  EXPECT_EQ(server->OpenDedupedFile(archive.c_str(), caller, gone, 2), QorDataStructs::QorSimpleFileDoesNotExist);
  uint64_t start = 0;
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  ASSERT_EQ(server->ListDedupeFiles(reader, "tmp", 1, 0, 0, ~uint64_t{0}, start, entries), 0u);
  EXPECT_TRUE(entries.empty());
}

}  // namespace EndToEndLogArchiveTestNames
