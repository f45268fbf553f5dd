// Reads of committed cloud datastores over an in-memory blob: what each read
// downloads, the header and footer checks, and metadata whose sizes do not
// agree.
#include "plugins/azure/ProtectedDatastore.h"
#include "plugins/azure/tests/CloudDatastoreTestSupport.h"
#include "server/datastores/DatastoreException.h"
#include "tests/fakes/SessionStatsOnly.h"

#include <gtest/gtest.h>

namespace QorAzure {
namespace {

using NormalProtected = ProtectedDatastore<QorDataStructs::QorRecordRawMetadata>;
using QorCloudTest::EntryAt;

// Everything goes through `state_`: the tests commit a blob into it, the readers from Open()
// download from it, and it records each range download as an offset and a length. Counting those
// records shows what a read really fetched.
class ProtectedDatastoreTest : public ::testing::Test {
 protected:
  // Opening downloads nothing, so a test may open a reader before it damages the blob. The last
  // argument ignores the duration it is given, so no time is spent waiting there.
  std::unique_ptr<NormalProtected> Open() {
    return std::make_unique<NormalProtected>(QorCloudTest::CloudParameters(1 << 20, 64, "unused"),
                                             QorTest::FakeBlobFactory(state_), session_, &stats_,
                                             [](std::chrono::milliseconds) {});
  }
  // Built from the same parameters as Open(), so that the id stored in the blob agrees with the
  // one the reader is opened for.
  QorDataStructs::QorDatastoreId Id() const { return QorCloudTest::CloudParameters(1 << 20, 64, "unused").DatastoreId(); }
  // A blob of records 1 (10 bytes) and 2 (20 bytes) in one data block.
  std::vector<uint8_t> TwoRecordBlob() {
    // Record 1 covers data offsets 0 to 9 and record 2 covers 10 to 29, which together fill the
    // single 30-byte block. The returned bytes are that data region, without the metadata in front
    // of it.
    return QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf({EntryAt(1, 0, 10, 1), EntryAt(2, 10, 20, 1)}, Id()),
                                            {30}, 2);
  }
  // Returns 0 if the call does not throw, and then leaves `text` as it was. Exceptions of other
  // types pass through and fail the test.
  uint64_t CodeOf(const std::function<void()>& call, std::string* text = nullptr) {
    try {
      call();
    } catch (const QorMisc::QorException& e) {
      if (text != nullptr) *text = e.what();
      return e.GetErrorCode();
    }
    return 0;
  }

  std::shared_ptr<QorTest::FakeBlobState> state_ = std::make_shared<QorTest::FakeBlobState>();
  QorTest::SessionStatsOnly stats_;
  boost::uuids::uuid session_ = QorCloudTest::CloudSession(6);
};

TEST_F(ProtectedDatastoreTest, TheFirstReadLoadsHeaderAndFooterOnce) {
  const std::vector<uint8_t> region = TwoRecordBlob();
  auto datastore = Open();
  std::vector<uint8_t> bytes(20);
  datastore->ReadData(10, 20, bytes.data());
  EXPECT_EQ(bytes, std::vector<uint8_t>(region.begin() + 10, region.end()));
  // The data starts behind the metadata: a 39-byte header, 75 bytes for each entry and an 8-byte
  // footer, here 39 + 150 + 8 = 197. Callers give offsets relative to that point, so data offset
  // 10 is blob offset 207.
  const uint64_t m = 47 + 2 * 75;
  // The header comes first because its contents tell where the footer lies. The 150 bytes of
  // entries between the two are skipped, as a plain data read does not need them.
  EXPECT_EQ(state_->rangeDownloads, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 39}, {39 + 150, 8}, {m + 10, 20}}));
  datastore->ReadData(0, 10, bytes.data());
  EXPECT_EQ(state_->rangeDownloads.size(), 4u) << "the header stays cached";
  // Four ranges were downloaded but only two are counted, and the bytes are 20 + 10: the header
  // and footer stay out of the session's figures.
  EXPECT_EQ(stats_.Of(session_).PluginCounter20, 2u) << "DownloadOperations of the data reads";
  EXPECT_EQ(stats_.Of(session_).ReadBytes, 30u);
  EXPECT_TRUE(datastore->SupportsSingleLargeRead());
  EXPECT_FALSE(datastore->IsActive());

  // Opened with the metadata the caller holds: only the data is downloaded.
  state_->rangeDownloads.clear();
  // ReadFullMetadata fetches the header again although this reader has it cached, which makes the
  // two downloads counted next. The constructor itself adds none.
  NormalProtected known(*datastore->ReadFullMetadata(), QorCloudTest::CloudParameters(1 << 20, 64, "unused"),
                        QorTest::FakeBlobFactory(state_), session_, &stats_);
  EXPECT_EQ(state_->rangeDownloads.size(), 2u) << "ReadFullMetadata: header, then entries and footer";
  known.ReadData(0, 10, bytes.data());
  EXPECT_EQ(state_->rangeDownloads.size(), 3u);
}

TEST_F(ProtectedDatastoreTest, AnEmptyReadAsksNothingEvenOfAMissingBlob) {
  auto datastore = Open();
  // A length of zero returns before the buffer or the blob is touched, so a null pointer is
  // allowed here. The one-byte read below is the first to notice that no blob exists.
  datastore->ReadData(0, 0, nullptr);
  EXPECT_TRUE(state_->rangeDownloads.empty());
  std::vector<uint8_t> byte(1);
  EXPECT_EQ(CodeOf([&] { datastore->ReadData(0, 1, byte.data()); }), QorDataStructs::QorDatastoreDoesNotExist);
}

TEST_F(ProtectedDatastoreTest, DamagedHeadersAndFootersAreRefused) {
  struct Case {
    const char* name;
    size_t byte;  // of the committed content, changed
    const char* text;
    size_t downloads;  // before the refusal
  };
  // The offsets point at the first byte of each magic: 0 for the header and 39 + 2 * 75 = 189 for
  // the footer. A bad header stops the load before the footer is requested, hence one download
  // against two.
  const std::vector<Case> cases = {
      {"header magic", 0, "Header magic mismatch", 1},
      {"footer magic", 39 + 150, "Footer magic mismatch", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Committed anew in each round, so that the damage of the previous case is gone and only one
    // byte is wrong at a time.
    TwoRecordBlob();
    state_->committed[0].second[c.byte] ^= 0xFF;
    state_->rangeDownloads.clear();
    auto datastore = Open();
    std::string text;
    EXPECT_EQ(CodeOf([&] { datastore->GetHeader(); }, &text), QorDataStructs::QorDatastoreCorrupted);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(state_->rangeDownloads.size(), c.downloads);
    std::vector<uint8_t> byte(1);
    // The failed load is not remembered as done: a later data read checks the blob again and is
    // refused as well, instead of using an offset from a bad header.
    EXPECT_EQ(CodeOf([&] { datastore->ReadData(0, 1, byte.data()); }), QorDataStructs::QorDatastoreCorrupted)
        << "a failed load is tried again";
  }

  // A normal-record reader of an ugly-record blob.
  QorDataStructs::DatastoreMetadata ugly;
  // Both magics are intact in this blob, so only the comparison of the record type can refuse it.
  ugly.RecordType = 2;
  ugly.DatastoreId = Id();
  QorCloudTest::CommitHandMadeBlob(*state_, ugly, {}, 1);
  auto datastore = Open();
  std::string text;
  EXPECT_EQ(CodeOf([&] { datastore->GetHeader(); }, &text), QorDataStructs::QorDatastoreCorrupted);
  EXPECT_EQ(text.rfind("Record type mismatch", 0), 0u) << text;
}

TEST_F(ProtectedDatastoreTest, ADatastoreWithoutEntriesHasItsDataAt47) {
  QorCloudTest::CommitHandMadeBlob(*state_, QorCloudTest::MetadataOf({}, Id()), {5}, 2);
  auto datastore = Open();
  std::vector<uint8_t> bytes(5);
  datastore->ReadData(0, 5, bytes.data());
  // Without entries the metadata shrinks to 39 + 8 = 47 bytes, and the data follows directly.
  EXPECT_EQ(state_->rangeDownloads.back(), (std::pair<uint64_t, uint64_t>{47, 5}));
  EXPECT_EQ(state_->rangeDownloads[1], (std::pair<uint64_t, uint64_t>{39, 8})) << "the footer right after the header";
  EXPECT_EQ(datastore->ReadFullMetadata()->RecordsStored.GetCount(), 0u);
}

TEST_F(ProtectedDatastoreTest, FullMetadataWhoseSizesDisagreeIsRefusedBeforeItIsRead) {
  TwoRecordBlob();
  // Three entries claimed in the space of two: the count would read past
  // the entries.
  std::vector<uint8_t>& metadata = state_->committed[0].second;
  // Byte 37 belongs to the entry count in the header. Three entries would need 3 * 75 = 225 bytes
  // where the blob has 150.
  metadata[37] = 3;
  auto datastore = Open();
  std::string text;
  EXPECT_EQ(CodeOf([&] { datastore->ReadFullMetadata(); }, &text), QorDataStructs::QorDatastoreCorrupted);
  EXPECT_EQ(text.rfind("Entry bytes mismatch", 0), 0u) << text;
  EXPECT_EQ(state_->rangeDownloads.size(), 1u) << "nothing sized by the bad header was downloaded";

  // The count is put right again so that the magic is the only fault left. The same reader reports
  // the new cause, which shows that it kept nothing from the refused header.
  metadata[37] = 2;
  metadata[0] ^= 0xFF;
  EXPECT_EQ(CodeOf([&] { datastore->ReadFullMetadata(); }, &text), QorDataStructs::QorDatastoreCorrupted);
  EXPECT_EQ(text.rfind("Header magic mismatch", 0), 0u) << text;
}

}  // namespace
}  // namespace QorAzure
