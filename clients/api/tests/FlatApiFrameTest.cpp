// The frame of every flat export, over a handle of the test's own: what the
// operation throws becomes a code, what it returns comes back unchanged, and
// the client id reaches it as a 44-byte request context.

#include "clients/api/tests/RecordingStorageApi.h"
#include "qor/ApiClientExports.h"
#include "server/foundation/errors/QorException.h"
#include "server/remoting/client/NotVeryCriticalRemotingException.h"
#include "server/remoting/client/RemotingException.h"
#include "tests/support/ExceptionCodeTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

namespace FlatApiFrameTestNames {

using FlatApiTest::Copy;
using FlatApiTest::RecordingStorageApi;

// Calls the flat exports on a RecordingStorageApi, whose Behaviour callback decides whether the
// operation throws or returns a code, and checks what crosses the boundary in both directions.
// Going in, the recorder keeps the request context and file id it was handed; coming out, the
// exception or return value must arrive as a plain number, with the out-arrays filled up to the
// count. The list of recorded Calls tells a failure of the operation from a refusal by the export
// itself, which returns 8 and leaves the list empty. Handles are built fresh for each test or
// table row, because the checks on Calls count from zero.
const QorDataStructs::Uuid kClient{{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
                                    0xCF, 0xD0}};

// Each row runs through three exports of different shape: one with an out-structure, one that
// takes the handle alone, and one with a client id and an out id. The same exception must give the
// same number from each of them.
TEST(FlatApiFrameTest, WhatTheOperationThrowsBecomesACode) {
  struct Case {
    const char* Name;
    // The throwing rows spell out the uint64_t return type because a lambda that only throws
    // deduces void, which std::function<uint64_t()> does not accept.
    std::function<uint64_t()> Behaviour;
    // Written as a number and not as an enumerator, so that renumbering a code such as
    // QorNoFreeSpace, expected here as 107, fails the test.
    uint64_t Expected;
  };
  using QorRemoteCommon::Remoting::RemotingException;
  // The three RemotingException rows carry different error codes and still expect 50: the type
  // decides, not the code inside. A QorException is the opposite case, as its own code comes out
  // (80 here). std::bad_alloc is also a std::exception, so it has to be told apart before the
  // general case, or it would give 10 in place of 122. A thrown int is no exception class at all
  // and gives 9.
  const std::vector<Case> cases = {
      {"a transport failure", [] () -> uint64_t { throw RemotingException(QorDataStructs::QorRemotingGeneralCommunicationError, "Send failed"); }, 50},
      {"an invalid response", [] () -> uint64_t { throw RemotingException(QorDataStructs::QorRemotingInvalidResponse, "bad"); }, 50},
      {"a session that is gone", [] () -> uint64_t { throw RemotingException(QorDataStructs::QorRemotingNoSessionCreated, "gone"); }, 50},
      {"a failed receive",
       [] () -> uint64_t {
         // The system error 104 stays inside: the caller sees 50, as for the other transport
         // failures.
         throw QorRemoteCommon::Remoting::NotVeryCriticalRemotingException(QorRemoteCommon::Remoting::SystemError{104},
                                                                          "Receive failed");
       },
       50},
      {"a simple file that does not exist", [] () -> uint64_t { throw QorMisc::QorException(QorDataStructs::QorSimpleFileDoesNotExist, "no"); }, 80},
      {"an invalid argument", [] () -> uint64_t { throw QorMisc::ArgumentException("x"); }, 8},
      {"no memory", [] () -> uint64_t { throw std::bad_alloc(); }, 122},
      {"a standard failure", [] () -> uint64_t { throw std::runtime_error("x"); }, 10},
      {"something else", [] () -> uint64_t { throw 42; }, 9},
      {"a returned code", [] { return uint64_t{QorDataStructs::QorNoFreeSpace}; }, 107},
      {"success", [] { return uint64_t{0}; }, 0},
  };
  for (const auto& testCase : cases) {
    // A new handle per row, so that the count of three calls below belongs to this row alone.
    RecordingStorageApi api;
    api.Behaviour = testCase.Behaviour;
    QorDataStructs::ServiceVersion version;
    EXPECT_EQ(GetServiceVersion(&api, &version), testCase.Expected) << testCase.Name;
    EXPECT_EQ(ForceCompaction(&api), testCase.Expected) << testCase.Name;
    uint64_t fileId = 0;
    EXPECT_EQ(CreateSimpleFile(&api, &kClient, 1, &fileId), testCase.Expected) << testCase.Name;
    // Three exports, three recorded calls: the operation was entered each time, also in the rows
    // that throw. For the invalid-argument row this shows that the 8 came from the operation's
    // exception and not from a check in the export, which would have recorded nothing. It also
    // shows that a failure does not stop the handle from taking the next call.
    EXPECT_EQ(api.Calls.size(), 3u) << testCase.Name;
  }
}

// Takes its rows from the exception table in the test support code, so a row added there is
// checked here without a change to this test. Each row brings both the throw and the number
// expected from the flat exports.
TEST(FlatApiFrameTest, EveryClassOfFailureGivesItsFlatApiCode) {
  for (const auto& row : QorTest::ExceptionCodeTable()) {
    RecordingStorageApi api;
    // Capturing the row by reference is enough: the handle that keeps the lambda ends with this
    // iteration, before the loop moves on to another row.
    api.Behaviour = [&row]() -> uint64_t {
      row.Throw();
      // Reached only if Throw comes back normally. The export would then report 0, and the row
      // fails unless 0 is what it expects.
      return 0;
    };
    // One export of each kind: a service call, a simple-file call, a record
    // call with per-record codes.
    QorDataStructs::ServiceVersion version;
    EXPECT_EQ(GetServiceVersion(&api, &version), row.FlatApi) << row.Name;
    uint64_t fileId = 0;
    EXPECT_EQ(CreateSimpleFile(&api, &kClient, 1, &fileId), row.FlatApi) << row.Name;
    const QorDataStructs::QorRecordId ids[1] = {};
    // Must be a real array: a null one with a count of 1 is refused with 8 before the call, and
    // the expected three calls would become two.
    uint64_t codes[1] = {};
    EXPECT_EQ(DeleteRecords(&api, &kClient, 1, ids, codes), row.FlatApi) << row.Name;
    EXPECT_EQ(api.Calls.size(), 3u) << row.Name;
  }
}

// The 44 bytes are checked piece by piece: 16 of client id at offset 0, a 64-bit value at offset
// 16, and 20 zero bytes from offset 24 to the end (16 + 8 + 20 = 44). The handle keeps the context
// of the latest call, so the second half of the test reads the one that OpenSimpleFile delivered.
TEST(FlatApiFrameTest, TheClientIdTravelsInARequestContext) {
  RecordingStorageApi api;
  const QorDataStructs::QorRecordId ids[2] = {};
  uint64_t codes[2];
  ASSERT_EQ(DeleteRecords(&api, &kClient, 2, ids, codes), 0u);
  // ASSERT and not EXPECT, because the lines below index into the context up to byte 44; with a
  // shorter one they would read past its end.
  ASSERT_EQ(api.Context.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(api.Context.begin(), api.Context.begin() + 16),
            std::vector<uint8_t>(kClient.Bytes.begin(), kClient.Bytes.end()));
  uint64_t kind = 0;
  // Copied out with memcpy because the context is a plain run of bytes, and reading a uint64_t
  // through a cast pointer would break the aliasing rules.
  std::memcpy(&kind, api.Context.data() + 16, sizeof(kind));
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(std::vector<uint8_t>(api.Context.begin() + 24, api.Context.end()), std::vector<uint8_t>(20, 0));

  // The simple-file operations get the caller record of the same id.
  const uint64_t fileId = 9;
  ASSERT_EQ(OpenSimpleFile(&api, &kClient, &fileId), 0u);
  // The record for simple files is longer, 60 bytes against 44, but opens with the same 16 id
  // bytes. The size is asserted first, since the next checks read up to byte 16.
  ASSERT_EQ(api.Context.size(), 60u);
  EXPECT_EQ(std::memcmp(api.Context.data(), kClient.Bytes.data(), 16), 0);
  EXPECT_EQ(api.Context[16], 2);
  // The export takes the file id by pointer; what reaches the operation is the value behind it.
  EXPECT_EQ(api.FileId, 9u);
}

// Two calls with the same throwing Behaviour and a count of 2 over arrays of three. The third slot
// is a sentinel: whatever the operation leaves behind, that slot must keep what the test put
// there.
TEST(FlatApiFrameTest, OutArraysAreFilledAfterAFailureButNeverPastTheCount) {
  RecordingStorageApi api;
  api.Behaviour = [] () -> uint64_t { throw QorRemoteCommon::Remoting::RemotingException(50, "Receive failed"); };
  const QorDataStructs::QorRecordKey keys[2];
  QorDataStructs::QorRecordId ids[3] = {};
  // Starting at 1 makes the copy visible: the first two must change to the operation's code
  // although it threw, since a caller reads its per-record codes after a failure too.
  uint64_t codes[3] = {1, 1, 1};
  EXPECT_EQ(MatchKeys(&api, &kClient, 2, keys, ids, codes), 50u);
  EXPECT_EQ(codes[0], QorDataStructs::QorRecordInPendingCache);
  EXPECT_EQ(codes[1], QorDataStructs::QorRecordInPendingCache);
  // Copy hands EXPECT_EQ a value of its own, because a packed field cannot be bound to the
  // reference that the macro takes. The ids started out empty, so this pattern can only have come
  // from the call.
  EXPECT_EQ(Copy(ids[1].Record), 0xA5A5A5A5A5A5A5A5ull);

  // An operation that leaves more than asked for fills only the count.
  api.Produced = 3;
  // The sentinels are set again right before the call, so the checks after it speak for this call
  // alone.
  codes[2] = 1;
  ids[2] = QorDataStructs::QorRecordId{};
  EXPECT_EQ(MatchKeys(&api, &kClient, 2, keys, ids, codes), 50u);
  EXPECT_EQ(codes[2], 1u);
  EXPECT_TRUE(ids[2].IsEmpty());
}

// Each call has a single bad argument among otherwise usable ones, so the 8 can be put down to
// that argument. One handle serves them all, and the empty call list at the end covers every call
// that was given it.
TEST(FlatApiFrameTest, MissingHandlesAndNegativeCountsAreRefused) {
  RecordingStorageApi api;
  const QorDataStructs::QorRecordId ids[1] = {};
  uint64_t codes[1];
  QorDataStructs::ServiceVersion version;
  int32_t length = 0;
  uint8_t buffer[8];
  QorDataStructs::QorRecordMetadata metadata[1];
  EXPECT_EQ(DeleteRecords(nullptr, &kClient, 1, ids, codes), 8u);
  EXPECT_EQ(DeleteRecords(&api, nullptr, 1, ids, codes), 8u);
  EXPECT_EQ(DeleteRecords(&api, &kClient, -1, ids, codes), 8u);
  // Here the count is a valid 1 and the record size is negative. Sizes need the same check as
  // counts, because -8 converted to an unsigned length becomes a huge number.
  EXPECT_EQ(ReadRawRecords(&api, &kClient, -8, 1, ids, buffer, metadata, &length, codes), 8u);
  // The record size of a copy without dedupe and of a validation.
  const QorDataStructs::QorRecordKey keys[1];
  QorDataStructs::QorRecordId copies[1];
  EXPECT_EQ(MatchKeysNoDedupe(&api, &kClient, 1, -1, keys, copies, codes), 8u);
  EXPECT_EQ(ValidateRecords(&api, &kClient, 1, -4096, nullptr, ids, codes), 8u);
  EXPECT_EQ(GetServiceVersion(&api, nullptr), 8u);
  EXPECT_EQ(ForceCompaction(nullptr), 8u);
  EXPECT_EQ(GetServiceVersion(nullptr, &version), 8u);
  EXPECT_TRUE(api.Calls.empty());
}

// The operation has run by the time its out-arrays are filled: a missing one
// would fault after records were stored or references changed, and their ids
// and codes would be lost with the caller. It is refused before the call, as
// the server refuses a missing array of ids; with no records there is nothing
// to fill.
TEST(FlatApiFrameTest, AMissingOutArrayIsRefusedBeforeTheOperationRuns) {
  // The arrays below are the valid arguments shared by the cases, each with room for one record,
  // which is the largest count used. A case passes null in place of the one array it is about.
  const QorDataStructs::QorRecordId ids[1] = {};
  const QorDataStructs::QorRecordKey keys[1];
  const QorDataStructs::QorRecordMetadata written[1];
  const QorDataStructs::QorUglyRecordMetadata uglyWritten[1];
  QorDataStructs::QorRecordId outIds[1];
  QorDataStructs::QorRecordKey outKeys[1];
  QorDataStructs::QorRecordMetadata metadata[1];
  QorDataStructs::QorUglyRecordMetadata uglyMetadata[1];
  QorDataStructs::QorRecordRawMetadata rawMetadata[1];
  QorDataStructs::DedupedFileInfo infos[1];
  const QorDataStructs::DedupedFileName names[1] = {};
  uint8_t data[8] = {};
  uint64_t codes[1];
  int32_t length = 0;
  struct Case {
    const char* Name;
    // The count is left open so that the same call can be made twice: with 1, where the missing
    // array must be refused, and with 0, where it must not matter.
    std::function<uint64_t(QorApi::IStorageApi*, int32_t count)> Call;
  };
  const std::vector<Case> cases = {
      {"a write without ids",
       [&](auto* api, int32_t n) {
         // Of the two nulls, the first is the layout, which a write may leave out, and the second
         // is the missing array of ids. The declared data size stays 8 when the count is 0, and
         // that call must still succeed.
         return WriteRawRecords(api, &kClient, n, data, 8, 0, written, nullptr, nullptr, codes, 8);
       }},
      {"a write without codes",
       [&](auto* api, int32_t n) {
         return WriteRawRecords(api, &kClient, n, data, 8, 0, written, nullptr, outIds, nullptr, 8);
       }},
      {"an ugly write without ids",
       [&](auto* api, int32_t n) {
         return WriteUglyRawRecords(api, &kClient, n, data, 8, 0, uglyWritten, nullptr, nullptr, codes, 8);
       }},
      {"an ugly write without codes",
       [&](auto* api, int32_t n) {
         return WriteUglyRawRecords(api, &kClient, n, data, 8, 0, uglyWritten, nullptr, outIds, nullptr, 8);
       }},
      {"a read without metadata",
       [&](auto* api, int32_t n) { return ReadRawRecords(api, &kClient, 8, n, ids, data, nullptr, &length, codes); }},
      {"a read without codes",
       [&](auto* api, int32_t n) {
         return ReadRawRecords(api, &kClient, 8, n, ids, data, metadata, &length, nullptr);
       }},
      {"an ugly read without metadata",
       [&](auto* api, int32_t n) {
         return ReadUglyRawRecords(api, &kClient, 8, n, ids, data, nullptr, &length, codes);
       }},
      {"an ugly read without codes",
       [&](auto* api, int32_t n) {
         return ReadUglyRawRecords(api, &kClient, 8, n, ids, data, uglyMetadata, &length, nullptr);
       }},
      {"a delete without codes", [&](auto* api, int32_t n) { return DeleteRecords(api, &kClient, n, ids, nullptr); }},
      {"keys read into nothing", [&](auto* api, int32_t n) { return ReadKeys(api, &kClient, n, ids, nullptr, codes); }},
      {"keys read without codes",
       [&](auto* api, int32_t n) { return ReadKeys(api, &kClient, n, ids, outKeys, nullptr); }},
      {"metadata read into nothing",
       [&](auto* api, int32_t n) { return ReadMetadata(api, &kClient, n, ids, nullptr, codes); }},
      {"metadata read without codes",
       [&](auto* api, int32_t n) { return ReadMetadata(api, &kClient, n, ids, rawMetadata, nullptr); }},
      {"a match without ids", [&](auto* api, int32_t n) { return MatchKeys(api, &kClient, n, keys, nullptr, codes); }},
      {"a match without codes",
       [&](auto* api, int32_t n) { return MatchKeys(api, &kClient, n, keys, outIds, nullptr); }},
      {"a counting match without ids",
       [&](auto* api, int32_t n) { return MatchKeysIncrementRefs(api, &kClient, n, keys, nullptr, codes); }},
      {"a counting match without codes",
       [&](auto* api, int32_t n) { return MatchKeysIncrementRefs(api, &kClient, n, keys, outIds, nullptr); }},
      {"copies without ids",
       [&](auto* api, int32_t n) { return MatchKeysNoDedupe(api, &kClient, n, 8, keys, nullptr, codes); }},
      {"copies without codes",
       [&](auto* api, int32_t n) { return MatchKeysNoDedupe(api, &kClient, n, 8, keys, outIds, nullptr); }},
      {"an increment without codes",
       [&](auto* api, int32_t n) { return IncrementRefs(api, &kClient, n, ids, nullptr, nullptr); }},
      {"a validation without codes",
       [&](auto* api, int32_t n) { return ValidateRecords(api, &kClient, n, 8, nullptr, ids, nullptr); }},
      {"a deduped-file write without codes",
       [&](auto* api, int32_t n) {
         // The chunk count is 0, so the null chunk array beside it is no reason for a refusal.
         // That leaves the codes, the null before the record size at the end, as the one missing
         // array.
         return WriteRawDataInDedupedFile(api, &kClient, data, nullptr, written, n, 0, {8, 1}, 0, nullptr, 8, 1,
                                          nullptr, 8, nullptr);
       }},
      {"a deduped-file match without codes",
       [&](auto* api, int32_t n) {
         return MatchKeysIncRefsInDedupedFile(api, &kClient, keys, static_cast<uint64_t>(n), 0, 8, {8, 1}, 0, nullptr,
                                              nullptr);
       }},
      {"a deduped-file read without metadata",
       [&](auto* api, int32_t n) {
         return ReadRawDataInDedupedFile(api, &kClient, {8, 1}, 0, nullptr, 8, n, data, nullptr, &length, codes);
       }},
      {"a deduped-file read without codes",
       [&](auto* api, int32_t n) {
         return ReadRawDataInDedupedFile(api, &kClient, {8, 1}, 0, nullptr, 8, n, data, metadata, &length, nullptr);
       }},
      {"file information without codes",
       [&](auto* api, int32_t n) {
         // Codes come before the information array in this export, so the null here is the codes;
         // the next case moves it one place on.
         return GetDedupedFilesInfo(api, &kClient, names, nullptr, infos, static_cast<uint64_t>(n));
       }},
      {"file information into nothing",
       [&](auto* api, int32_t n) {
         return GetDedupedFilesInfo(api, &kClient, names, codes, nullptr, static_cast<uint64_t>(n));
       }},
      {"a file delete without codes",
       [&](auto* api, int32_t n) {
         return DeleteDedupedFiles(api, &kClient, names, nullptr, static_cast<uint64_t>(n));
       }},
  };
  // Listings: the room the caller announces is the count.
  uint64_t cursor = 0;
  uint64_t listed = 0;
  std::vector<Case> listings = {
      {"a listing into nothing",
       [&](auto* api, int32_t n) {
         return ListDedupeFiles(api, &kClient, "d", 1, 1, 0, static_cast<uint64_t>(n), &cursor, &listed, nullptr);
       }},
      {"events into nothing",
       [&](auto* api, int32_t n) { return ListEvents(api, 0, static_cast<uint64_t>(n), nullptr, &listed); }},
      {"log files into nothing",
       [&](auto* api, int32_t n) {
         // This export takes the room through the pointer, not as an argument, so it must be set
         // before each call. The other listings hand out the same variable for their own count and
         // may have left another value in it.
         listed = static_cast<uint64_t>(n);
         return GetLogFilesDescriptionsList(api, nullptr, &listed);
       }},
  };
  // Reads: the room is the count times the record size, or the bytes asked
  // for; no buffer there would be written to past the call (over a
  // connection, the reply would be received into it).
  const uint64_t fileId = 7;
  // A real descriptor array, so that in the chunked cases only the data buffer is missing.
  const QorCore::SimpleFileChunk chunks[1] = {{0, 8}};
  std::vector<Case> buffers = {
      {"a read into no buffer",
       [&](auto* api, int32_t n) {
         return ReadRawRecords(api, &kClient, 8, n, ids, nullptr, metadata, &length, codes);
       }},
      {"an ugly read into no buffer",
       [&](auto* api, int32_t n) {
         return ReadUglyRawRecords(api, &kClient, 8, n, ids, nullptr, uglyMetadata, &length, codes);
       }},
      {"a deduped-file read into no buffer",
       [&](auto* api, int32_t n) {
         return ReadRawDataInDedupedFile(api, &kClient, {8, 1}, 0, nullptr, 8, n, nullptr, metadata, &length, codes);
       }},
      {"a simple-file read into no buffer",
       [&](auto* api, int32_t n) { return ReadSimpleFile(api, &kClient, &fileId, 0, 8 * n, nullptr); }},
      {"a chunked simple-file read into no buffer",
       [&](auto* api, int32_t n) {
         return ReadSimpleFileChunked(api, &kClient, &fileId, chunks, static_cast<uint64_t>(n), nullptr);
       }},
      // The in-process server refuses bytes to write from no buffer; a
      // connection would send them from nothing.
      {"a simple-file write from no buffer",
       [&](auto* api, int32_t n) { return WriteSimpleFile(api, &kClient, &fileId, 0, 8 * n, nullptr); }},
      {"a chunked simple-file write from no buffer",
       [&](auto* api, int32_t n) {
         return WriteSimpleFileChunked(api, &kClient, &fileId, chunks, static_cast<uint64_t>(n), nullptr);
       }},
      // Records' bytes likewise: the in-process server refuses a batch
      // without its data, a connection would send it from nothing.
      {"a write from no buffer",
       [&](auto* api, int32_t n) {
         // The declared size follows the count here, unlike in the cases above that pass real
         // data. A count of 1 announces 8 bytes that have no source and is refused; a count of 0
         // announces none, so the null buffer is acceptable.
         return WriteRawRecords(api, &kClient, n, nullptr, 8 * n, 0, written, nullptr, outIds, codes, 8);
       }},
      {"an ugly write from no buffer",
       [&](auto* api, int32_t n) {
         return WriteUglyRawRecords(api, &kClient, n, nullptr, 8 * n, 0, uglyWritten, nullptr, outIds, codes, 8);
       }},
      {"a deduped-file write from no buffer",
       [&](auto* api, int32_t n) {
         return WriteRawDataInDedupedFile(api, &kClient, nullptr, nullptr, written, n, 0, {8, 1}, 0, nullptr, 8 * n, 1,
                                          codes, 8, nullptr);
       }},
  };
  // The arrays that name the records: the in-process server refuses records
  // without them, and a connection would send them from nothing.
  std::vector<Case> inputs = {
      {"a write without metadata",
       [&](auto* api, int32_t n) {
         // The first null is the metadata under test, the second the optional layout.
         return WriteRawRecords(api, &kClient, n, data, 8, 0, nullptr, nullptr, outIds, codes, 8);
       }},
      {"an ugly write without metadata",
       [&](auto* api, int32_t n) {
         return WriteUglyRawRecords(api, &kClient, n, data, 8, 0, nullptr, nullptr, outIds, codes, 8);
       }},
      {"a deduped-file write without metadata",
       [&](auto* api, int32_t n) {
         return WriteRawDataInDedupedFile(api, &kClient, data, nullptr, nullptr, n, 0, {8, 1}, 0, nullptr, 8, 1, codes,
                                          8, nullptr);
       }},
      {"a deduped-file match without keys",
       [&](auto* api, int32_t n) {
         return MatchKeysIncRefsInDedupedFile(api, &kClient, nullptr, static_cast<uint64_t>(n), 0, 8, {8, 1}, 0,
                                              nullptr, codes);
       }},
      {"a read without ids",
       [&](auto* api, int32_t n) {
         return ReadRawRecords(api, &kClient, 8, n, nullptr, data, metadata, &length, codes);
       }},
      {"an ugly read without ids",
       [&](auto* api, int32_t n) {
         return ReadUglyRawRecords(api, &kClient, 8, n, nullptr, data, uglyMetadata, &length, codes);
       }},
      {"a delete without ids", [&](auto* api, int32_t n) { return DeleteRecords(api, &kClient, n, nullptr, codes); }},
      {"keys read without ids",
       [&](auto* api, int32_t n) { return ReadKeys(api, &kClient, n, nullptr, outKeys, codes); }},
      {"metadata read without ids",
       [&](auto* api, int32_t n) { return ReadMetadata(api, &kClient, n, nullptr, rawMetadata, codes); }},
      {"a match without keys",
       [&](auto* api, int32_t n) { return MatchKeys(api, &kClient, n, nullptr, outIds, codes); }},
      {"a match raising references without keys",
       [&](auto* api, int32_t n) { return MatchKeysIncrementRefs(api, &kClient, n, nullptr, outIds, codes); }},
      {"copies without keys",
       [&](auto* api, int32_t n) { return MatchKeysNoDedupe(api, &kClient, n, 8, nullptr, outIds, codes); }},
      {"references raised without ids",
       [&](auto* api, int32_t n) { return IncrementRefs(api, &kClient, n, nullptr, keys, codes); }},
      {"a validation without ids",
       [&](auto* api, int32_t n) { return ValidateRecords(api, &kClient, n, 8, nullptr, nullptr, codes); }},
      // The chunk descriptors say where in the file the records go or come
      // from: the in-process file refuses a count without them.
      {"a deduped-file write without its chunks",
       [&](auto* api, int32_t n) {
         // In this case and the two after it the varying number is the count of chunks, while the
         // record count stays at 1. With one chunk announced, the null descriptors are refused;
         // with none announced the call goes ahead, so the check must look at the chunk count and
         // not at the record count.
         return WriteRawDataInDedupedFile(api, &kClient, data, nullptr, written, 1, 0, {8, 1}, static_cast<uint64_t>(n),
                                          nullptr, 8, 1, codes, 8, nullptr);
       }},
      {"a deduped-file match without its chunks",
       [&](auto* api, int32_t n) {
         return MatchKeysIncRefsInDedupedFile(api, &kClient, keys, 1, 0, 8, {8, 1}, static_cast<uint64_t>(n), nullptr,
                                              codes);
       }},
      {"a deduped-file read without its chunks",
       [&](auto* api, int32_t n) {
         return ReadRawDataInDedupedFile(api, &kClient, {8, 1}, static_cast<uint64_t>(n), nullptr, 8, 1, data, metadata,
                                         &length, codes);
       }},
  };
  // The four groups differ only in which kind of array is missing, so they share one loop. Copying
  // a case copies its references to the arrays above, not the arrays, so the calls have to be made
  // within this test.
  std::vector<Case> all = cases;
  all.insert(all.end(), listings.begin(), listings.end());
  all.insert(all.end(), buffers.begin(), buffers.end());
  all.insert(all.end(), inputs.begin(), inputs.end());
  for (const auto& testCase : all) {
    SCOPED_TRACE(testCase.Name);
    RecordingStorageApi refused;
    // An 8 alone could also have come from the operation; the empty call list on the next line
    // shows that it was never started, so nothing was stored or counted.
    EXPECT_EQ(testCase.Call(&refused, 1), 8u);
    EXPECT_TRUE(refused.Calls.empty());
    // No records: the array is not needed and the call goes ahead.
    RecordingStorageApi empty;
    // The same null array with a count of 0 has to succeed and reach the operation exactly once. A
    // check that refused null without looking at the count would fail here, and so would an export
    // that returned early with 0.
    EXPECT_EQ(testCase.Call(&empty, 0), 0u);
    EXPECT_EQ(empty.Calls.size(), 1u);
  }
}

}  // namespace FlatApiFrameTestNames
