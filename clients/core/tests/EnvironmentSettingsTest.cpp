// The settings the environment selects, from a table of environments.

#include "clients/core/EnvironmentSettings.h"

#include "platform/dataprocessor/DataProcessorApi.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace EnvironmentSettingsTestNames {

using Compression::AlgorithmDescription;
using QorCoreClient::CoreClientSettings;
using Environment = std::map<std::string, std::string>;

// Feeds the reader from a map, so no test changes the environment of the process. Null means the
// variable is not set, which differs from one set to an empty text. The returned pointers belong
// to the caller's map, which outlives the read.
CoreClientSettings SettingsOf(const Environment& environment) {
  return QorCoreClient::ReadCoreClientSettings([&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

// The default is asked from the library, so the fallback rows stay right when the library's choice
// changes.
AlgorithmDescription LibraryDefault() {
  AlgorithmDescription algorithm{99, 99};
  GetDefaultCompressionAlgorithm(&algorithm);
  return algorithm;
}

TEST(EnvironmentSettings, CompressionFromAlgorithmAndLevel) {
  const AlgorithmDescription fallback = LibraryDefault();
  struct Case {
    Environment Env;
    AlgorithmDescription Expected;
  };
  // A level is read as a leading number: "7x" gives 7 and "  -3" gives -3, while "x7", "-" and an
  // empty text have no number and select the whole library default. 2147483647 still fits an
  // int32_t; 2147483648 is one too many and also falls back. caLzo ignores its level, so 9 becomes
  // 0. An unknown name gives {0, 0} like caNone, not the default.
  const Case cases[] = {
      {{}, fallback},
      {{{"QOR_COMPRESSION_ALGORITHM", "caNone"}}, {0, 0}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caLzo"}, {"QOR_COMPRESSION_LEVEL", "9"}}, {1, 0}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "7x"}}, {2, 7}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "  -3"}}, {2, -3}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "+19"}}, {2, 19}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "0"}}, {2, 0}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "x7"}}, fallback},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", ""}}, fallback},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "-"}}, fallback},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "2147483647"}}, {2, 2147483647}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "-2147483648"}}, {2, INT32_MIN}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "2147483648"}}, fallback},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}, {"QOR_COMPRESSION_LEVEL", "99999999999999999999"}}, fallback},
      {{{"QOR_COMPRESSION_ALGORITHM", "caZStd"}}, fallback},
      // The names are compared exactly.
      {{{"QOR_COMPRESSION_ALGORITHM", "cazstd"}, {"QOR_COMPRESSION_LEVEL", "7"}}, {0, 0}},
      {{{"QOR_COMPRESSION_ALGORITHM", "caLzo "}}, {0, 0}},
      {{{"QOR_COMPRESSION_ALGORITHM", ""}}, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto settings = SettingsOf(c.Env);
    // The map is sorted by name, so the message shows the algorithm first and the level last,
    // whatever order a row lists them in.
    EXPECT_EQ(uint32_t{settings.Compression.algorithm}, uint32_t{c.Expected.algorithm})
        << (c.Env.empty() ? "" : c.Env.begin()->second) << " " << (c.Env.size() > 1 ? c.Env.rbegin()->second : "");
    EXPECT_EQ(int32_t{settings.Compression.level}, int32_t{c.Expected.level})
        << (c.Env.empty() ? "" : c.Env.begin()->second) << " " << (c.Env.size() > 1 ? c.Env.rbegin()->second : "");
  }
}

TEST(EnvironmentSettings, SwitchesFollowThePresenceOfTheirVariables) {
  struct Case {
    Environment Env;
    bool Sha256;
    bool Collisions;
  };
  // Only presence counts: an empty text, "0" and "no" all switch the setting on, and leaving the
  // variable out is the one way to keep it off.
  const Case cases[] = {
      {{}, false, false},
      {{{"QOR_CALCULATE_SHA256", ""}}, true, false},
      {{{"QOR_DETECT_COLLISIONS_ON_DEDUP", ""}}, false, true},
      {{{"QOR_DETECT_COLLISIONS_ON_DEDUP", "0"}, {"QOR_CALCULATE_SHA256", "no"}}, true, true},
  };
  for (const auto& c : cases) {
    const auto settings = SettingsOf(c.Env);
    EXPECT_EQ(settings.CalculateSha256, c.Sha256) << c.Env.size();
    EXPECT_EQ(settings.DetectCollisions, c.Collisions) << c.Env.size();
  }
}

}  // namespace EnvironmentSettingsTestNames
