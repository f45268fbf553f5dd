/*
 * Checks that FormatString takes layout from the printf-style directive but text from the
 * argument's own stream output, forgiving a wrong argument count but not a malformed format.
 */
#include "server/foundation/errors/FormatString.h"

#include <gtest/gtest.h>

#include <cstdint>

using QorMisc::FormatString;

TEST(FormatStringTest, WritesEachArgumentWithItsOwnOutput) {
  EXPECT_EQ(FormatString("In lock: Datastore %llu has been deleted", uint64_t{5}),
            "In lock: Datastore 5 has been deleted");
  EXPECT_EQ(FormatString("%d", std::string("text")), "text");
  EXPECT_EQ(FormatString("%s", 42), "42");
  // int8_t is a character type, so it streams as the letter, not as 65, even under %d.
  EXPECT_EQ(FormatString("%d", static_cast<int8_t>('A')), "A");
  EXPECT_EQ(FormatString("%03d-%llu", 7, 99ull), "007-99");
  EXPECT_EQ(FormatString("%x", 255), "ff");
  EXPECT_EQ(FormatString("%%"), "%");
  char buffer[16] = "buffer";
  EXPECT_EQ(FormatString("[%s]", buffer), "[buffer]");
}

TEST(FormatStringTest, ToleratesArgumentCountMismatch) {
  EXPECT_EQ(FormatString("%s"), "");
  // A directive left without an argument becomes empty text; below, the surplus "b" is dropped.
  EXPECT_EQ(FormatString("%d and %d", 1), "1 and ");
  EXPECT_EQ(FormatString("Assertion failed: %s", "a", "b"), "Assertion failed: a");
}

TEST(FormatStringTest, IllFormedFormatThrows) {
  // The trailing percent sign starts a directive that never ends, so parsing throws.
  EXPECT_THROW(FormatString("100%"), boost::io::bad_format_string);
}

TEST(FormatStringTest, ErrorCodesPrintNameAndNumber) {
  EXPECT_EQ(FormatString("Error code: %d", QorDataStructs::QorNoRecord), "Error code: QorNoRecord(1)");
  EXPECT_EQ(FormatString("Error code: %s", QorDataStructs::QorDatastoreCorrupted),
            "Error code: QorDatastoreCorrupted(57)");
}
