#pragma once
// Access of the tests to the storage emulator that scripts/test-servers.sh
// starts: the connection string from QOR_TEST_AZURE_CONNECTION_STRING (a test
// that needs it fails, naming the variable, when it is unset) and names no
// other test or run uses.

#include <string>

namespace QorTest {

inline constexpr const char* AzureConnectionStringVariable = "QOR_TEST_AZURE_CONNECTION_STRING";

// Adds a gtest failure naming the variable and returns "" when it is unset.
std::string AzureConnectionString();

// "<prefix><random hex>", lower case letters and digits only: valid as a
// container and as a table name for prefixes of that kind.
std::string UniqueStorageName(const std::string& prefix);

}  // namespace QorTest
