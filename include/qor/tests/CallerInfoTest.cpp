// The caller record travels as its 60 bytes (remote requests carry it, the
// server copies it per opener), so its byte layout is part of the API.
#include "qor/CallerInfo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using QorDataStructs::CallerInfo;
using QorDataStructs::Uuid;

TEST(CallerInfoTest, FieldsLieAtTheirOffsetsAndLocalCallersHaveTheDefaultEndpoint) {
  Uuid callerId;
  callerId.Bytes.fill(0x11);
  CallerInfo caller = CallerInfo::Local(callerId);
  caller.SessionId.Bytes.fill(0x33);

  std::array<uint8_t, sizeof(CallerInfo)> bytes{};
  std::memcpy(bytes.data(), &caller, sizeof(caller));
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0x11) << i;
  EXPECT_EQ(bytes[16], 2);  // IPv4
  for (size_t i = 17; i < 44; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (size_t i = 44; i < 60; ++i) EXPECT_EQ(bytes[i], 0x33) << i;

  const CallerInfo none = CallerInfo::None();
  EXPECT_TRUE(none.CallerId.IsNil());
  EXPECT_TRUE(none.SessionId.IsNil());
  EXPECT_EQ(none.RemoteEndpoint[0], 2);
}
