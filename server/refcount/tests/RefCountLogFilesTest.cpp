// Ref-count log files: the header's byte image, the local-file and page-blob
// codecs (appends, reads, damaged files, a torn tail), the codec factory and
// the file name.

#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/FileFactory.h"
#include "tests/support/LogCapture.h"
#include "server/refcount/RefCountLogException.h"
#include "server/refcount/RefCountLogFileHeader.h"
#include "server/refcount/RefCountLogFileName.h"
#include "server/refcount/RefCountLogsFileWriter.h"
#include "server/refcount/RefCountLogsPageBlobWriter.h"
#include "server/refcount/RefCountLogsWriterFactory.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace RefCountLogFilesTest {

using QorCore::RefCountLogEntry;
using QorDataStructs::QorDatastoreId;
using QorDataStructs::QorRecordId;
using QorMisc::Filesystem::FileIoOrigin;
using QorMisc::Filesystem::FileStorageType;

// Drives the two log codecs with files built byte by byte and checks both what they return and the
// bytes they leave behind. Expected images come from HeaderBytes and EntryBytes: a 24-byte header
// (magic, datastore ID, entry count), then 13-byte entries. LocalLogFiles supplies files on disk,
// FakePageBlob keeps its pages in memory, and FailureOf turns a thrown QorException into a code
// and a text to compare. The codecs find the end of the entries differently: the local one goes by
// the file's size and leaves the stored count at 0, the blob one goes by the stored count, as
// zeros pad its last page.
const QorDatastoreId kDatastore = QorDatastoreId::FromUInt64(0x0001000000070301ull);

// The datastore is part of the record ID, so passing another one here yields the foreign entries
// that the refusal tests need.
RefCountLogEntry EntryOf(uint16_t index, int32_t delta, const QorDatastoreId& datastore = kDatastore) {
  RefCountLogEntry entry;
  entry.RecordId = QorRecordId::ForDatastore(datastore, index);
  entry.RefDelta = delta;
  return entry;
}

// Copies the entry's memory as it is, so the expected bytes match a log only while the struct
// stays free of padding, at 13 bytes.
std::string EntryBytes(const RefCountLogEntry& entry) {
  return std::string(reinterpret_cast<const char*>(&entry), sizeof(entry));
}

// Builds the header by hand instead of through RefCountLogFileHeader, so a changed field order or
// width there shows up as a mismatch. Both numbers are appended in the host's byte order.
std::string HeaderBytes(uint64_t datastoreId, uint64_t count) {
  std::string bytes = "RFCNTLGF";
  bytes.append(reinterpret_cast<const char*>(&datastoreId), 8);
  bytes.append(reinterpret_cast<const char*>(&count), 8);
  return bytes;
}

// A page blob in memory: storage type 2, writes in whole 512-byte pages.
class FakePageBlob : public QorMisc::Filesystem::IFile {
 public:
  explicit FakePageBlob(std::string content = {}) : bytes_(std::move(content)) {}

  uint64_t GetSize() override { return bytes_.size(); }
  uint64_t Read(uint64_t offset, uint64_t length, void* buffer, FileIoOrigin origin) override {
    EXPECT_EQ(origin, FileIoOrigin::Start);
    // Fails loudly instead of giving a short read, so a codec that trusts a wrong count cannot
    // pass by reading less than it asked for.
    if (offset + length > bytes_.size()) throw QorMisc::FilesystemException("read past the end");
    std::memcpy(buffer, bytes_.data() + offset, length);
    return length;
  }
  void Write(uint64_t offset, uint64_t length, const void* source, FileIoOrigin origin) override {
    EXPECT_EQ(origin, FileIoOrigin::Start);
    // A misaligned write marks the test as failed but is still carried out, as EXPECT does not
    // stop the call.
    EXPECT_EQ(offset % 512, 0u);
    EXPECT_EQ(length % 512, 0u);
    // The blob grows with zeros and never shrinks here: a write at offset 512 of length 512 takes
    // it from 512 to 1024 bytes, while a rewrite of page 0 leaves the size alone.
    if (bytes_.size() < offset + length) bytes_.resize(offset + length, '\0');
    std::memcpy(bytes_.data() + offset, source, length);
    // Counts calls, not pages; a refused write is recognised by this staying 0.
    ++writes;
  }
  bool SupportsUnalignedIo() const override { return false; }
  // Rounds up to whole pages: 0 stays 0, 63 becomes 512 and 518 becomes 1024.
  uint64_t AlignSize(uint64_t size) const override { return (size + 511) / 512 * 512; }
  FileStorageType GetStorageType() const override { return type; }
  void Flush() override {}
  void Close() override {}
  void Resize(uint64_t newSize) override { bytes_.resize(newSize, '\0'); }
  std::time_t GetLastWriteTime() override { return 0; }
  std::string GetPath() const override { return "blob"; }
  uint64_t GetFileId() override { return 1; }
  bool IsModified() const override { return writes != 0; }
  void CopyTo(IFile&) override {}

  const std::string& Bytes() const { return bytes_; }
  // The count lies at offset 16, after the 8-byte magic and the 8-byte datastore ID. The blob must
  // already hold a header, since nothing here checks its size.
  uint64_t StoredCount() const {
    uint64_t count = 0;
    std::memcpy(&count, bytes_.data() + 16, 8);
    return count;
  }

  // Public so that the factory test can change the type on one and the same file.
  FileStorageType type = FileStorageType::PageBlob;
  int writes = 0;

 private:
  std::string bytes_;
};

// Local log files in a temporary directory.
class LocalLogFiles {
 public:
  std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }

  std::string Create(const std::string& name, const std::string& content) {
    QorTest::WriteWholeFile(directory_ / name, content);
    return PathOf(name);
  }
  // Creates the file when it is missing, and drops the flag that tells which happened. A test that
  // wants a damaged file must therefore call Create first.
  std::unique_ptr<QorMisc::Filesystem::IFile> Open(const std::string& name) {
    bool created = false;
    return files_.OpenOrCreateWithParents(PathOf(name), 0, created, {});
  }
  std::string Content(const std::string& name) const { return QorTest::ReadWholeFile(directory_ / name); }

 private:
  QorTest::TempDirectory directory_;
  QorMisc::Filesystem::FileFactory files_;
};

// The code and text of the failure `call` raises.
template <typename Call>
std::pair<uint64_t, std::string> FailureOf(Call&& call) {
  // Catches QorException alone: another exception type leaves this function and fails the test by
  // itself. The text is copied into the result because what() belongs to the exception.
  try {
    call();
  } catch (const QorMisc::QorException& e) {
    return {e.GetErrorCode(), e.what()};
  }
  // Code 0 makes a call that should have failed show up in the comparison with the expected code.
  return {0, "no failure"};
}

TEST(RefCountLogFilesTest, HeaderAndEntriesHaveTheirByteImages) {
  QorCore::RefCountLogFileHeader header;
  // Eight different bytes, so that a swapped or shortened ID cannot compare equal.
  header.DatastoreId = 0x1122334455667788ull;
  header.EntryCount = 3;
  uint8_t bytes[24] = {};
  header.WriteTo(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 24), HeaderBytes(0x1122334455667788ull, 3));
  const auto back = QorCore::RefCountLogFileHeader::ReadFrom(bytes);
  EXPECT_TRUE(back.HasValidMagic());
  EXPECT_EQ(back.DatastoreId, header.DatastoreId);
  EXPECT_EQ(back.EntryCount, 3u);
  // One wrong byte is enough to lose the magic; ReadFrom itself still returns a header, and the
  // caller has to ask whether it is valid.
  bytes[0] = 'X';
  EXPECT_FALSE(QorCore::RefCountLogFileHeader::ReadFrom(bytes).HasValidMagic());
}

TEST(RefCountLogFilesTest, LocalAppendsGoToTheEndAndReadBackInOrder) {
  LocalLogFiles logs;
  QorCore::RefCountLogsFileWriter codec;
  const std::string name = std::to_string(kDatastore.ToUInt64()) + "-0";
  {
    auto file = logs.Open(name);
    // With the new-file flag and no entries, just the 24 header bytes are written.
    codec.Write(kDatastore, {}, *file, true);
  }
  EXPECT_EQ(logs.Content(name), HeaderBytes(kDatastore.ToUInt64(), 0));

  // 37 bytes: the header and one entry; the next entries go at 37.
  {
    auto file = logs.Open(name);
    codec.Write(kDatastore, {EntryOf(1, 1)}, *file, false);
    // Starts at 37 and adds 26 bytes, ending at 63. Record 1 occurs twice, with +1 and -1, and
    // both entries must survive: the log keeps changes in order and does not merge them.
    codec.Write(kDatastore, {EntryOf(2, 3), EntryOf(1, -1)}, *file, false);
  }
  // The header's count is still 0 after three entries, because appends to a local file leave the
  // header untouched.
  EXPECT_EQ(logs.Content(name), HeaderBytes(kDatastore.ToUInt64(), 0) + EntryBytes(EntryOf(1, 1)) +
                                    EntryBytes(EntryOf(2, 3)) + EntryBytes(EntryOf(1, -1)));
  auto file = logs.Open(name);
  EXPECT_EQ(codec.Read(*file, logs.PathOf(name)),
            (std::vector<RefCountLogEntry>{EntryOf(1, 1), EntryOf(2, 3), EntryOf(1, -1)}));

  // An empty file takes the header first even without the flag; an empty
  // file reads as no entries.
  const std::string empty = std::to_string(kDatastore.ToUInt64()) + "-1";
  auto emptyFile = logs.Open(empty);
  EXPECT_TRUE(codec.Read(*emptyFile, logs.PathOf(empty)).empty());
  // Goes through the handle that was just read as empty, so the codec has to look at the file's
  // present size to decide that a header is due.
  codec.Write(kDatastore, {EntryOf(4, 2)}, *emptyFile, false);
  EXPECT_EQ(logs.Content(empty), HeaderBytes(kDatastore.ToUInt64(), 0) + EntryBytes(EntryOf(4, 2)));
}

TEST(RefCountLogFilesTest, LocalAppendToADamagedFileIsRefusedAndWritesNothing) {
  const std::string id = std::to_string(kDatastore.ToUInt64());
  const std::string whole = HeaderBytes(kDatastore.ToUInt64(), 0) + EntryBytes(EntryOf(1, 1));
  struct Case {
    std::string content;
    std::string text;
  };
  // For 38 bytes, 38 - 24 = 14 is not a multiple of 13. Appending there would put the new entry
  // one byte off and make it unreadable. The messages carry the datastore ID, as Write is given no
  // path.
  const std::vector<Case> cases = {
      {whole + "x", "Invalid entries count in file " + id},   // 38 bytes: a torn entry
      {whole.substr(0, 23), "Invalid size of file " + id},  // shorter than a header
  };
  QorCore::RefCountLogsFileWriter codec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LocalLogFiles logs;
    logs.Create(id + "-0", c.content);
    auto file = logs.Open(id + "-0");
    const auto [code, text] = FailureOf([&] { codec.Write(kDatastore, {EntryOf(2, 1)}, *file, false); });
    EXPECT_EQ(code, QorDataStructs::QorRefCountLogFileCorrupted);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // Closes the file before its content is compared, so that the bytes on disk are what the codec
    // left.
    file.reset();
    EXPECT_EQ(logs.Content(id + "-0"), c.content);
  }
}

TEST(RefCountLogFilesTest, LocalReadKeepsTheWholeEntriesBeforeATornTail) {
  const std::string id = std::to_string(kDatastore.ToUInt64());
  LocalLogFiles logs;
  // 38 bytes: one whole entry and the first byte of the next.
  const std::string torn = EntryBytes(EntryOf(2, 2)).substr(0, 1);
  // The same 38 bytes that an append refuses: a read keeps (38 - 24) / 13 = 1 entry and drops the
  // remaining byte.
  const std::string path =
      logs.Create(id + "-0", HeaderBytes(kDatastore.ToUInt64(), 0) + EntryBytes(EntryOf(1, 1)) + torn);
  // Several whole entries before a longer tear.
  const std::string longer =
      logs.Create(id + "-2", HeaderBytes(kDatastore.ToUInt64(), 0) + EntryBytes(EntryOf(1, 1)) +
                                 EntryBytes(EntryOf(2, 2)) + EntryBytes(EntryOf(3, 1)).substr(0, 12));
  // Must exist before the reads below, whose warnings it collects.
  QorTest::LogCapture capture;
  auto file = logs.Open(id + "-0");
  EXPECT_EQ(QorCore::RefCountLogsFileWriter().Read(*file, path), std::vector<RefCountLogEntry>{EntryOf(1, 1)});
  auto longerFile = logs.Open(id + "-2");
  // 62 bytes: 62 - 24 = 38 holds two whole entries and a rest of 12, one byte short of a third.
  EXPECT_EQ(QorCore::RefCountLogsFileWriter().Read(*longerFile, longer),
            (std::vector<RefCountLogEntry>{EntryOf(1, 1), EntryOf(2, 2)}));
  const auto records = capture.Records();
  const auto warnings = QorTest::LogCapture::Find(records, "Dropping the last 1 bytes of file " + path);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, QorLogger::LogSeverity::Warning);
  EXPECT_EQ(QorTest::LogCapture::Find(records, "Dropping the last 12 bytes of file " + longer).size(), 1u);

  // A torn header alone is no file at all.
  const std::string shortPath = logs.Create(id + "-1", HeaderBytes(kDatastore.ToUInt64(), 0).substr(0, 20));
  auto shortFile = logs.Open(id + "-1");
  // With 20 bytes the datastore ID and count cannot be checked, so the read fails instead of
  // returning no entries as it does for a file of 0 bytes.
  const auto [code, text] = FailureOf([&] { QorCore::RefCountLogsFileWriter().Read(*shortFile, shortPath); });
  EXPECT_EQ(code, QorDataStructs::QorRefCountLogFileCorrupted);
  EXPECT_NE(text.find("Invalid size of file " + shortPath), std::string::npos) << text;
}

TEST(RefCountLogFilesTest, ReadersRefuseFilesThatDoNotBelongToTheirName) {
  const QorDatastoreId seventeen = QorDatastoreId::FromUInt64(17);
  const QorDatastoreId eighteen = QorDatastoreId::FromUInt64(18);
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    std::string text;  // followed by the path
  };
  // The leading 17 of each name is the datastore the reader expects. In the last case header and
  // first entry are right and the second entry is foreign, so checking the header or the first
  // entry alone would not be enough.
  const std::vector<Case> cases = {
      {"header of another datastore", "17-4", HeaderBytes(18, 0) + EntryBytes(EntryOf(1, 1, eighteen)),
       "Datastore ID mismatch in file "},
      {"bad magic", "17-5", "XFCNTLGF" + HeaderBytes(17, 0).substr(8), "Header magic mismatch in file "},
      {"entry of another datastore", "17-6",
       HeaderBytes(17, 0) + EntryBytes(EntryOf(1, 1, seventeen)) + EntryBytes(EntryOf(2, 1, eighteen)),
       "Record " + std::to_string(QorRecordId::ForDatastore(eighteen, 2).Record) + " of another datastore in file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalLogFiles logs;
    const std::string path = logs.Create(c.name, c.content);
    auto file = logs.Open(c.name);
    const auto [code, text] = FailureOf([&] { QorCore::RefCountLogsFileWriter().Read(*file, path); });
    EXPECT_EQ(code, QorDataStructs::QorRefCountLogFileCorrupted);
    EXPECT_NE(text.find(c.text + path), std::string::npos) << text;

    // Gives 1, 0 and 2 entries for the three cases. The blob codec goes by the stored count, so
    // with the 0 from HeaderBytes it would not get as far as the foreign entry of the last case.
    const uint64_t entries = (c.content.size() - 24) / 13;
    std::string withCount = c.content;
    std::memcpy(withCount.data() + 16, &entries, 8);
    FakePageBlob counted(withCount);
    const auto [blobCode, blobText] = FailureOf([&] { QorCore::RefCountLogsPageBlobWriter().Read(counted, path); });
    EXPECT_EQ(blobCode, QorDataStructs::QorRefCountLogFileCorrupted);
    EXPECT_NE(blobText.find(c.text + path), std::string::npos) << blobText;
  }

  // A name without a leading number expects datastore 0.
  LocalLogFiles logs;
  const std::string path = logs.Create("notes", HeaderBytes(0, 0));
  auto file = logs.Open("notes");
  EXPECT_TRUE(QorCore::RefCountLogsFileWriter().Read(*file, path).empty());
}

TEST(RefCountLogFilesTest, WritersRefuseEntriesOfAnotherDatastore) {
  const QorDatastoreId other = QorDatastoreId::FromUInt64(kDatastore.ToUInt64() + 1);
  const std::string id = std::to_string(kDatastore.ToUInt64());
  LocalLogFiles logs;
  auto file = logs.Open(id + "-0");
  // The foreign entry comes second, behind a good one. The size of 0 below shows that the entries
  // are checked before anything is written, the header included.
  const auto [code, text] = FailureOf([&] {
    QorCore::RefCountLogsFileWriter().Write(kDatastore, {EntryOf(1, 1), EntryOf(1, 1, other)}, *file, true);
  });
  EXPECT_EQ(code, QorDataStructs::QorRefCountLogFileCorrupted);
  EXPECT_NE(text.find("of another datastore in file " + id), std::string::npos) << text;
  EXPECT_EQ(file->GetSize(), 0u);

  FakePageBlob blob;
  EXPECT_EQ(FailureOf([&] {
              QorCore::RefCountLogsPageBlobWriter().Write(kDatastore, {EntryOf(1, 1, other)}, blob, true);
            }).first,
            QorDataStructs::QorRefCountLogFileCorrupted);
  EXPECT_EQ(blob.writes, 0);
}

TEST(RefCountLogFilesTest, PageBlobAppendsRewriteWholePagesAndKeepTheCount) {
  QorCore::RefCountLogsPageBlobWriter codec;
  FakePageBlob blob;
  const std::vector<RefCountLogEntry> three = {EntryOf(1, 1), EntryOf(2, 1), EntryOf(3, 2)};
  // 24 + 3 * 13 = 63 bytes, padded with zeros to one page of 512.
  codec.Write(kDatastore, three, blob, true);
  ASSERT_EQ(blob.Bytes().size(), 512u);
  EXPECT_EQ(blob.Bytes().substr(0, 24), HeaderBytes(kDatastore.ToUInt64(), 3));
  EXPECT_EQ(blob.Bytes().substr(24 + 39), std::string(512 - 24 - 39, '\0'));

  // These entries belong at offset 63, inside the first page, so the codec has to write that page
  // again with the old entries kept and the count raised to 5.
  codec.Write(kDatastore, {EntryOf(4, 1), EntryOf(5, 1)}, blob, false);
  EXPECT_EQ(blob.Bytes().size(), 512u);
  EXPECT_EQ(blob.StoredCount(), 5u);
  // 37 entries fill the first page; the 38th needs a second one.
  codec.Write(kDatastore, std::vector<RefCountLogEntry>(32, EntryOf(6, 1)), blob, false);
  // 5 + 32 = 37 entries end at 24 + 481 = 505, leaving 7 bytes, too few for another 13.
  EXPECT_EQ(blob.Bytes().size(), 512u);
  // The 38th entry runs from 505 to 518 and so crosses the page boundary; it must come back whole
  // from the read below.
  codec.Write(kDatastore, {EntryOf(7, 1)}, blob, false);
  EXPECT_EQ(blob.Bytes().size(), 1024u);
  EXPECT_EQ(blob.StoredCount(), 38u);

  // The expected datastore is taken from the last part of the path; the directory before it plays
  // no role.
  const auto entries = codec.Read(blob, "x/" + std::to_string(kDatastore.ToUInt64()) + "-2");
  ASSERT_EQ(entries.size(), 38u);
  EXPECT_EQ(std::vector<RefCountLogEntry>(entries.begin(), entries.begin() + 5),
            (std::vector<RefCountLogEntry>{EntryOf(1, 1), EntryOf(2, 1), EntryOf(3, 2), EntryOf(4, 1), EntryOf(5, 1)}));
  EXPECT_EQ(entries.back(), EntryOf(7, 1));
}

TEST(RefCountLogFilesTest, PageBlobRefusalsNameTheDatastoreOnWriteAndThePathOnRead) {
  const std::string id = std::to_string(kDatastore.ToUInt64());
  QorCore::RefCountLogsPageBlobWriter codec;

  // An empty blob is no new file here.
  FakePageBlob empty;
  // Unlike the local codec, which gives an empty file its header, this one needs the new-file flag
  // to start a blob.
  auto failure = FailureOf([&] { codec.Write(kDatastore, {EntryOf(1, 1)}, empty, false); });
  EXPECT_EQ(failure.first, QorDataStructs::QorRefCountLogFileCorrupted);
  EXPECT_NE(failure.second.find("Invalid size of file " + id), std::string::npos);
  EXPECT_EQ(empty.writes, 0);
  EXPECT_TRUE(codec.Read(empty, "x/" + id + "-0").empty());

  // A 512-byte blob holds at most 37 entries.
  for (const uint64_t count : {37ull, 38ull}) {
    std::string page = HeaderBytes(kDatastore.ToUInt64(), count);
    for (uint64_t i = 0; i < 37; ++i) page += EntryBytes(EntryOf(static_cast<uint16_t>(i + 1), 1));
    // The page ends 7 bytes after the 37 entries. The loop leaves the bytes alone and varies just
    // the header's count, from the largest that fits to one too many.
    page.resize(512, '\0');
    FakePageBlob blob(page);
    const std::string path = "x/" + id + "-0";
    if (count == 37) {
      EXPECT_EQ(codec.Read(blob, path).size(), 37u);
      continue;
    }
    failure = FailureOf([&] { codec.Read(blob, path); });
    EXPECT_NE(failure.second.find("Invalid entries count in file " + path), std::string::npos) << failure.second;
    // Nor is it appended to: the entries would go beyond the blob.
    failure = FailureOf([&] { codec.Write(kDatastore, {EntryOf(1, 1)}, blob, false); });
    EXPECT_NE(failure.second.find("Invalid entries count in file " + id), std::string::npos) << failure.second;
    EXPECT_EQ(blob.writes, 0);
  }

  // 24 + 488 makes one full page, and the entry to append is of the right datastore, so the
  // refusal can come from nothing but the stored header.
  FakePageBlob otherDatastore(HeaderBytes(kDatastore.ToUInt64() + 1, 0) + std::string(488, '\0'));
  failure = FailureOf([&] { codec.Write(kDatastore, {EntryOf(1, 1)}, otherDatastore, false); });
  EXPECT_NE(failure.second.find("Datastore ID mismatch in file " + id), std::string::npos) << failure.second;
  FakePageBlob badMagic("RFCNTLGX" + HeaderBytes(kDatastore.ToUInt64(), 0).substr(8) + std::string(488, '\0'));
  failure = FailureOf([&] { codec.Write(kDatastore, {EntryOf(1, 1)}, badMagic, false); });
  EXPECT_NE(failure.second.find("Header magic mismatch in file " + id), std::string::npos) << failure.second;
}

TEST(RefCountLogFilesTest, TheFactoryPicksTheCodecByStorageType) {
  QorCore::RefCountLogsWriterFactory factory;
  FakePageBlob file;
  file.type = FileStorageType::Local;
  // The temporary pointer returned by Create lives until the end of the full expression, long
  // enough for the cast and the comparison.
  EXPECT_NE(dynamic_cast<QorCore::RefCountLogsFileWriter*>(factory.Create(file).get()), nullptr);
  file.type = FileStorageType::PageBlob;
  EXPECT_NE(dynamic_cast<QorCore::RefCountLogsPageBlobWriter*>(factory.Create(file).get()), nullptr);
  // A value that neither codec answers to: the factory must throw and put the number in the text,
  // not fall back to one of the two.
  file.type = static_cast<FileStorageType>(3);
  const auto [code, text] = FailureOf([&] { factory.Create(file); });
  EXPECT_EQ(code, QorDataStructs::QorInvalidOperation);
  EXPECT_NE(text.find("Invalid file type 3"), std::string::npos) << text;
}

TEST(RefCountLogFilesTest, ExceptionsAreCapturedAsTheirOwnClass) {
  const QorCore::RefCountLogException original(QorDataStructs::QorRefCountLogFileCorrupted, "bad");
  const auto copy = QorMisc::ToQorException(std::make_exception_ptr(original));
  // A copy made through the base class would lose the derived type, and this cast would then give
  // null.
  EXPECT_NE(dynamic_cast<QorCore::RefCountLogException*>(copy.get()), nullptr);
  EXPECT_EQ(copy->GetErrorCode(), QorDataStructs::QorRefCountLogFileCorrupted);
  EXPECT_STREQ(copy->what(), original.what());
}

TEST(RefCountLogFilesTest, OnlyExactLogNamesParse) {
  struct Case {
    std::string path;
    bool parses;
    uint64_t datastoreId;
    uint64_t sequenceNumber;
    uint64_t expected;  // the lenient reading of the name
  };
  // The second case is the largest 64-bit number and must not overflow. Names with an extra
  // suffix, a missing part, a sign or a leading space are refused, although the lenient reading
  // still finds 17 in "17-4.failed". It finds no number behind "+" or a space and gives 0.
  const std::vector<Case> cases = {
      {"a/b/17-4", true, 17, 4, 17},
      {"18446744073709551615-0", true, 18446744073709551615ull, 0, 18446744073709551615ull},
      {"a/17-4.failed", false, 0, 0, 17},
      {"a/17-", false, 0, 0, 17},
      {"a/-4", false, 0, 0, 0},
      {"a/17", false, 0, 0, 17},
      {"a/17-4-5", false, 0, 0, 17},
      {"a/notes.txt", false, 0, 0, 0},
      {"a/+17-4", false, 0, 0, 0},
      {"a/ 17-4", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint64_t datastoreId = 0;
    uint64_t sequenceNumber = 0;
    EXPECT_EQ(QorCore::RefCountLogFileName::Parse(c.path, datastoreId, sequenceNumber), c.parses);
    // The two outputs are compared after a successful parse alone; what a refused name leaves in
    // them is not laid down here.
    if (c.parses) {
      EXPECT_EQ(datastoreId, c.datastoreId);
      EXPECT_EQ(sequenceNumber, c.sequenceNumber);
    }
    EXPECT_EQ(QorCore::RefCountLogFileName::ExpectedDatastoreId(c.path), c.expected);
  }
  // Make gives the bare name without a directory, in the form that Parse accepts as the last part
  // of a path.
  EXPECT_EQ(QorCore::RefCountLogFileName::Make(17, 4), "17-4");
}

}  // namespace RefCountLogFilesTest
