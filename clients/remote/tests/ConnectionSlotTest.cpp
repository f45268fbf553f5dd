// The remote client's frame, which every QorConnection operation and every
// export of the library runs in: the code of each class of failure, and
// which failures reach the log.

#include "clients/remote/ConnectionSlot.h"
#include "tests/support/ExceptionCodeTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ConnectionSlotTest, EveryClassOfFailureGivesItsRemoteClientCodeAndStandardOnesAreLogged) {
  for (const auto& row : QorTest::ExceptionCodeTable()) {
    std::vector<std::string> logged;
    const uint64_t code = QorRemoteClientCommon::RunClientFrame(
        [&logged](const std::exception& failure) { logged.emplace_back(failure.what()); },
        [&row]() -> uint64_t {
          row.Throw();
          return 0;
        });
    EXPECT_EQ(code, row.RemoteClient) << row.Name;
    // The log sees the thrown object itself, once; a failure that is no
    // std::exception has nothing to log.
    const std::string what = QorTest::WhatOf(row);
    EXPECT_EQ(logged, what.empty() ? std::vector<std::string>{} : std::vector<std::string>{what}) << row.Name;
  }
}
