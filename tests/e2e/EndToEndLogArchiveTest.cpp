// The server's log files through the exports: a server started from its XML
// configuration lists its current log file and archives it as a deduped
// file, whose index (read from the deduped-files folder) names records that
// the storage API reads back to the log file's bytes.

#include "server/api/tests/ServerTestSupport.h"
#include "server/dedupedfiles/formats/DedupedFileHeader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace EndToEndLogArchiveTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorServerTest::RunningServer;
using QorServerTest::ServerDirectory;

constexpr uint32_t kArchiveBlock = 2048;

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
  EXPECT_LE(current->Size, std::filesystem::file_size(logPath));

  std::string archive;
  ASSERT_EQ(server->SaveLogFileToDedupedFile(name, archive), 0u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(archive, match, std::regex("tmp/([0-9a-f-]{36})"))) << archive;
  // A name that leaves the log folder is refused.
  std::string refused = "untouched";
  EXPECT_EQ(server->SaveLogFileToDedupedFile("../server.xml", refused), QorDataStructs::QorInvalidParameter);
  EXPECT_EQ(refused, "");

  // The archive's header and index as the deduped-files folder holds them.
  const std::string index = QorTest::ReadWholeFile(directory.Root() / "deduped-files" / "tmp" / match[1].str());
  ASSERT_GE(index.size(), QorCore::DedupedFileIo::DedupedFileHeader::Size);
  const auto header = QorCore::DedupedFileIo::DedupedFileHeader::Decode(reinterpret_cast<const uint8_t*>(index.data()));
  EXPECT_EQ(header.IndexFileFormat, 1u);
  EXPECT_EQ(header.BlockSize, kArchiveBlock);
  EXPECT_GE(header.FileSize, current->Size);
  ASSERT_EQ(header.BlockCount, (header.FileSize + kArchiveBlock - 1) / kArchiveBlock);
  ASSERT_GE(index.size(), QorCore::DedupedFileIo::DedupedFileHeader::Size + 8 * header.BlockCount);
  std::vector<QorRecordId> ids(header.BlockCount);
  std::memcpy(ids.data(), index.data() + QorCore::DedupedFileIo::DedupedFileHeader::Size, 8 * ids.size());

  // Every position, read and decoded, then cut to the file size: the log
  // file's first bytes.
  std::vector<uint8_t> stored(ids.size() * kArchiveBlock);
  std::vector<QorDataStructs::QorRecordMetadata> metadata;
  std::vector<QorErrorCodes> errors;
  uint64_t bytes = 0;
  const QorRemoteCommon::WriteSession reader =
      QorRemoteCommon::WriteSession::Local(QorDataStructs::Uuid{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2}});
  ASSERT_EQ(
      server->ReadRawRecords(reader, ids.data(), stored.data(), metadata, bytes, ids.size(), kArchiveBlock, errors),
      0u);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  const Compression::AlgorithmDescription zstd{Compression::caZStd, 0};
  const QorCore::DataCompressor compressor(&zstd);
  const uint8_t noKey[32] = {};
  std::vector<QorDataStructs::QorRecordMetadata> copy;
  std::vector<uint8_t> plain;
  compressor.ProcessRecordsForRead(stored.data(), metadata, copy, ids.size(), kArchiveBlock, noKey, plain, errors);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), QorDataStructs::QorNoError));
  ASSERT_GE(plain.size(), header.FileSize);
  const std::string log = QorTest::ReadWholeFile(logPath);
  ASSERT_GE(log.size(), header.FileSize);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(header.FileSize), log.begin()));
  EXPECT_TRUE(std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(header.FileSize), plain.end(),
                          [](uint8_t byte) { return byte == 0; }));
}

}  // namespace EndToEndLogArchiveTestNames
