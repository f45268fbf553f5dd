#pragma once
// Helpers shared by the configuration tests: value comparison over every key,
// a configuration with every key away from its default, XML files in a
// temporary directory.

#include "server/config/IServiceConfiguration.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace QorConfigTest {

// Every getter of `actual` equals the same getter of `expected`; failures name
// the key.
inline void ExpectSameValues(const QorMisc::IServiceConfiguration& expected,
                             const QorMisc::IServiceConfiguration& actual) {
#define QOR_EXPECT_SAME_VALUE(Key, Type, Default, Named) \
  EXPECT_TRUE(expected.Get##Key() == actual.Get##Key()) << "key " #Key;
  QOR_SERVICE_CONFIGURATION_KEYS(QOR_EXPECT_SAME_VALUE)
#undef QOR_EXPECT_SAME_VALUE
}

// Sets every key to a value that differs from its default (ASCII texts, no
// empty strings, a negative compression level).
void SetEveryKey(QorMisc::IServiceConfiguration& configuration);

// "<?xml ...?><ServiceConfiguration>body</ServiceConfiguration>" written to
// `path`.
void WriteConfigurationFile(const std::filesystem::path& path, const std::string& body);

}  // namespace QorConfigTest
