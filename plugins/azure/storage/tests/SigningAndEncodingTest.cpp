// Request signing, account parsing and the encodings requests are built
// from: known answers computed independently of this code.
#include "plugins/azure/storage/Base64.h"
#include "plugins/azure/storage/SharedKeySigner.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/UriEncoding.h"

#include <gtest/gtest.h>

namespace QorAzureStorage {
namespace {

// Base64 text of the account key shared by the signing and account tests. The expected signatures
// below hold for this key alone, so changing it means computing each of them anew.
constexpr const char* EmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// The expected strings to sign spell this date out again, so the two must be changed together.
constexpr const char* Date = "Mon, 01 Jan 2024 00:00:00 GMT";

// One request with both stages of its signing: the exact text to sign and the signature over that
// text.
struct SigningCase {
  const char* name;
  SignedService service;
  const char* account;
  SignableRequest request;
  const char* stringToSign;
  const char* signature;
};

TEST(SharedKeySignerTest, StringsToSignAndSignaturesOfKnownRequests) {
  // In the first row the account stands twice in the resource because the signer puts it before a
  // path that already begins with it. `X-MS-Date` is given after `x-ms-version` but is signed
  // before it, in lower case, since those headers are sorted by lowered name. Percent signs in
  // paths stay as they are: encoding the path again would sign something other than what is sent.
  // Blob requests sign each query parameter on a line of its own, whereas table requests append
  // only `comp`, so `$top` is absent from the last row.
  const std::vector<SigningCase> cases = {
      {"blob put block on a path-style endpoint: the account twice, the query sorted, Content-Type signed",
       SignedService::Blob,
       "devstoreaccount1",
       {"PUT",
        "/devstoreaccount1/box/a%20b%25c",
        {{"comp", "block"}, {"blockid", "AQAAAAAAAAA="}},
        {{"Content-Type", "application/octet-stream"},
         {"x-ms-version", "2021-12-02"},
         {"X-MS-Date", Date},
         {"Content-Length", "100"}}},
       "PUT\n\n\n100\n\napplication/octet-stream\n\n\n\n\n\n\nx-ms-date:Mon, 01 Jan 2024 00:00:00 GMT\n"
       "x-ms-version:2021-12-02\n/devstoreaccount1/devstoreaccount1/box/a%20b%25c\nblockid:AQAAAAAAAAA=\ncomp:block",
       "XNy77I0aksJSCLChemDMW/dUIYzHrdQIwYfqIhfsV7A="},
      {"blob ranged get: a zero length is signed empty, the encoded path as sent",
       SignedService::Blob,
       "myaccount",
       {"GET",
        "/box/x/y%20z/w%231",
        {},
        {{"x-ms-range", "bytes=0-9"}, {"x-ms-date", Date}, {"x-ms-version", "2021-12-02"}, {"Content-Length", "0"}}},
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Mon, 01 Jan 2024 00:00:00 GMT\nx-ms-range:bytes=0-9\n"
       "x-ms-version:2021-12-02\n/myaccount/box/x/y%20z/w%231",
       "+WhOTTo7EI5q40zRfssgrJefR8k/t4+YEg4P5WCzJQs="},
      {"table put: verb, MD5, type, date and resource only",
       SignedService::Table,
       "devstoreaccount1",
       {"PUT",
        "/devstoreaccount1/Orders(PartitionKey=%27O%27%27Brien%27,RowKey=%271%27)",
        {},
        {{"Content-Type", "application/json"},
         {"x-ms-date", Date},
         {"x-ms-version", "2021-12-02"},
         {"Accept", "application/json;odata=minimalmetadata"}}},
       "PUT\n\napplication/json\nMon, 01 Jan 2024 00:00:00 GMT\n"
       "/devstoreaccount1/devstoreaccount1/Orders(PartitionKey=%27O%27%27Brien%27,RowKey=%271%27)",
       "qUZQo8rgfZdWIib3uHvyf3tHubFQuvacxYFRKHvuXN8="},
      {"table query: of the query only comp is signed",
       SignedService::Table,
       "myaccount",
       {"GET", "/Orders", {{"$top", "5"}, {"comp", "list"}}, {{"x-ms-date", Date}}},
       "GET\n\n\nMon, 01 Jan 2024 00:00:00 GMT\n/myaccount/Orders?comp=list",
       "quDSEfTHoPz1D2mCu6AZ/NFS5JrO190pxQCoGxVbMqQ="},
  };
  // The signer takes the key's raw bytes, not its base64 text; value() throws if the key does not
  // decode.
  const auto key = Base64Decode(EmulatorKey).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is compared before the signature, which is made from the computed text. If both
    // checks fail, look at how the text is built; if only the second fails, look at the key or the
    // signing step.
    const std::string text = StringToSign(c.service, c.request, c.account);
    EXPECT_EQ(text, c.stringToSign);
    EXPECT_EQ(SignString(key, text), c.signature);
  }
}

TEST(StorageAccountTest, EndpointsComeFromTheStringOrFromTheAccountName) {
  // Explicit endpoints win over names derived from the account. The table endpoint ends in a slash
  // and the string in a semicolon: both are accepted, and the slash is dropped from BasePath, so
  // that appending a path that starts with a slash does not double it.
  const auto emulator = StorageAccount::Parse(
      std::string("DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=") + EmulatorKey +
      ";BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;TableEndpoint=http://127.0.0.1:10002/devstoreaccount1/;");
  EXPECT_EQ(emulator.Name(), "devstoreaccount1");
  EXPECT_EQ(emulator.Key(), Base64Decode(EmulatorKey).value());
  EXPECT_EQ(emulator.BlobEndpoint().Origin(), "http://127.0.0.1:10000/devstoreaccount1");
  EXPECT_EQ(emulator.TableEndpoint().Port, 10002);
  EXPECT_EQ(emulator.TableEndpoint().BasePath, "/devstoreaccount1");

  // Without endpoints or a protocol the parser falls back to https and builds each host as
  // account, service and suffix. Such hosts already name the account, so the base path is empty.
  const auto cloud = StorageAccount::Parse(std::string("AccountName=acct;AccountKey=") + EmulatorKey +
                                           ";EndpointSuffix=core.example.net");
  EXPECT_EQ(cloud.BlobEndpoint().Origin(), "https://acct.blob.core.example.net");
  EXPECT_EQ(cloud.TableEndpoint().Origin(), "https://acct.table.core.example.net");
  EXPECT_EQ(cloud.TableEndpoint().BasePath, "");
}

TEST(StorageAccountTest, BadStringsAreRefusedWithAFixedTextThatHoldsNoneOfThem) {
  // A valid key part, so that the rows using it are refused for their other fault and not for a
  // missing key.
  const std::string key = std::string("AccountKey=") + EmulatorKey;
  // The faults in order: nothing at all, no key, no name, a key that is not base64, a name given
  // twice, a dot in the name, an unsupported protocol, an endpoint with another scheme, one with a
  // query, a port above 65535, and a part without an equals sign.
  const std::vector<std::string> bad = {
      "",
      "AccountName=acct",
      key,
      "AccountName=acct;AccountKey=not*base64",
      "AccountName=acct;AccountName=other;" + key,
      "AccountName=a.b;" + key,
      "AccountName=acct;" + key + ";DefaultEndpointsProtocol=ftp",
      "AccountName=acct;" + key + ";BlobEndpoint=ftp://host",
      "AccountName=acct;" + key + ";BlobEndpoint=http://host/path?sig=1",
      "AccountName=acct;" + key + ";TableEndpoint=http://host:99999",
      "AccountName=acct;" + key + ";garbage",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    try {
      StorageAccount::Parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const StorageArgumentException& e) {
      // Every row must give the same constant, so the message cannot carry the account key or any
      // other piece of the input into a log.
      EXPECT_STREQ(e.what(), StorageAccount::InvalidConnectionStringText);
    }
  }
}

TEST(UriEncodingTest, OutsideTextBecomesInertSegments) {
  // Slashes stay as separators while the text between them is encoded byte by byte. A percent sign
  // becomes %25, so a name that looks encoded already is still taken literally, and the two UTF-8
  // bytes C3 A9 give two escapes.
  const std::vector<std::pair<std::string, std::string>> blobPaths = {
      {"plain", "plain"},
      {"a b%c", "a%20b%25c"},
      {"x/y z/w#1", "x/y%20z/w%231"},
      {"q?a=1&b", "q%3Fa%3D1%26b"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"~keep-._", "~keep-._"},
  };
  for (const auto& [name, encoded] : blobPaths) EXPECT_EQ(EncodeBlobPath(name), encoded) << name;
  // Empty and dot segments are refused and not encoded, because URL handling may collapse them and
  // the request would then address a different path. Escaping would not help, as dots are
  // unreserved characters.
  for (const std::string bad : {"", ".", "..", "a//b", "a/../b", "/lead", "trail/", "./x"}) {
    EXPECT_THROW(EncodeBlobPath(bad), StorageArgumentException) << bad;
  }
  EXPECT_EQ(EncodePathSegment("a/b"), "a%2Fb") << "a single segment keeps its slash as data";
}

TEST(Base64Test, RoundTripsAndRefusesNonCanonicalText) {
  // The texts run from 0 to 6 bytes, so each tail length occurs with and without whole groups
  // before it.
  for (const std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const std::string encoded = Base64Encode(bytes);
    EXPECT_EQ(Base64Decode(encoded), bytes) << encoded;
  }
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // Two wrong lengths, padding in the wrong place, stray bits, a foreign character and bare
  // padding. In "Zm9vYh==" the h is 33, binary 100001, but one byte needs only its top two bits;
  // the low four must be zero, as they are in g (32).
  for (const char* bad : {"Zm9", "Zm9vYg=", "Zm=vYg==", "Zm9vYh==", "Zm9v!g==", "===="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64Test, KnownTextsOfEveryTailLength) {
  // RFC 4648's vectors (tails of 0, 1 and 2 bytes after whole groups), and
  // bytes that use the last characters of the alphabet and the high bits.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> known = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE="},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0x00}, "AA=="},
      {{0xFF}, "/w=="},
      {{0xFF, 0xFF}, "//8="},
      {{0xFB, 0xEF, 0xFF}, "++//"},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, "AQIDBAUGBwg="},
  };
  // Checked in both directions, so an encoder and a decoder that share the same mistake cannot
  // pass by cancelling each other out.
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
  // Every byte value at every position of a group, and every tail length.
  std::vector<uint8_t> all(256 * 3 + 2);
  // 7 is odd, so i * 7 takes every byte value once in each run of 256 indexes; i / 256 shifts the
  // next run by one so that the runs differ.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7 + i / 256);
  // Lengths 0 to 16 are taken one by one, then in steps of 97 up to 695. As 97 leaves a remainder
  // of 1 when divided by 3, the tail length changes at each step.
  for (size_t length = 0; length <= all.size(); length += length < 16 ? 1 : 97) {
    const std::span<const uint8_t> bytes(all.data(), length);
    const std::string text = Base64Encode(bytes);
    // The division must come first, as it rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8
    // characters, and 0 bytes give 0.
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(text), std::vector<uint8_t>(bytes.begin(), bytes.end())) << length;
  }
}

TEST(Base64Test, OnlyTheCanonicalTextOfBytesDecodes) {
  // Rows with blanks, line breaks or foreign characters are a multiple of four long, so it is the
  // character that gets them refused and not the length. The NUL row passes its length explicitly,
  // since a plain literal would end at the NUL and become a three-character text.
  const std::vector<std::pair<std::string, const char*>> bad = {
      {"Z", "length 1"},
      {"Zg", "length 2, padding left out"},
      {"Zg=", "length 3"},
      {"Zm9vY", "a group cut short"},
      {" Zm9v   ", "a leading blank"},
      {"Zm9v    ", "trailing blanks"},
      {"Zm9v\r\n\r\n", "trailing line breaks"},
      {"Zm\n9vA==", "a line break inside"},
      {"Zm 9", "a blank inside"},
      {"Zm9v-A==", "the URL alphabet's minus"},
      {"Zm9v_A==", "the URL alphabet's underscore"},
      {std::string("Zm9\0", 4), "a NUL"},
      {"Zm9\xC3", "a byte beyond ASCII"},
      {"Zg=a", "padding followed by data"},
      {"Z=g=", "padding inside the last group"},
      {"Zg==Zm9v", "padding before the last group"},
      {"Z===", "three padding characters"},
      {"====", "padding alone"},
      {"Zh==", "hidden bits set under two padding characters"},
      {"Zm9=", "hidden bits set under one padding character"},
      {"Zm8=Zm8=", "padding in the middle of the text"},
  };
  // The reason is printed instead of the text, which may hold line breaks, a NUL or bytes that are
  // not valid UTF-8.
  for (const auto& [text, why] : bad) EXPECT_FALSE(Base64Decode(text).has_value()) << why;
  // A refusal would be an empty optional, which does not equal an empty vector, so this tells "no
  // bytes" from "not base64".
  EXPECT_EQ(Base64Decode(""), std::vector<uint8_t>{}) << "the empty text is the empty byte string";
}

}  // namespace
}  // namespace QorAzureStorage
