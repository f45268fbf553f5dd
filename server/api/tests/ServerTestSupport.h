#pragma once
// Starting real in-process servers from the exports in tests: a server
// directory with the host's default configuration (optionally changed), the
// server's log text, and a server handle that stops its server.

#include "qor/LocalServerExports.h"
#include "server/config/XmlConfigurationFile.h"
#include "server/host/DefaultConfiguration.h"
#include "server/datastores/validation/DataCompressor.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace QorServerTest {

// A data directory with its configuration file "server.xml".
class ServerDirectory {
 public:
  using Change = std::function<void(QorMisc::XmlServiceConfiguration&)>;

  explicit ServerDirectory(const Change& change = {}) { Rewrite(change); }

  // Writes the configuration again, from the defaults.
  void Rewrite(const Change& change = {}) {
    auto configuration = QorHost::MakeDefaultConfiguration(Root());
    if (change) change(configuration);
    QorMisc::SaveXmlConfigurationFile(configuration, ConfigurationPath().string(), false);
  }

  const std::filesystem::path& Root() const { return directory_.Path(); }
  std::filesystem::path ConfigurationPath() const { return Root() / "server.xml"; }

  // The text of every log file, oldest file first.
  std::string Logs() const {
    std::string text;
    const auto logs = Root() / "logs";
    if (!std::filesystem::exists(logs)) return text;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) text += QorTest::ReadWholeFile(file);
    return text;
  }

 private:
  QorTest::TempDirectory directory_;
};

inline size_t CountOccurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A server started from a directory's configuration; stopped by Stop or at
// the end of the scope.
class RunningServer {
 public:
  explicit RunningServer(const ServerDirectory& directory) {
    const uint64_t code =
        StartServerWithFilesystemStorageXmlConfig(directory.ConfigurationPath().string().c_str(), 0, &server_);
    EXPECT_EQ(code, 0u) << "the server did not start";
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  QorApi::IStorageApi* operator->() const { return server_; }
  QorApi::IStorageApi* Get() const { return server_; }
  bool Started() const { return server_ != nullptr; }

  // StopServer's code; `expected` is what it must be.
  uint64_t Stop(uint64_t expected = 0) {
    if (server_ == nullptr) return 0;
    const uint64_t code = StopServer(server_);
    EXPECT_EQ(code, expected);
    server_ = nullptr;
    return code;
  }

 private:
  QorApi::IStorageApi* server_ = nullptr;
};

// A batch of normal records as a client hands them to the server: record i
// holds the content of `variants[i]`, so equal variants are duplicates (same
// bytes, same key). Keys are unique per variant in every byte range the
// server uses.
struct RecordBatch {
  std::vector<uint8_t> Data;
  std::vector<QorDataStructs::QorRecordMetadata> Metadata;
  std::vector<QorDataStructs::QorRecordKey> Keys;
  uint32_t RecordSize = 0;

  const uint8_t* RecordData(size_t i) const { return Data.data() + i * RecordSize; }
};

inline QorDataStructs::QorRecordKey KeyOfVariant(uint32_t variant) {
  QorDataStructs::QorRecordKey key;
  std::mt19937_64 random(0x9E3779B97F4A7C15ull ^ variant);
  auto* bytes = reinterpret_cast<uint8_t*>(&key);
  for (size_t i = 0; i < sizeof(key); ++i) bytes[i] = static_cast<uint8_t>(random());
  std::memcpy(bytes + 32, &variant, sizeof(variant));
  return key;
}

inline RecordBatch MakeRecords(const std::vector<uint32_t>& variants, uint32_t recordSize) {
  RecordBatch batch;
  batch.RecordSize = recordSize;
  batch.Data.resize(variants.size() * size_t{recordSize});
  for (size_t i = 0; i < variants.size(); ++i) {
    std::mt19937 random(variants[i] * 7919u + 17u);
    std::generate_n(batch.Data.begin() + static_cast<std::ptrdiff_t>(i * recordSize), recordSize,
                    [&random] { return static_cast<uint8_t>(random()); });
    QorDataStructs::QorRecordMetadata metadata;
    metadata.Key = KeyOfVariant(variants[i]);
    metadata.DataSize = recordSize;
    batch.Metadata.push_back(metadata);
    batch.Keys.push_back(metadata.Key);
  }
  return batch;
}

inline std::vector<uint32_t> Variants(uint32_t first, uint32_t count) {
  std::vector<uint32_t> variants(count);
  for (uint32_t i = 0; i < count; ++i) variants[i] = first + i;
  return variants;
}

// A batch as a client of the storage service makes it: plain records of
// `recordSize` bytes (record i holds the content of `variants[i]`), their
// dedupe keys and their processed form (checksummed, not compressed, not
// encrypted) that the server stores.
struct ProcessedBatch {
  std::vector<uint8_t> Plain;
  std::vector<uint8_t> Data;
  std::vector<QorDataStructs::QorRecordMetadata> Metadata;
  std::vector<QorDataStructs::QorRecordKey> Keys;
  uint32_t RecordSize = 0;

  size_t Count() const { return Metadata.size(); }
  // The processed bytes of record i.
  std::vector<uint8_t> StoredRecord(size_t i) const {
    size_t offset = 0;
    for (size_t r = 0; r < i; ++r) offset += Metadata[r].DataSize;
    return {Data.begin() + static_cast<std::ptrdiff_t>(offset),
            Data.begin() + static_cast<std::ptrdiff_t>(offset + Metadata[i].DataSize)};
  }
};

inline const Compression::AlgorithmDescription& NoCompression() {
  static const Compression::AlgorithmDescription none{Compression::caNone, 0};
  return none;
}

inline ProcessedBatch MakeProcessedRecords(const std::vector<uint32_t>& variants, uint32_t recordSize) {
  const RecordBatch plain = MakeRecords(variants, recordSize);
  ProcessedBatch batch;
  batch.Plain = plain.Data;
  batch.RecordSize = recordSize;
  const QorCore::DataCompressor compressor(&NoCompression());
  const uint8_t noKey[32] = {};
  std::vector<QorDataStructs::QorErrorCodes> errors;
  compressor.CalculateDedupeKeys(batch.Plain.data(), variants.size(), recordSize, 0, noKey, batch.Keys, errors);
  EXPECT_EQ(errors, std::vector<QorDataStructs::QorErrorCodes>(variants.size(), QorDataStructs::QorNoError));
  compressor.ProcessRecordsForWrite(batch.Plain.data(), variants.size(), recordSize, 0, noKey, batch.Data,
                                    batch.Metadata, errors);
  EXPECT_EQ(errors, std::vector<QorDataStructs::QorErrorCodes>(variants.size(), QorDataStructs::QorNoError));
  for (size_t i = 0; i < batch.Metadata.size(); ++i) batch.Metadata[i].Key = batch.Keys[i];
  return batch;
}

// The plain records back from stored data and metadata as ReadRawRecords
// returns them.
inline std::vector<uint8_t> RestorePlain(const uint8_t* stored,
                                         const std::vector<QorDataStructs::QorRecordMetadata>& metadata,
                                         uint32_t recordSize, std::vector<QorDataStructs::QorErrorCodes>& errors) {
  const QorCore::DataCompressor compressor(&NoCompression());
  const uint8_t noKey[32] = {};
  std::vector<QorDataStructs::QorRecordMetadata> copy;
  std::vector<uint8_t> plain;
  compressor.ProcessRecordsForRead(stored, metadata, copy, metadata.size(), recordSize, noKey, plain, errors);
  return plain;
}

// In a child process beside a running server: starts a second server on
// `configuration`, writes what its start said to `refusalFile` and exits 0
// when the start was refused with 6 (a folder held by the running one), else
// 7.
[[noreturn]] inline void ExitWithTheRefusalOfASecondStart(const std::string& configuration,
                                                          const std::filesystem::path& refusalFile) {
  QorApi::IStorageApi* second = nullptr;
  const uint64_t code = StartServerWithFilesystemStorageXmlConfig(configuration.c_str(), 0, &second);
  {
    std::ofstream out(refusalFile);
    out << GetLastServerErrorText();
  }
  _exit(code == QorDataStructs::QorServiceAlreadyRunning ? 0 : 7);
}

}  // namespace QorServerTest
