/*
 * Reads the emulator's connection string from the environment, and makes storage names from a
 * prefix and random hex digits.
 */
#include "plugins/azure/storage/tests/support/AzuriteAccount.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace QorTest {

std::string AzureConnectionString() {
  const char* value = std::getenv(AzureConnectionStringVariable);
  // A variable set to nothing counts as unset.
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << AzureConnectionStringVariable
                  << " is not set: source scripts/test-servers.sh and call qor_start_test_servers as test.sh does";
    return {};
  }
  return value;
}

std::string UniqueStorageName(const std::string& prefix) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  static constexpr char Hex[] = "0123456789abcdef";
  std::string name = prefix;
  // The mask keeps four bits, an index from 0 to 15.
  for (int i = 0; i < 16; ++i) name += Hex[random() & 15];
  return name;
}

}  // namespace QorTest
