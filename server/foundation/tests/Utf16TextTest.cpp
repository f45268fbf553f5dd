/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, including malformed input on each
 * side.
 */
#include "server/foundation/util/Utf16Text.h"

#include <gtest/gtest.h>

using QorMisc::Utf16ToUtf8;
using QorMisc::Utf8ToUtf16;

TEST(Utf16TextTest, RoundTripsEveryEncodedLength) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro, an emoji
  const auto units = Utf8ToUtf16(text);
  ASSERT_TRUE(units.has_value());
  EXPECT_EQ(*units, (std::u16string{u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(*units), text);
}

TEST(Utf16TextTest, StrictDecodingRefusesWhatIsNoUtf8AndLenientEncodingReplacesLoneSurrogates) {
  // In order: an overlong form, an encoded surrogate, a value above U+10FFFF, a cut-off sequence,
  // a lone continuation byte and a byte UTF-8 never uses.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"}) {
    EXPECT_FALSE(Utf8ToUtf16(bad).has_value()) << bad;
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', char16_t(0xD800), u'y'}), "x\xef\xbf\xbdy");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");
}
