#pragma once
// Helpers of the Redis client tests: short retry settings, keys placed on a
// chosen instance, instance descriptors of test servers, and the global
// thread pool the cluster's per-instance tasks run on.

#include "server/config/RedisInstanceDescriptor.h"
#include "server/foundation/concurrency/GlobalThreadPool.h"
#include "server/foundation/util/Crc16.h"
#include "server/foundation/util/Md5Key.h"
#include "server/redis/RedisClient.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/RedisServerProcess.h"

#include <cstring>
#include <string>

namespace RedisTest {

// Tries 1 ms apart for 100 ms, where production tries a second apart for
// ten.
inline Redis::ClientSettings FastSettings() {
  Redis::ClientSettings settings;
  settings.GiveUpAfter = std::chrono::milliseconds(100);
  settings.RetryDelay = std::chrono::milliseconds(1);
  return settings;
}

inline QorDataStructs::Md5Key KeyOf(uint32_t seed) {
  QorDataStructs::Md5Key key;
  for (size_t i = 0; i < key.Bytes.size(); ++i)
    key.Bytes[i] = static_cast<uint8_t>((seed * 131 + i * 29) ^ (seed >> 3));
  std::memcpy(key.Bytes.data(), &seed, sizeof(seed));
  return key;
}

inline uint16_t CrcOf(const QorDataStructs::Md5Key& key) { return Crc16Xmodem(key.Bytes.data(), key.Bytes.size()); }

// The first key from `seed` on whose CRC modulo `modulo` is `remainder`.
inline QorDataStructs::Md5Key KeyWithShard(uint32_t remainder, uint32_t modulo, uint32_t& seed) {
  for (;; ++seed) {
    const auto key = KeyOf(seed);
    if (CrcOf(key) % modulo == remainder) {
      ++seed;
      return key;
    }
  }
}

inline std::string Bytes(const QorDataStructs::Md5Key& key) {
  return std::string(reinterpret_cast<const char*>(key.Bytes.data()), key.Bytes.size());
}

inline std::string IdBytes(uint64_t id) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(id >> (8 * i));
  return bytes;
}

inline QorMisc::RedisCache::RedisInstanceDescriptor Instance(const QorTest::RedisServerProcess& server) {
  return {"127.0.0.1", server.Password(), server.Port()};
}

class GlobalPoolScope {
 public:
  GlobalPoolScope() { QorMisc::Concurrency::AcquireGlobalThreadPool(8); }
  ~GlobalPoolScope() { QorMisc::Concurrency::ReleaseGlobalThreadPool(); }
  GlobalPoolScope(const GlobalPoolScope&) = delete;
  GlobalPoolScope& operator=(const GlobalPoolScope&) = delete;
};

}  // namespace RedisTest
