/*
 * Builds one settings value from environment variables read through the caller's lookup. The two
 * switches test presence alone, while the compression choice compares text and parses a level just
 * for caZStd. A level that cannot be used falls back to the processor's default algorithm, so no
 * error is reported.
 */
#include "clients/core/EnvironmentSettings.h"

#include "platform/dataprocessor/DataProcessorApi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace QorCoreClient {

namespace {

Compression::AlgorithmDescription DefaultCompression() {
  Compression::AlgorithmDescription algorithm;
  GetDefaultCompressionAlgorithm(&algorithm);
  return algorithm;
}

Compression::AlgorithmDescription ZStdAtLevel(const char* levelText) {
  if (levelText == nullptr) return DefaultCompression();
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good level.
  errno = 0;
  char* end = nullptr;
  const long long level = std::strtoll(levelText, &end, 10);
  // No digits leave end at levelText. "12x" gives 12; "3000000000" fits long long but not int32_t
  // and gives the default.
  if (end == levelText || errno == ERANGE || level < std::numeric_limits<int32_t>::min() ||
      level > std::numeric_limits<int32_t>::max()) {
    return DefaultCompression();
  }
  return {Compression::caZStd, static_cast<int32_t>(level)};
}

}  // namespace

CoreClientSettings ReadCoreClientSettings(const EnvironmentLookup& lookup) {
  CoreClientSettings settings;
  settings.CalculateSha256 = lookup("QOR_CALCULATE_SHA256") != nullptr;
  settings.DetectCollisions = lookup("QOR_DETECT_COLLISIONS_ON_DEDUP") != nullptr;
  const char* algorithm = lookup("QOR_COMPRESSION_ALGORITHM");
  if (algorithm == nullptr) {
    settings.Compression = DefaultCompression();
  } else if (std::strcmp(algorithm, "caNone") == 0) {
    settings.Compression = {Compression::caNone, 0};
  } else if (std::strcmp(algorithm, "caLzo") == 0) {
    settings.Compression = {Compression::caLzo, 0};
  } else if (std::strcmp(algorithm, "caZStd") == 0) {
    settings.Compression = ZStdAtLevel(lookup("QOR_COMPRESSION_LEVEL"));
  } else {
    settings.Compression = {Compression::caNone, 0};
  }
  return settings;
}

}  // namespace QorCoreClient
