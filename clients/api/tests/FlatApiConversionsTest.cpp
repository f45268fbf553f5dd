// What the flat exports make of their arguments before they call the handle,
// and of its results afterwards: open modes, the creation record, record
// arrays of the right width, capacity-bound copies, optional records, and
// strings that must fit their fields.

#include "clients/api/tests/RecordingStorageApi.h"
#include "qor/ApiClientExports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace FlatApiConversionsTestNames {

using FlatApiTest::Copy;
using FlatApiTest::RecordingStorageApi;

// The bytes after the first two are zero, as aggregate initialization leaves them.
const QorDataStructs::Uuid kClient{{0x11, 0x22}};

// Gives records as raw bytes, so that a test can compare whole records, padding and guard elements
// included, without an equality operator for their type.
template <typename T>
std::vector<uint8_t> BytesOf(const T* values, size_t count) {
  const auto* first = reinterpret_cast<const uint8_t*>(values);
  return std::vector<uint8_t>(first, first + count * sizeof(T));
}

size_t BytesEqualTo(const std::vector<uint8_t>& bytes, uint8_t value) {
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), value));
}

// Both exports end in the same operation, OpenDedupedFile, and differ in the mode alone: 2 for
// read-only, 1 otherwise. The recorded calls confirm that no second operation is involved.
TEST(FlatApiConversionsTest, OpeningReadOnlyAsksForMode2) {
  RecordingStorageApi api;
  QorDataStructs::DedupedFileInfo info;
  EXPECT_EQ(OpenDedupedFileReadOnly(&api, &kClient, "a/file", &info), 0u);
  EXPECT_EQ(api.OpenMode, 2);
  EXPECT_EQ(api.Text, "a/file");
  EXPECT_EQ(Copy(info.FileId), 31u);
  EXPECT_EQ(OpenDedupedFile(&api, &kClient, "a/file", &info), 0u);
  EXPECT_EQ(api.OpenMode, 1);
  EXPECT_EQ(api.Calls, (std::vector<std::string>{"OpenDedupedFile", "OpenDedupedFile"}));
}

TEST(FlatApiConversionsTest, ReadsFillOneMetadataRecordOfTheirKindPerRecord) {
  RecordingStorageApi api;
  const QorDataStructs::QorRecordId ids[2] = {};
  uint8_t data[64];
  uint64_t codes[2];
  int32_t length = -1;

  // One element more than the count of 2. The third is a guard: cleared beforehand, it must still
  // be clear after the read.
  QorDataStructs::QorUglyRecordMetadata ugly[3];
  std::memset(static_cast<void*>(ugly), 0, sizeof(ugly));
  EXPECT_EQ(ReadUglyRawRecords(&api, &kClient, 32, 2, ids, data, ugly, &length, codes), 0u);
  // 600 filled bytes in the whole array, and all 600 bytes of the first two elements filled,
  // together prove that the third was not touched. It also fixes the record at 300 bytes.
  EXPECT_EQ(BytesEqualTo(BytesOf(ugly, 3), 0xA5), 600u);
  EXPECT_EQ(BytesOf(ugly, 2), std::vector<uint8_t>(600, 0xA5));
  // The length is the low 32 bits of what the operation read.
  EXPECT_EQ(length, 17);
  // The option, 32 bytes per record, matches `data`: 2 times 32 is 64.
  EXPECT_EQ(api.Option, 32u);

  QorDataStructs::QorRecordMetadata normal[3];
  std::memset(static_cast<void*>(normal), 0, sizeof(normal));
  EXPECT_EQ(ReadRawRecords(&api, &kClient, 32, 2, ids, data, normal, &length, codes), 0u);
  // 122 bytes for two records, so 61 each. A helper that copied the other record type would show
  // up in this number.
  EXPECT_EQ(BytesEqualTo(BytesOf(normal, 3), 0xA5), 122u);
  EXPECT_EQ(length, 300);
  // The call returned 0, yet the second record has a code of its own: the per-record codes arrive
  // beside the result, not in place of it.
  EXPECT_EQ(codes[1], QorDataStructs::QorRecordInPendingCache);
}

TEST(FlatApiConversionsTest, ALogFileListCopiesWhatFitsAndCountsAll) {
  RecordingStorageApi api;
  QorDataStructs::LogFileDescription descriptions[3];
  // A fill other than zero makes even a cleared third element visible as a change.
  std::memset(static_cast<void*>(descriptions), 0x33, sizeof(descriptions));
  // The array has three elements but the call is told of two, so the last one is a guard.
  uint64_t count = 2;
  EXPECT_EQ(GetLogFilesDescriptionsList(&api, descriptions, &count), 0u);
  // `count` went in as the room, 2, and comes back as the number of files the recorder lists, 5.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(descriptions[0].GetPath(), "log0");
  EXPECT_EQ(Copy(descriptions[1].Size), 11u);
  // One description is 271 bytes, and the one past the stated room keeps its fill.
  EXPECT_EQ(BytesOf(descriptions + 2, 1), std::vector<uint8_t>(271, 0x33));
}

TEST(FlatApiConversionsTest, ACreatedFileIsAskedForWithItsInformationRecord) {
  RecordingStorageApi api;
  QorDataStructs::DedupedFileHandle file;
  // The four numbers differ from each other, so a swap of two arguments changes the record checked
  // below.
  EXPECT_EQ(CreateDedupedFile(&api, &kClient, "dir/new", &file, 0x1111222233334444ull, 0x5555666677778888ull, 3,
                              4096),
            0u);
  ASSERT_EQ(api.Info.size(), 68u);
  // Reads a field at a byte offset. The second argument gives the type and is overwritten; memcpy
  // is used because the recorded bytes carry no alignment for wider types.
  const auto at = [&](size_t offset, auto value) {
    std::memcpy(&value, api.Info.data() + offset, sizeof(value));
    return value;
  };
  EXPECT_EQ(at(0, int32_t{}), 3);
  EXPECT_EQ(at(4, int32_t{}), 4096);
  // The two u64 arguments change places: the second one passed is stored at 8, the first at 16.
  EXPECT_EQ(at(8, uint64_t{}), 0x5555666677778888ull);
  EXPECT_EQ(at(16, uint64_t{}), 0x1111222233334444ull);
  // Fields the export has no argument for: 32 zero bytes from 24 to 55, a u64 with all bits set at
  // 56 and a zero u32 at 64, which ends the record at 68.
  EXPECT_EQ(std::vector<uint8_t>(api.Info.begin() + 24, api.Info.begin() + 56), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(at(56, uint64_t{}), ~uint64_t{0});
  EXPECT_EQ(at(64, uint32_t{}), 0u);
  EXPECT_EQ(file, (QorDataStructs::DedupedFileHandle{5, 1}));
}

TEST(FlatApiConversionsTest, AnOptionalRecordIsPassedAsACopyOrAsNull) {
  RecordingStorageApi api;
  const QorDataStructs::QorRecordId ids[1] = {};
  uint64_t codes[1];
  uint8_t record[32];
  // Bytes 1 to 32 differ from each other and none is zero, so a shifted, shortened or cleared copy
  // cannot pass.
  for (uint8_t i = 0; i < 32; ++i) record[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(ValidateRecords(&api, &kClient, 1, 4096, record, ids, codes), 0u);
  EXPECT_NE(api.Parameters, nullptr);
  // A different address proves the copy. The pointer is compared and not followed, since the
  // copy's lifetime ended with the call; the contents are checked through the bytes the recorder
  // saved during it.
  EXPECT_NE(api.Parameters, record);
  EXPECT_EQ(api.ParameterBytes, std::vector<uint8_t>(record, record + 32));
  EXPECT_EQ(api.Option, 4096u);
  EXPECT_EQ(ValidateRecords(&api, &kClient, 1, 4096, nullptr, ids, codes), 0u);
  // The earlier call left a non-null pointer here, so this shows that null is really passed on.
  EXPECT_EQ(api.Parameters, nullptr);

  const QorDataStructs::QorRecordMetadata metadata[1];
  // The same rule for the deduped-file write, which takes the record as its last argument. The
  // other pointers may be null because their lengths are 0.
  EXPECT_EQ(WriteRawDataInDedupedFile(&api, &kClient, nullptr, nullptr, metadata, 1, 0, {8, 1}, 0, nullptr, 0, 1,
                                      codes, 512, record),
            0u);
  EXPECT_NE(api.Parameters, record);
  EXPECT_EQ(api.ParameterBytes, std::vector<uint8_t>(record, record + 32));
  EXPECT_EQ(api.Handle, (QorDataStructs::DedupedFileHandle{8, 1}));
}

TEST(FlatApiConversionsTest, NamesAndChunksReachTheOperationAsVectors) {
  RecordingStorageApi api;
  // Null arrays with a count of 0 are a valid call that reaches the operation with an empty
  // vector.
  EXPECT_EQ(DeleteDedupedFiles(&api, &kClient, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(api.NamesCount, 0u);

  QorDataStructs::DedupedFileName names[2] = {};
  uint64_t codes[2];
  QorDataStructs::DedupedFileInfo infos[2];
  EXPECT_EQ(GetDedupedFilesInfo(&api, &kClient, names, codes, infos, 2), 0u);
  EXPECT_EQ(api.NamesCount, 2u);
  // 136 bytes for two infos, so 68 each, all of them filled.
  EXPECT_EQ(BytesOf(infos, 2), std::vector<uint8_t>(136, 0xA5));

  const QorCore::SimpleFileChunk chunks[2] = {{0, 10}, {64, 20}};
  const uint64_t fileId = 4;
  // 30 bytes: the 10 and 20 of the two chunks together.
  uint8_t data[30];
  EXPECT_EQ(WriteSimpleFileChunked(&api, &kClient, &fileId, chunks, 2, data), 0u);
  EXPECT_EQ(api.Chunks, std::vector<QorCore::SimpleFileChunk>(chunks, chunks + 2));

  // The id argument of DeleteSimpleFile is not read.
  int notAnId = 0;
  // An int in place of the id, then null: both calls succeed.
  EXPECT_EQ(DeleteSimpleFile(&api, &notAnId, &fileId), 0u);
  EXPECT_EQ(DeleteSimpleFile(&api, nullptr, &fileId), 0u);
  EXPECT_EQ(api.FileId, 4u);
}

TEST(FlatApiConversionsTest, ListingsCountWhatTheyCopy) {
  RecordingStorageApi api;
  QorDataStructs::DedupedFileSystemEntry entries[4];
  uint64_t cursor = 10;
  uint64_t count = 0;
  // At most 2 entries are asked for. The cursor goes in as 10 and comes back as 12, so the next
  // call can continue there.
  EXPECT_EQ(ListDedupeFiles(&api, &kClient, "dir", 1, 1, 0, 2, &cursor, &count, entries), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(cursor, 12u);
  EXPECT_EQ(api.Text, "dir");

  QorDataStructs::EventRecord events[3];
  // More events than the array can take: the count must be the 3 copied, not the 5 produced.
  api.Produced = 5;
  EXPECT_EQ(ListEvents(&api, 0, 3, events, &count), 0u);
  EXPECT_EQ(count, 3u);
}

TEST(FlatApiConversionsTest, StringsMustFitTheirFields) {
  RecordingStorageApi api;
  // The lengths come in pairs around each limit, where the terminating zero takes one character of
  // the field: 254 fit a name field of 255, 4095 a path of 4096, 127 a key of 128 and 1023 a value
  // of 1024.
  const std::string fits254(254, 'n');
  const std::string name255(255, 'n');
  const std::string path4095(4095, 'p');
  const std::string path4096(4096, 'p');
  const std::string key127(127, 'k');
  const std::string key128(128, 'k');
  const std::string value1023(1023, 'v');
  const std::string value1024(1024, 'v');
  QorDataStructs::DedupedFileHandle file;
  QorDataStructs::DedupedFileInfo info;
  std::vector<char> value(1024);
  std::vector<uint8_t> block(QorApiClient::CustomMetadataBlockSize);
  uint64_t cursor = 0;
  uint64_t count = 0;
  QorDataStructs::DedupedFileSystemEntry entries[1];
  // One call and the code it must return. The name appears in the failure message, as the cases
  // share the two expectations in the loop.
  struct Case {
    const char* Name;
    std::function<uint64_t()> Call;
    uint64_t Expected;
  };
  // The lambdas hold references to the strings and records above and run in the loop below, within
  // the same scope. The accepted length next to the rejected one catches a limit that is off by
  // one in either direction.
  const std::vector<Case> cases = {
      {"directory of 4095", [&] { return CreateDirectoryA(&api, &kClient, path4095.c_str()); }, 0},
      {"directory of 4096", [&] { return CreateDirectoryA(&api, &kClient, path4096.c_str()); }, 8},
      {"deleted directory of 4096", [&] { return DeleteDirectory(&api, &kClient, path4096.c_str()); }, 8},
      {"listing of 4096",
       [&] { return ListDedupeFiles(&api, &kClient, path4096.c_str(), 1, 1, 0, 1, &cursor, &count, entries); }, 8},
      {"file name of 254",
       [&] { return CreateDedupedFile(&api, &kClient, fits254.c_str(), &file, 1, 1, 1, 1); }, 0},
      {"file name of 255",
       [&] { return CreateDedupedFile(&api, &kClient, name255.c_str(), &file, 1, 1, 1, 1); }, 8},
      {"file name of 4096",
       [&] { return CreateDedupedFile(&api, &kClient, path4096.c_str(), &file, 1, 1, 1, 1); }, 8},
      {"opened name of 255", [&] { return OpenDedupedFile(&api, &kClient, name255.c_str(), &info); }, 8},
      {"child name of 255",
       [&] { return CreateDedupedFileChild(&api, &kClient, file, name255.c_str(), &file); }, 8},
      {"metadata path of 255",
       [&] { return GetCustomMetadata(&api, &kClient, name255.c_str(), block.data()); }, 8},
      {"key of 127", [&] { return GetMetadataValue(&api, &kClient, key127.c_str(), "p", value.data()); }, 0},
      {"key of 128", [&] { return GetMetadataValue(&api, &kClient, key128.c_str(), "p", value.data()); }, 8},
      {"value of 1023",
       [&] { return SetMetadataValue(&api, &kClient, "k", value1023.c_str(), "p"); }, 0},
      {"value of 1024",
       [&] { return SetMetadataValue(&api, &kClient, "k", value1024.c_str(), "p"); }, 8},
      {"deleted value's path of 255",
       [&] { return DeleteMetadataValue(&api, &kClient, "k", name255.c_str()); }, 8},
      {"no path", [&] { return CreateDirectoryA(&api, &kClient, nullptr); }, 8},
  };
  for (const auto& testCase : cases) {
    // The calls accumulate in one recorder, so the number before the case is needed to see what
    // this case added: one call if accepted, none if the string was refused. A refusal after the
    // operation ran would fail here even with the right code.
    const size_t before = api.Calls.size();
    EXPECT_EQ(testCase.Call(), testCase.Expected) << testCase.Name;
    EXPECT_EQ(api.Calls.size(), before + (testCase.Expected == 0 ? 1 : 0)) << testCase.Name;
  }

  // A path that fits reaches the operation as the entry's name.
  EXPECT_EQ(SetMetadataValue(&api, &kClient, "colour", "blue", "dir/file"), 0u);
  EXPECT_STREQ(api.Entry.Name, "dir/file");
  EXPECT_EQ(Copy(api.Entry.EntryType), 0);
  EXPECT_EQ(api.Key, "colour");
  EXPECT_EQ(api.Value, "blue");
  EXPECT_EQ(GetCustomMetadata(&api, &kClient, "dir/file", block.data()), 0u);
  // The same address, so the metadata block is filled in place without a temporary.
  EXPECT_EQ(api.Buffer, block.data());
}

TEST(FlatApiConversionsTest, OutStringsStayWithinTheirFields) {
  RecordingStorageApi api;
  // 2000 characters exceed both fields tested here, so each copy has to cut the text.
  api.TextResult = std::string(2000, 'r');
  // Longer than the 1024-character field and filled with 'x': the copy may use indexes 0 to 1022
  // for text and 1023 for the terminator, and index 1024 must keep its 'x'.
  std::vector<char> value(1100, 'x');
  EXPECT_EQ(GetMetadataValue(&api, &kClient, "k", "p", value.data()), 0u);
  EXPECT_EQ(std::string(value.data()), std::string(1023, 'r'));
  EXPECT_EQ(value[1024], 'x');

  std::vector<char> name(300, 'x');
  EXPECT_EQ(SaveLogFileToDedupedFile(&api, "qor.log", name.data()), 0u);
  EXPECT_EQ(api.Text, "qor.log");
  // A name is cut at 254 characters with the terminator at index 254, so index 255 is the first
  // one outside the field.
  EXPECT_EQ(std::string(name.data()), std::string(254, 'r'));
  EXPECT_EQ(name[255], 'x');

  // A short text over the longer one left by the previous call: the comparison passes only if a
  // terminator follows its last character.
  api.TextResult = "saved/name";
  EXPECT_EQ(SaveLogFileToDedupedFile(&api, "qor.log", name.data()), 0u);
  EXPECT_STREQ(name.data(), "saved/name");
}

}  // namespace FlatApiConversionsTestNames
