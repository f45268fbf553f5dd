#pragma once
// Helpers shared by the dedupe cache tests: keys placed in chosen buckets, a
// fixture with a file factory for the cache file, the global pool the file
// transfers run on, and an independent MD5.

#include "server/dedupecache/BuiltInDedupeCacheFileHeader.h"
#include "server/dedupecache/BuiltInDedupeCacheTable.h"
#include "server/datastores/records/Md5Key.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "server/foundation/tests/support/FaultInjectingFileFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QorTest {

// A key whose bucket-choice bytes (3 to 10) hold `bucketValue` and whose other
// bytes spell `index`, so keys of one bucket value differ by index.
inline QorDataStructs::Md5Key KeyWithBucketValue(uint64_t bucketValue, uint32_t index) {
  QorDataStructs::Md5Key key;
  std::memcpy(key.Bytes.data() + 3, &bucketValue, sizeof(bucketValue));
  key.Bytes[0] = static_cast<uint8_t>(index);
  key.Bytes[1] = static_cast<uint8_t>(index >> 8);
  key.Bytes[2] = static_cast<uint8_t>(index >> 16);
  key.Bytes[11] = static_cast<uint8_t>(index >> 24);
  key.Bytes[15] = 0xA5;
  return key;
}

// Keys spread over the buckets by a simple mix of the index.
inline QorDataStructs::Md5Key SpreadKey(uint32_t index) {
  uint64_t mixed = (index + 1) * 0x9E3779B97F4A7C15ull;
  mixed ^= mixed >> 29;
  return KeyWithBucketValue(mixed, index);
}

inline QorDataStructs::QorRecordId RecordIdFor(uint32_t index) {
  return QorDataStructs::QorRecordId::Make(1, 1, 7, static_cast<uint16_t>(index % 65535 + 1), 1);
}

inline std::array<uint8_t, 16> Md5Of(const void* data, size_t length) {
  std::array<uint8_t, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// The MD5 of a file's bytes from `offset` to the end, read in pieces.
inline std::array<uint8_t, 16> Md5OfFileFrom(const std::string& path, uint64_t offset) {
  std::array<uint8_t, 16> digest{};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return digest;
  }
  std::fseek(file, static_cast<long>(offset), SEEK_SET);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) EVP_DigestUpdate(context, buffer.data(), read);
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest.data(), &size);
  EVP_MD_CTX_free(context);
  std::fclose(file);
  return digest;
}

// A local file factory that cannot map files, as the cloud page-blob factory.
class NoMappingFileFactory : public QorMisc::Filesystem::FileFactory {
 public:
  std::unique_ptr<QorMisc::Filesystem::IFileMmf> OpenOrCreateMemoryMappedFile(
      const std::string&, QorMisc::Filesystem::OpenMode, QorMisc::Filesystem::CreateMode,
      const QorMisc::Filesystem::WriteSessionId&) override {
    throw QorMisc::InvalidOperationException("Memory-mapping is not supported by this factory");
  }
};

// The file factory of the cache file (one that injects faults unless a test
// puts another in its place), a directory for the files, and the global pool.
// The fixture owns what the services under test use; each test makes and
// ends its services inside its body, before the fixture's members end.
class DedupeCacheFileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QorMisc::Concurrency::AcquireGlobalThreadPool(4);
    UseFileFactory(std::make_shared<QorMisc::Filesystem::FileFactory>());
  }
  void TearDown() override { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }

  void UseFileFactory(std::shared_ptr<QorMisc::Filesystem::IFileFactory> inner) {
    files_ = std::make_shared<FaultInjectingFileFactory>(std::move(inner));
    cacheFiles_ = files_;
  }

  std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }

  // What `call` threw, as a QorException; fails the test when it threw
  // nothing or something else.
  static std::shared_ptr<QorMisc::QorException> Failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const QorMisc::QorException&) {
      return QorMisc::ToQorException(std::current_exception());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
      return nullptr;
    }
    ADD_FAILURE() << "nothing was thrown";
    return nullptr;
  }

  TempDirectory directory_;
  std::shared_ptr<FaultInjectingFileFactory> files_;
  // The factory a cache made by the test opens its file through.
  std::shared_ptr<QorMisc::Filesystem::IFileFactory> cacheFiles_;
};

}  // namespace QorTest
