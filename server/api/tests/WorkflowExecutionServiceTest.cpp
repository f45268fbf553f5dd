// The workflow facade over a hand-built services structure: the free-space
// check, the reference-change modes, the error conversion and the refusal of
// operations whose service the configuration leaves out.

#include "server/api/tests/RecordWriterTestServices.h"
#include "server/api/tests/WorkflowTestServices.h"
#include "server/api/workflow/WorkflowExecutionService.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "tests/support/LogCapture.h"
#include "server/workitems/ExecutionQueueItemsFactory.h"
#include "server/workitems/IncrementRefCountInline.h"
#include "server/workitems/MakeRefCountLogs.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/rawrecords/DedupeDataWriter.h"
#include "server/workitems/AskRecordIds.h"
#include "tests/fakes/FakeDedupeCacheService.h"
#include "tests/fakes/FakeRefCountInlineService.h"
#include "tests/fakes/FakeRefCountLogService.h"
#include "tests/fakes/FakeSpaceInfoRetriever.h"
#include "server/api/tests/ServiceContextBuilder.h"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ios>

namespace WorkflowExecutionServiceTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;
using QorDataStructs::QorRecordKey;

// Flushes of the data writing service, added to the steps of the ref-count
// log fake so that the order across the two shows.
class FlushRecordingWriting final : public QorCore::IDataWritingService {
 public:
  // Both overloads drop the item and the batch, so a flush is the only call that leaves a step
  // behind.
  void WriteData(std::shared_ptr<QorCore::ExecutionQueueItems::WriteData<QorDataStructs::QorUglyRecordMetadata>>,
                 QorCore::WriteDataBatch*) override {}
  void WriteData(std::shared_ptr<QorCore::ExecutionQueueItems::WriteData<QorDataStructs::QorRecordMetadata>>,
                 QorCore::WriteDataBatch*) override {}
  // The flag becomes part of the step's text, so comparing the whole list of steps tells a flush
  // in mid-session from the one that ends it.
  void Flush(const QorRemoteCommon::WriteSession&, bool sessionEnds) override {
    Steps->Add(sessionEnds ? "write flush final" : "write flush");
  }
  // Borrowed and used without a check: it must be set before the first Flush, and the log it
  // points at must still exist at every later one.
  QorTest::CallLog* Steps = nullptr;
};

// A reading service whose metadata reads fail as the test says.
class FailingReading final : public QorCore::IDataReadingService {
 public:
  // The callback runs first in each read. One that throws ends the read there and the exception
  // reaches the caller; one that returns lets the read answer null, which suits a test that only
  // wants to learn whether the read was made.
  explicit FailingReading(std::function<void()> fail) : fail_(std::move(fail)) {}
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    fail_();
    return nullptr;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    fail_();
    return nullptr;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    fail_();
    return nullptr;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    fail_();
    return nullptr;
  }

 private:
  std::function<void()> fail_;
};

// A dedupe cache answering every ask with Answer, as if it had added a
// reference to each record it answers 5 (pending for the session).
class ScriptedDedupeCache final : public QorTest::FakeDedupeCacheService {
 public:
  // The asked item is ignored and the answer comes from Ids and Codes alone. The loop runs over
  // Codes and indexes Ids, so the two must have one entry per key of the call.
  std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIdsResult> DoAskExistingRecordsWork(
      std::shared_ptr<QorCore::ExecutionQueueItems::AskRecordIds>) override {
    auto result = std::make_shared<QorCore::ExecutionQueueItems::AskRecordIdsResult>();
    result->RecordIds = Ids;
    result->Errors = Codes;
    for (size_t i = 0; i < Codes.size(); ++i) {
      // Only code 0 counts as found in the cache, while any id that is not empty counts as
      // existing. With ids {pending, empty} and codes {pending, no record}, AnyInDedupeCache stays
      // false, AnyExisting becomes true and AllExisting false.
      result->AnyInDedupeCache = result->AnyInDedupeCache || Codes[i] == QorDataStructs::QorNoError;
      result->AnyExisting = result->AnyExisting || !Ids[i].IsEmpty();
    }
    // Looks for empty ids whatever the codes say; a script without ids would answer true here,
    // since none_of holds for an empty range.
    result->AllExisting = std::none_of(Ids.begin(), Ids.end(), [](const QorRecordId& id) { return id.IsEmpty(); });
    return result;
  }
  // One id per key position, read together with the code at the same index; an empty id stands for
  // a key that has no record.
  std::vector<QorRecordId> Ids;
  std::vector<QorErrorCodes> Codes;
};

// Keeps a services structure, the fakes placed in it and the facade wired from it. A test calls
// Build first; if it then replaces a service in services_ it must call Rewire, and must also make
// the DataWriter anew when the writer is to work with the replacement.
class WorkflowFacadeTest : public ::testing::Test {
 protected:
  // Takes the fakes that inline_ and logs_ hold at this moment, so a test that wants fresh ones
  // assigns them before calling. moreJson is pasted in front of the closing brace and must
  // therefore start with a comma.
  void Build(bool refCountLogsEnabled, const std::string& moreJson = "") {
    // With false and ",\"maxFileSize\":1048576" the text becomes
    // {"generatingRefCountLogsEnabled":false,"maxFileSize":1048576}.
    const std::string json =
        std::string("{\"generatingRefCountLogsEnabled\":") + (refCountLogsEnabled ? "true" : "false") + moreJson + "}";
    QorTest::ServiceContextBuilder build(services_);
    build.JsonConfiguration(json);
    build.Use(space_);
    build.WorkItems();
    build.Use(inline_);
    build.Use(logs_);
    // Made after the fakes are in services_, because its wiring is taken from that structure, and
    // before Rewire, which builds the facade from the same structure with the writer in it.
    services_.DataWriter = std::make_shared<QorCore::DedupeDataWriter>(writerWiring_.From(services_), 33554432u);
    Rewire();
  }

  // A new facade over what the structure holds now.
  void Rewire() { facade_ = std::make_unique<QorCore::WorkflowExecutionService>(wiring_.From(services_)); }

  // Three different ids of one type: the first two differ in the fourth argument alone, the last
  // one in the third, so a call over them does not see a single run of neighbours.
  static std::vector<QorRecordId> Ids(uint8_t type) {
    return {QorRecordId::Make(0, 0, 1, 1, type), QorRecordId::Make(0, 0, 1, 2, type),
            QorRecordId::Make(0, 0, 2, 1, type)};
  }

  // Declared before the wirings and the facade, so it is destroyed after them: members go in
  // reverse order of declaration.
  QorCore::ServiceContext services_;
  QorApiTest::WorkflowTestServices wiring_;
  QorApiTest::RecordWriterTestServices writerWiring_;
  // The test and services_ share ownership of this fake, so what a test sets on it after Build
  // still reaches the facade.
  std::shared_ptr<QorTest::FakeSpaceInfoRetriever> space_ = std::make_shared<QorTest::FakeSpaceInfoRetriever>();
  std::shared_ptr<QorTest::FakeRefCountInlineService> inline_ = std::make_shared<QorTest::FakeRefCountInlineService>();
  std::shared_ptr<QorTest::FakeRefCountLogService> logs_ = std::make_shared<QorTest::FakeRefCountLogService>();
  std::unique_ptr<QorCore::WorkflowExecutionService> facade_;
  const QorRemoteCommon::WriteSession session_ = QorRemoteCommon::WriteSession::None();
};

// Checks that lack of space ends each of these calls before it changes a reference or writes a log
// line, and that the per-record codes are filled to the full count even though nothing was
// attempted.
TEST_F(WorkflowFacadeTest, WithoutFreeSpaceWritesAnswer107AndDoNothing) {
  Build(false);
  space_->HasSpace = false;
  QorTest::LogCapture capture;
  const std::vector<QorRecordKey> keys(3);
  const auto ids = Ids(1);
  const std::vector<QorDataStructs::QorRecordMetadata> metadata(3);
  const std::vector<uint8_t> data(3);

  // Both outputs start with one stale entry while the call covers three records, so the call has
  // to resize them itself. The ids are checked at positions 1 and 2, which it adds, and the codes
  // at all three.
  std::vector<QorRecordId> written{QorRecordId{77}};
  std::vector<QorErrorCodes> errors{QorDataStructs::QorGenericError};
  QorErrorCodes error = QorDataStructs::QorNoError;
  facade_->WriteRawRecords(session_, data.data(), metadata.data(), written, 3, 1, &error, errors, 0);
  EXPECT_EQ(error, QorDataStructs::QorNoFreeSpace);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1].Record, 0u);
  EXPECT_EQ(written[2].Record, 0u);
  // Every record carries the call's code: none was written.
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoFreeSpace));

  // Each entry hides the arguments in which the calls differ and leaves only the two error
  // outputs, so that one loop can check them alike. IncrementRefs has no ids to return; the others
  // get a throwaway vector.
  const std::vector<std::function<void(QorErrorCodes*, std::vector<QorErrorCodes>&)>> writes = {
      [&](QorErrorCodes* e, auto& perRecord) {
        std::vector<QorRecordId> out;
        facade_->MatchKeys(keys.data(), out, 3, session_, e, perRecord);
      },
      [&](QorErrorCodes* e, auto& perRecord) {
        std::vector<QorRecordId> out;
        facade_->MatchKeysIncRefs(keys.data(), out, 3, session_, e, perRecord);
      },
      [&](QorErrorCodes* e, auto& perRecord) {
        std::vector<QorRecordId> out;
        facade_->MatchKeysNoDedupe(keys.data(), out, 3, 4096, session_, e, perRecord, 0);
      },
      [&](QorErrorCodes* e, auto& perRecord) {
        facade_->IncrementRefs(ids.data(), keys.data(), 3, session_, e, perRecord);
      },
  };
  for (const auto& write : writes) {
    // Fresh outputs for each call: a code left over from the previous one would satisfy the checks
    // without this call having set anything.
    QorErrorCodes code = QorDataStructs::QorNoError;
    std::vector<QorErrorCodes> perRecord;
    write(&code, perRecord);
    EXPECT_EQ(code, QorDataStructs::QorNoFreeSpace);
    // A 0 on an item would tell a caller reading per-item codes that its
    // reference was added.
    EXPECT_EQ(perRecord, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoFreeSpace));
  }
  // The inline fake notes a flag for each increment and the log fake a batch, so two empty lists
  // mean that neither way of adding references was reached.
  EXPECT_TRUE(inline_->NoKeysFlags().empty());
  EXPECT_TRUE(logs_->Batches().empty());
  // The refusal is returned as a code and leaves no log record, unlike the exceptions that the
  // facade turns into codes in FailuresBecomeCodesAndAreLogged.
  EXPECT_TRUE(capture.Records().empty());
}

// Deduped-file writes check the space before anything else: the caller's
// handle output stays as it was and every record gets the call's code.
TEST_F(WorkflowFacadeTest, WithoutFreeSpaceDedupedFileWritesAnswer107AndLeaveTheirOutputs) {
  Build(false);
  space_->HasSpace = false;
  // Both fields are non-zero, so a call that clears or refills the handle before checking the
  // space would show.
  QorDataStructs::DedupedFileHandle handle{42, 1};
  QorErrorCodes error = QorDataStructs::QorNoError;
  facade_->CreateDedupedFile("f", QorDataStructs::DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 4096, 0, 4),
                             QorDataStructs::CallerInfo::None(), handle, &error);
  EXPECT_EQ(error, QorDataStructs::QorNoFreeSpace);
  EXPECT_EQ(handle.Handle, 42u);
  EXPECT_EQ(handle.OpenMode, 1u);

  const std::vector<QorRecordKey> keys(3);
  // One chunk that starts at block 0 and takes all three keys, so the request is consistent in
  // itself and only the missing space can refuse it.
  const std::vector<QorDataStructs::ChunkDescriptor> chunks = {{0, 3, 0, 0}};
  std::vector<QorErrorCodes> errors;
  error = QorDataStructs::QorNoError;
  facade_->MatchKeysIncRefsInDedupedFile(keys.data(), 3, 1, 2, handle, 1, chunks.data(), session_, &error, errors);
  EXPECT_EQ(error, QorDataStructs::QorNoFreeSpace);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoFreeSpace));

  const std::vector<uint8_t> data(3);
  const std::vector<QorDataStructs::QorRecordMetadata> metadata(3);
  errors.clear();
  error = QorDataStructs::QorNoError;
  facade_->WriteRawDataInDedupedFile(session_, data.data(), metadata.data(), 3, 1, handle, 1, chunks.data(), 3, 1,
                                     &error, errors, 1, nullptr);
  EXPECT_EQ(error, QorDataStructs::QorNoFreeSpace);
  EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoFreeSpace));
}

// Sizes a caller names are checked before any service is asked: this facade
// has no file services, so a request that passes the checks fails with 7
// naming the missing service.
TEST_F(WorkflowFacadeTest, FileSizesBeyondTheMaximumOrTheFreeSpaceAreRefusedBeforeAnythingIsMade) {
  // The limits are chosen to be told apart: the maximum is 1048576, the free space 600000 for
  // simple files and 8000 for deduped ones. A simple file of 600001 bytes breaks only the second
  // limit and answers no space; one of 1048577 breaks both and answers invalid parameter, so the
  // maximum is judged first.
  Build(false, ",\"maxFileSize\":1048576");
  QorMisc::SpaceInfo space;
  space.SimpleFilesFree = 600000;
  space.DedupedFilesFree = 8000;
  space_->SetSpace(space);
  constexpr uint64_t kMiB = 1048576;
  // 2^50 is far past the maximum yet leaves room to add a length without wrapping, so it tests the
  // plain comparison.
  constexpr uint64_t kHuge = uint64_t{1} << 50;
  // 2^64 - 1, the largest offset. Adding a length to it wraps round to a small number, which a
  // check on the bare sum would let through.
  constexpr uint64_t kLast = ~uint64_t{0};
  const std::vector<uint8_t> data(16);
  QorDataStructs::DedupedFileHandle handle{42, 1};
  // The block count is set apart from the file size, so a request can be within the maximum by one
  // of them and past it by the other.
  const auto info = [](uint64_t fileSize, uint32_t blockSize, uint64_t blockCount) {
    auto request = QorDataStructs::DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, blockSize, fileSize, 4);
    request.BlockCount = blockCount;
    return request;
  };
  using Chunks = std::vector<QorDataStructs::ChunkDescriptor>;
  // Writes a single record of 16 bytes and checks along the way that its own code equals the
  // call's, for sizes that pass as well as for those refused.
  const auto dedupedWrite = [&](const Chunks& chunks) {
    QorErrorCodes error = QorDataStructs::QorNoError;
    std::vector<QorErrorCodes> errors;
    const std::vector<QorDataStructs::QorRecordMetadata> metadata(1);
    facade_->WriteRawDataInDedupedFile(session_, data.data(), metadata.data(), 1, 1, handle, chunks.size(),
                                       chunks.data(), 16, 1, &error, errors, 4096, nullptr);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(1, error));
    return error;
  };
  const auto dedupedMatch = [&](const Chunks& chunks) {
    QorErrorCodes error = QorDataStructs::QorNoError;
    std::vector<QorErrorCodes> errors;
    const std::vector<QorRecordKey> keys(1);
    facade_->MatchKeysIncRefsInDedupedFile(keys.data(), 1, 1, 4096, handle, chunks.size(), chunks.data(), session_,
                                           &error, errors);
    return error;
  };
  // Call is a stored function and not a result, so each request runs inside the loop, where an
  // exception can be caught and the failure is reported under the case's name.
  struct Case {
    const char* Name;
    std::function<QorErrorCodes()> Call;
    QorErrorCodes Expected;
  };
  const auto simpleCreate = [&](uint64_t size) {
    // The size is copied into the inner lambda because the outer one's parameter is gone when the
    // case runs. The rest is taken by reference and lives as long as the test. The helpers below
    // follow the same rule.
    return [&, size] {
      // Starts at 7 so that the check after the call proves the id was cleared, whether a size
      // check refused the file or the service was missing.
      uint64_t fileId = 7;
      QorErrorCodes error = QorDataStructs::QorNoError;
      facade_->CreateSimpleFile(size, QorDataStructs::CallerInfo::None(), fileId, &error);
      EXPECT_EQ(fileId, 0u);
      return error;
    };
  };
  // The length is always 16, so the end decides: offset 1048561 (kMiB - 15) ends at 1048577, one
  // byte past the maximum. Offset kLast - 4 would end at 2^64 + 11, which wraps to 11 and would
  // look small.
  const auto simpleWrite = [&](uint64_t offset) {
    return [&, offset] {
      QorErrorCodes error = QorDataStructs::QorNoError;
      facade_->WriteSimpleFile(1, offset, 16, data.data(), &error);
      return error;
    };
  };
  // Every chunk is an offset and a length, and one bad chunk refuses the whole call: {0, 16} is
  // fine by itself, but the chunk at 2^50 beside it is not. For {kLast, 2} the end wraps to 1.
  const auto chunkedWrite = [&](std::vector<QorCore::SimpleFileChunk> chunks) {
    return [&, chunks] {
      QorErrorCodes error = QorDataStructs::QorNoError;
      facade_->WriteSimpleFileChunked(1, chunks, data.data(), &error);
      return error;
    };
  };
  // With blocks of 4096 bytes, 256 blocks make exactly 1048576 and pass, while 257 make 1052672
  // and are refused although the file size given is 0. In the index case 1001 blocks of one byte
  // are only 1001 bytes of data, below both limits, so it is the index over the blocks that does
  // not fit.
  const auto dedupedCreate = [&](QorDataStructs::DedupedFileInfo request) {
    return [&, request] {
      QorErrorCodes error = QorDataStructs::QorNoError;
      facade_->CreateDedupedFile("f", request, QorDataStructs::CallerInfo::None(), handle, &error);
      return error;
    };
  };
  // The maximum itself is allowed: 1048576 goes through to the missing service, so the limit is
  // inclusive.
  const auto setSize = [&](uint64_t size) {
    return [&, size] {
      QorErrorCodes error = QorDataStructs::QorNoError;
      facade_->SetDedupedFileSize(session_, handle, size, &error);
      return error;
    };
  };
  // This size is judged by the machine's memory and not by the file limits; kLast / 2 is 2^63 - 1
  // bytes.
  const auto resize = [&](uint64_t size) {
    return [&, size] {
      QorErrorCodes error = QorDataStructs::QorNoError;
      facade_->ResizeBuiltInDedupeCache(size, &error);
      return error;
    };
  };
  // For writes the last two fields count, an offset and a length in bytes. {0, 1, 4096, 4096} ends
  // at 8192 and passes; {0, 1, kLast, 2} wraps. In the two-chunk case the first chunk is fine and
  // the second still refuses the call.
  const auto writing = [&](Chunks chunks) { return [&, chunks] { return dedupedWrite(chunks); }; };
  // For matches the byte fields are 0 and the position comes from the block number times the 4096
  // bytes given in the call. One block at 255 ends at 256 * 4096 = 1048576, exactly the maximum;
  // one at 256 ends at 1052672 and is refused.
  const auto matching = [&](Chunks chunks) { return [&, chunks] { return dedupedMatch(chunks); }; };
  const QorErrorCodes passed = QorDataStructs::QorInvalidOperation;  // the missing service
  const QorErrorCodes tooLarge = QorDataStructs::QorInvalidParameter;
  const QorErrorCodes noSpace = QorDataStructs::QorNoFreeSpace;
  const std::vector<Case> cases = {
      {"simple create within both", simpleCreate(500000), passed},
      {"simple create 2^50", simpleCreate(kHuge), tooLarge},
      {"simple create past the maximum", simpleCreate(kMiB + 1), tooLarge},
      {"simple create past the free space", simpleCreate(600001), noSpace},
      {"simple write within both", simpleWrite(1000), passed},
      {"simple write at 2^50", simpleWrite(kHuge), tooLarge},
      {"simple write ending past the maximum", simpleWrite(kMiB - 15), tooLarge},
      {"simple write wrapping", simpleWrite(kLast - 4), tooLarge},
      {"chunked write with one chunk at 2^50", chunkedWrite({{0, 16}, {kHuge, 16}}), tooLarge},
      {"chunked write wrapping", chunkedWrite({{kLast, 2}}), tooLarge},
      {"deduped create within both", dedupedCreate(info(kMiB, 4096, 256)), passed},
      {"deduped create with a size past the maximum", dedupedCreate(info(kHuge, 4096, 0)), tooLarge},
      {"deduped create with blocks past the maximum", dedupedCreate(info(0, 4096, 257)), tooLarge},
      {"deduped create with blocks wrapping", dedupedCreate(info(0, 1u << 31, kLast / 4)), tooLarge},
      {"deduped create with an index past the free space", dedupedCreate(info(0, 1, 1001)), noSpace},
      {"deduped write within both", writing({{0, 1, 4096, 4096}}), passed},
      {"deduped write at 2^50", writing({{0, 1, 0, 16}, {0, 1, kHuge, 16}}), tooLarge},
      {"deduped write wrapping", writing({{0, 1, kLast, 2}}), tooLarge},
      {"deduped match within both", matching({{255, 1, 0, 0}}), passed},
      {"deduped match past the maximum", matching({{256, 1, 0, 0}}), tooLarge},
      {"deduped match wrapping", matching({{kLast, 2, 0, 0}}), tooLarge},
      {"deduped size at the maximum", setSize(kMiB), passed},
      {"deduped size 2^50", setSize(kHuge), tooLarge},
      {"dedupe cache beyond the machine's memory", resize(kLast / 2), tooLarge},
  };
  for (const Case& c : cases) {
    // Simple-file writes let a missing service escape as an exception.
    QorErrorCodes code = QorDataStructs::QorNoError;
    // The exception carries the same code that the other calls return through their error output,
    // so both routes can be compared with one expected value.
    try {
      code = c.Call();
    } catch (const QorMisc::QorException& e) {
      code = static_cast<QorErrorCodes>(e.GetErrorCode());
    }
    EXPECT_EQ(code, c.Expected) << c.Name;
  }
}

// With logs configured the references go to the log service whether or not keys are given. Without
// logs they go inline, and the flag passed along is true just when the caller gave no keys.
TEST_F(WorkflowFacadeTest, IncrementRefsChoosesItsReferenceChangeMode) {
  struct Case {
    bool logsEnabled;
    bool withKeys;
    size_t logCalls;          // mode 1
    std::vector<bool> flags;  // inline calls: mode 2 (false) or 3 (true)
  };
  const std::vector<Case> cases = {
      {true, true, 1, {}}, {true, false, 1, {}}, {false, true, 0, {false}}, {false, false, 0, {true}}};
  for (const auto& c : cases) {
    // New fakes before Build, as Build hands over the ones held now. With the old ones the calls
    // of earlier cases would be counted again.
    inline_ = std::make_shared<QorTest::FakeRefCountInlineService>();
    logs_ = std::make_shared<QorTest::FakeRefCountLogService>();
    Build(c.logsEnabled);
    const std::vector<QorRecordKey> keys(3);
    const auto ids = Ids(1);
    QorErrorCodes error = QorDataStructs::QorNoError;
    std::vector<QorErrorCodes> errors;
    facade_->IncrementRefs(ids.data(), c.withKeys ? keys.data() : nullptr, 3, session_, &error, errors);
    EXPECT_EQ(error, QorDataStructs::QorNoError);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorNoError));
    EXPECT_EQ(logs_->Batches().size(), c.logCalls) << c.logsEnabled << c.withKeys;
    // Comparing the whole list checks the number of inline calls as well as the flag: an empty
    // list means none, and {true} means one call without keys.
    EXPECT_EQ(inline_->NoKeysFlags(), c.flags) << c.logsEnabled << c.withKeys;
  }
}

// A single unsuitable id refuses the whole call: the two good ids beside it get the same code and
// no partial result is given.
TEST_F(WorkflowFacadeTest, ReadMetadataRefusesOtherRecordTypesAsAWhole) {
  Build(false);
  for (const QorRecordId odd : {QorRecordId::Make(0, 0, 3, 1, 2), QorRecordId{0}}) {
    auto ids = Ids(1);
    // The odd id stands in the middle, so looking at the first or the last id alone would miss it.
    // It is once an id of type 2 and once the id 0.
    ids[1] = odd;
    std::vector<QorDataStructs::QorRecordRawMetadata> metadata;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes error = QorDataStructs::QorNoError;
    facade_->ReadMetadata(ids.data(), metadata, 3, &error, session_, errors);
    EXPECT_EQ(error, QorDataStructs::QorInvalidRecordType);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, QorDataStructs::QorInvalidRecordType));
    // The metadata is sized to the count even on refusal, so a caller may index it by position
    // without looking at the error first.
    EXPECT_EQ(metadata.size(), 3u);
  }
}

TEST_F(WorkflowFacadeTest, FailuresBecomeCodesAndAreLogged) {
  struct Case {
    std::function<void()> fail;
    QorErrorCodes code;
    std::string logged;
  };
  // Only the first exception brings its own code, 56; the others are told apart by their C++ type.
  // Since std::bad_alloc and std::ios_base::failure both derive from std::exception, they have to
  // be recognised before the general case or they would come out as QorStdError. The thrown int
  // has no text at all and gets a fixed message.
  const std::vector<Case> cases = {
      {[] { throw QorMisc::InvalidOperationException("refused", 56); }, QorDataStructs::QorDatastoreDoesNotExist,
       "Error code: 56"},
      {[] { throw std::bad_alloc(); }, QorDataStructs::QorNoMemory, "std::bad_alloc"},
      {[] { throw std::ios_base::failure("failed mapping file: Invalid argument"); }, QorDataStructs::QorNoResources,
       "failed mapping file"},
      {[] { throw std::runtime_error("plain"); }, QorDataStructs::QorStdError, "plain"},
      {[] { throw 42; }, QorDataStructs::QorGenericError, "Caught unidentified exception."},
  };
  for (const auto& c : cases) {
    Build(false);
    // Has to come after Build, which sets up services_, and before Rewire, since the facade made
    // by Build was wired without this service.
    services_.DataReadingService = std::make_shared<FailingReading>(c.fail);
    Rewire();
    // Starts once the facade is wired, so that the count of one record below covers the call
    // alone.
    QorTest::LogCapture capture;
    const auto ids = Ids(1);
    std::vector<QorRecordKey> keys;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes error = QorDataStructs::QorNoError;
    facade_->ReadKeys(ids.data(), keys, 3, &error, session_, errors);
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(3, c.code));
    const auto records = capture.Records();
    // Asserted rather than expected, because the checks that follow index the first record.
    ASSERT_EQ(records.size(), 1u) << c.logged;
    EXPECT_EQ(records[0].functionName, "QorCore::WorkflowExecutionService::ReadKeys");
    EXPECT_EQ(records[0].service, QorLogger::LogService::WorkflowExecutionService);
    EXPECT_NE(records[0].text.find(c.logged), std::string::npos) << records[0].text;
  }
}

TEST_F(WorkflowFacadeTest, ServicesTheConfigurationLeavesOutAreNamedInTheRefusal) {
  // A server without simple files (and so without deduped files) answers 7
  // to their operations and logs what is missing.
  Build(false);
  QorTest::LogCapture capture;
  QorErrorCodes error = QorDataStructs::QorNoError;
  uint64_t fileId = 0;
  facade_->CreateSimpleFile(0, QorDataStructs::CallerInfo::None(), fileId, &error);
  EXPECT_EQ(error, QorDataStructs::QorInvalidOperation);

  error = QorDataStructs::QorNoError;
  QorDataStructs::DedupedFileInfo info{};
  facade_->OpenDedupedFile("file", QorDataStructs::CallerInfo::None(), info, 0, &error);
  EXPECT_EQ(error, QorDataStructs::QorInvalidOperation);

  error = QorDataStructs::QorNoError;
  // The returned name is empty on failure, so the code in the error output is what tells the
  // caller why.
  EXPECT_EQ(facade_->SaveLogFileToDedupedFile("qor.log", &error), "");
  EXPECT_EQ(error, QorDataStructs::QorInvalidOperation);

  // Operations that only tell the deduped or simple files of an event skip
  // them.
  error = QorDataStructs::QorNoError;
  facade_->HandleConnectionFinished(QorDataStructs::Uuid{}, &error);
  EXPECT_EQ(error, QorDataStructs::QorNoError);

  const auto records = capture.Records();
  // Four calls but three records: HandleConnectionFinished succeeded without the services and had
  // nothing to log. The records stand in the order of the calls.
  ASSERT_EQ(records.size(), 3u);
  // The missing service is logged under its own name and not under the facade's, while the text
  // also names the operation that failed.
  EXPECT_EQ(records[0].service, QorLogger::LogService::SimpleFileService);
  EXPECT_NE(records[0].text.find("Simple file service is not available"), std::string::npos);
  EXPECT_NE(records[0].text.find("CreateSimpleFile has failed"), std::string::npos);
  EXPECT_NE(records[1].text.find("Deduped file service is not available"), std::string::npos);
  EXPECT_NE(records[2].text.find("Deduped file service is not available"), std::string::npos);
}

TEST_F(WorkflowFacadeTest, AFailedCallOnDedupedFileNamesGivesEveryNameTheCode) {
  // Whatever the caller's vector held before: nothing, or what an earlier
  // call of another length left there.
  Build(false);
  const std::vector<QorDataStructs::DedupedFileName> names(2);
  struct Case {
    const char* operation;
    std::function<void(std::vector<QorErrorCodes>&, QorErrorCodes*)> call;
  };
  // Begins with three entries so that the first failed GetDedupedFilesInfo has something to clear;
  // an info left behind could be taken for an answer.
  std::vector<QorDataStructs::DedupedFileInfo> infos(3);
  const std::vector<Case> cases = {
      {"DeleteDedupedFiles",
       [&](auto& errors, QorErrorCodes* error) { facade_->DeleteDedupedFiles(session_, names, errors, error); }},
      {"GetDedupedFilesInfo",
       [&](auto& errors, QorErrorCodes* error) {
         facade_->GetDedupedFilesInfo(session_, names, errors, infos, error);
         EXPECT_TRUE(infos.empty());
       }},
  };
  for (const Case& c : cases) {
    // Shorter than, equal to and longer than the two names. The old entries are 0, so one that
    // survived the call would read as a success, and the vector must end with exactly two codes.
    for (const size_t before : {size_t{0}, size_t{2}, size_t{5}}) {
      SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(before));
      std::vector<QorErrorCodes> errors(before, QorDataStructs::QorNoError);
      QorErrorCodes error = QorDataStructs::QorNoError;
      c.call(errors, &error);
      EXPECT_EQ(error, QorDataStructs::QorInvalidOperation);
      EXPECT_EQ(errors, std::vector<QorErrorCodes>(names.size(), QorDataStructs::QorInvalidOperation));
    }
  }
}

// The configuration decides what the switch may do: without it the request is logged and dropped
// with no error raised; with it generation is on from the start and can be turned off and on
// again.
TEST_F(WorkflowFacadeTest, RefCountLogsCanBeSwitchedOnOnlyWhenConfigured) {
  Build(false);
  QorTest::LogCapture capture;
  facade_->EnableGeneratingRefCountLogs(true);
  EXPECT_FALSE(facade_->IsGeneratingRefCountLogs());
  const auto records =
      QorTest::LogCapture::Find(capture.Records(), "Ref-count logs generation is disabled in service config");
  EXPECT_EQ(records.size(), 1u);

  Build(true);
  EXPECT_TRUE(facade_->IsGeneratingRefCountLogs());
  facade_->EnableGeneratingRefCountLogs(false);
  EXPECT_FALSE(facade_->IsGeneratingRefCountLogs());
  facade_->EnableGeneratingRefCountLogs(true);
  EXPECT_TRUE(facade_->IsGeneratingRefCountLogs());
}

TEST_F(WorkflowFacadeTest, AFinishedSessionsLogsAreAppliedAndShutdownStopsTheThreadBeforeReplaying) {
  Build(true);
  auto writing = std::make_shared<FlushRecordingWriting>();
  // Both fakes now write into one list, the only way to compare their order. The pointer stays
  // good because logs_ is not replaced in this test.
  writing->Steps = &logs_->Steps();
  services_.DataWritingService = writing;
  Rewire();
  // The bytes 1 to 16 all differ, so the session's text in the steps, 01020304 up to 0f10 in
  // hexadecimal, also shows that their order was kept.
  const auto session = QorRemoteCommon::WriteSession::Local(
      QorDataStructs::Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
  QorDataStructs::WriteSessionStats statistics;
  // Starts as a failure, so the check for 0 proves that Flush sets the code on success as well.
  auto error = QorDataStructs::QorGenericError;
  facade_->Flush(session, statistics, 0, &error);
  EXPECT_EQ(error, QorDataStructs::QorNoError);
  facade_->Flush(session, statistics, 1, &error);
  EXPECT_EQ(error, QorDataStructs::QorNoError);
  facade_->ProcessLeftoverRefCountLogs();
  // The first flush, with 0, reaches the data writing only. The second, with 1, ends the session:
  // its data is flushed first and its logs after that. At shutdown the processing stops before the
  // leftovers are replayed, so the two do not work on the logs at the same time.
  EXPECT_EQ(logs_->Steps().Calls(), (std::vector<std::string>{"write flush", "write flush final",
                                                              "flush 01020304-0506-0708-090a-0b0c0d0e0f10 final",
                                                              "stop processing", "leftovers"}));
}

// The dedupe cache adds a reference to each record it finds pending for the
// session while it answers, whatever the mode; a match whose lookup then
// fails answers nothing, so exactly those references go back (one per
// position answered 5) and no other: the records found in the dedupe cache got
// none, or an unknown part of them when the reference service failed as a
// whole (a leak at worst).
TEST_F(WorkflowFacadeTest, AMatchWhoseLookupFailsGivesBackWhatTheAskReferenced) {
  const QorRecordId pending = QorRecordId::Make(0, 0, 1, 1, QorDataStructs::NormalRecordType);
  const QorRecordId known = QorRecordId::Make(0, 0, 2, 1, QorDataStructs::NormalRecordType);
  // A second record type in one answer makes the lookup fail with QorInvalidOperation, which gives
  // the cases a failure that comes after the ask has already added its references.
  const QorRecordId otherType = QorRecordId::Make(0, 0, 3, 1, QorDataStructs::UglyRecordType);
  const QorErrorCodes inPending = QorDataStructs::QorRecordInPendingCache;
  const QorErrorCodes found = QorDataStructs::QorNoError;
  enum class Match { Keys, IncRefs, NoDedupe };
  struct Case {
    const char* name;
    bool logs;
    Match match;
    std::vector<QorRecordId> ids;
    std::vector<QorErrorCodes> codes;
    bool incrementFails;
    QorErrorCodes expected;
    std::vector<QorRecordId> givenBack;
  };
  // The ids given back follow the positions and not the distinct records: codes {pending, found,
  // pending} over {pending, otherType, pending} return the pending id twice. In the case with
  // nothing pending the lookup fails just the same, but there is nothing to return.
  const std::vector<Case> cases = {
      {"two record types, MatchKeys",
       false,
       Match::Keys,
       {pending, otherType, pending},
       {inPending, found, inPending},
       false,
       QorDataStructs::QorInvalidOperation,
       {pending, pending}},
      {"two record types, MatchKeysNoDedupe",
       false,
       Match::NoDedupe,
       {otherType, pending},
       {found, inPending},
       false,
       QorDataStructs::QorInvalidOperation,
       {pending}},
      {"two record types, inline",
       false,
       Match::IncRefs,
       {pending, otherType, pending},
       {inPending, found, inPending},
       false,
       QorDataStructs::QorInvalidOperation,
       {pending, pending}},
      {"two record types, logs",
       true,
       Match::IncRefs,
       {otherType, pending, QorRecordId{}},
       {found, inPending, QorDataStructs::QorNoRecord},
       false,
       QorDataStructs::QorInvalidOperation,
       {pending}},
      {"reference service fails",
       false,
       Match::IncRefs,
       {known, pending, QorRecordId{}},
       {found, inPending, QorDataStructs::QorNoRecord},
       true,
       QorDataStructs::QorDatastoreDoesNotExist,
       {pending}},
      {"nothing pending",
       false,
       Match::IncRefs,
       {known, otherType},
       {found, found},
       false,
       QorDataStructs::QorInvalidOperation,
       {}},
      {"the lookup succeeds",
       false,
       Match::IncRefs,
       {known, pending},
       {found, inPending},
       false,
       QorDataStructs::QorNoError,
       {}},
      // A pending record is not copied and its id not handed back: the
      // reference the ask added to it is no caller's.
      {"MatchKeysNoDedupe finds a pending record",
       false,
       Match::NoDedupe,
       {pending, QorRecordId{}},
       {inPending, QorDataStructs::QorNoRecord},
       false,
       QorDataStructs::QorNoError,
       {pending}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inline_ = std::make_shared<QorTest::FakeRefCountInlineService>();
    logs_ = std::make_shared<QorTest::FakeRefCountLogService>();
    Build(c.logs);
    auto cache = std::make_shared<ScriptedDedupeCache>();
    cache->Ids = c.ids;
    cache->Codes = c.codes;
    services_.DedupeCacheService = cache;
    // The writer made by Build was wired before the scripted cache was in place, so it is made
    // again, and then the facade, which takes both from services_.
    services_.DataWriter = std::make_shared<QorCore::DedupeDataWriter>(writerWiring_.From(services_), 33554432u);
    Rewire();
    // Fails the reference service as a whole and not for single records. Code 56 then becomes the
    // code of the call, while decrements still work and can return the pending reference.
    if (c.incrementFails) {
      inline_->OnIncrement =
          [](const QorCore::ExecutionQueueItems::IncrementRefCountInline&) -> std::vector<QorErrorCodes> {
        throw QorMisc::InvalidOperationException("refused", 56);
      };
    }
    const std::vector<QorRecordKey> keys(c.ids.size());
    std::vector<QorRecordId> out;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes error = QorDataStructs::QorNoError;
    switch (c.match) {
      case Match::Keys:
        facade_->MatchKeys(keys.data(), out, keys.size(), session_, &error, errors);
        break;
      case Match::IncRefs:
        facade_->MatchKeysIncRefs(keys.data(), out, keys.size(), session_, &error, errors);
        break;
      case Match::NoDedupe:
        facade_->MatchKeysNoDedupe(keys.data(), out, keys.size(), 4096, session_, &error, errors, 0);
        break;
    }
    EXPECT_EQ(error, c.expected);
    std::vector<QorRecordId> givenBack;
    // Joins the ids of all decrements, so the check does not depend on how many calls they were
    // split into. The inline fake is the one asked even in the case with logs on: references are
    // given back inline whichever way they are added.
    for (const auto& change : inline_->Decrements())
      givenBack.insert(givenBack.end(), change.Ids.begin(), change.Ids.end());
    EXPECT_EQ(givenBack, c.givenBack);
    // The ids are compared only when the call succeeds. MatchKeysIncRefs then returns every id the
    // cache answered, while MatchKeysNoDedupe returns an empty id for each key.
    if (c.expected == QorDataStructs::QorNoError && c.match != Match::NoDedupe) {
      EXPECT_EQ(out, c.ids);
    } else if (c.expected == QorDataStructs::QorNoError) {
      EXPECT_EQ(out, std::vector<QorRecordId>(c.ids.size()));
    }
  }
}

// Keys that share a dedupe key share the cache's answer; when the stored key
// of that record cannot be read, no key can be told to own it: every one
// gets the read's code, nothing is copied, and keys answered otherwise keep
// their own codes.
TEST_F(WorkflowFacadeTest, MatchKeysNoDedupeGivesKeysSharingARecordWhoseKeyCannotBeReadTheReadsCode) {
  Build(false);
  const QorRecordId shared = QorRecordId::Make(0, 0, 1, 1, QorDataStructs::NormalRecordType);
  auto cache = std::make_shared<ScriptedDedupeCache>();
  cache->Ids = {shared, QorRecordId{}, shared};
  cache->Codes = {QorDataStructs::QorNoError, QorDataStructs::QorNoRecord, QorDataStructs::QorNoError};
  services_.DedupeCacheService = cache;
  std::vector<QorRecordId> metadataRead;
  bool dataRead = false;
  // Answers the metadata read for normal records and raises a flag in the three others, so the
  // test can tell reading the stored key from reading the data.
  struct KeyReading final : QorCore::IDataReadingService {
    std::vector<QorRecordId>* Asked = nullptr;
    bool* DataRead = nullptr;
    std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
    ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata> item) override {
      // The ids are copied out since the item only points at them. Each call replaces the list, so
      // it shows the last read.
      Asked->assign(item->RecordIds, item->RecordIds + item->Count);
      auto result = std::make_shared<
          QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>();
      result->RawMetadata.resize(item->Count);
      // The read as a whole succeeds and the error sits on each record, which is why the call
      // below still ends with 0.
      result->Errors.assign(item->Count, QorDataStructs::QorDatastoreDoesNotExist);
      return result;
    }
    std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
    ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
      *DataRead = true;
      return nullptr;
    }
    std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
    ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
      *DataRead = true;
      return nullptr;
    }
    std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
    ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
      *DataRead = true;
      return nullptr;
    }
  };
  auto reading = std::make_shared<KeyReading>();
  reading->Asked = &metadataRead;
  reading->DataRead = &dataRead;
  services_.DataReadingService = reading;
  services_.DataWriter = std::make_shared<QorCore::DedupeDataWriter>(writerWiring_.From(services_), 33554432u);
  Rewire();

  std::vector<QorRecordKey> keys(3);
  // The two keys that share the record differ in their first byte, so they are different keys even
  // though the cache gives them the same id.
  keys[0].Bytes[0] = 1;
  keys[2].Bytes[0] = 2;
  std::vector<QorRecordId> out;
  std::vector<QorErrorCodes> errors;
  QorErrorCodes error = QorDataStructs::QorNoError;
  facade_->MatchKeysNoDedupe(keys.data(), out, keys.size(), 4096, session_, &error, errors, 0);
  EXPECT_EQ(error, QorDataStructs::QorNoError);
  // Two keys point at the record but it is asked for once; the empty id of the middle key is not
  // asked for.
  EXPECT_EQ(metadataRead, std::vector<QorRecordId>{shared});
  EXPECT_FALSE(dataRead);
  EXPECT_EQ(out, std::vector<QorRecordId>(3));
  EXPECT_EQ(errors, (std::vector<QorErrorCodes>{QorDataStructs::QorDatastoreDoesNotExist, QorDataStructs::QorNoRecord,
                                                QorDataStructs::QorDatastoreDoesNotExist}));
}

// Whatever way the stored key of a record shared by several keys fails to
// be read (its datastore gone, corrupted, the storage out of reach, the read
// failing as a whole), no key gets a copy or an id, the keys sharing it get
// the failure's code, and the reference the lookup took on a pending record
// goes back exactly once: before the read, so a failing read cannot keep it.
TEST_F(WorkflowFacadeTest, MatchKeysNoDedupeWhoseStoredKeyReadFailsCopiesNothingAndGivesBackThePendingOnce) {
  // Runs one mixed batch against each way the read can fail. An error on the record touches only
  // the keys sharing it; an exception gives its code to the call and to every key in it.
  const QorRecordId shared = QorRecordId::Make(0, 0, 1, 1, QorDataStructs::NormalRecordType);
  const QorRecordId pending = QorRecordId::Make(0, 0, 2, 1, QorDataStructs::NormalRecordType);
  struct Case {
    const char* name;
    QorErrorCodes perRecord;  // 0: the read throws instead
    QorErrorCodes thrown;
    // What the shared keys get, and the pending and the unknown key.
    QorErrorCodes sharedKeys;
    QorErrorCodes pendingKey;
    QorErrorCodes unknownKey;
    QorErrorCodes overall;
  };
  const auto inPending = QorDataStructs::QorRecordInPendingCache;
  const auto none = QorDataStructs::QorNoRecord;
  const auto outage = QorDataStructs::QorAzureStorageError;
  const auto gone = QorDataStructs::QorDatastoreDoesNotExist;
  const auto corrupted = QorDataStructs::QorDatastoreCorrupted;
  const auto ok = QorDataStructs::QorNoError;
  // In the first four rows the pending key and the unknown key keep the codes of the lookup and
  // the call succeeds. In the last row perRecord is 0, so the read throws, and even the keys that
  // needed no read get the outage code.
  const std::vector<Case> cases = {
      {"datastore gone", gone, {}, gone, inPending, none, ok},
      {"datastore corrupted", corrupted, {}, corrupted, inPending, none, ok},
      {"record gone", none, {}, none, inPending, none, ok},
      {"storage out of reach", outage, {}, outage, inPending, none, ok},
      {"the read fails as a whole", ok, outage, outage, outage, outage, outage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decrements are checked for each case, so the fake that collects them starts empty each
    // time. It must be replaced before Build takes it.
    inline_ = std::make_shared<QorTest::FakeRefCountInlineService>();
    Build(false);
    auto cache = std::make_shared<ScriptedDedupeCache>();
    // Positions 0 and 3 share one record, 1 and 4 are the pending one and 2 is unknown. Mixing
    // them shows that every code returns to its own position.
    cache->Ids = {shared, pending, QorRecordId{}, shared, pending};
    cache->Codes = {QorDataStructs::QorNoError, inPending, none, QorDataStructs::QorNoError, inPending};
    services_.DedupeCacheService = cache;
    bool dataRead = false;
    std::vector<QorRecordId> metadataRead;
    // The callback here only notes the call and does not throw, so reading data for a copy would
    // show up as the flag and not be hidden behind an error code.
    auto reading = std::make_shared<FailingReading>([&] { dataRead = true; });
    struct KeyReading final : QorCore::IDataReadingService {
      const Case* Scripted = nullptr;
      std::vector<QorRecordId>* Asked = nullptr;
      std::shared_ptr<QorCore::IDataReadingService> Rest;
      std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
      ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata> item) override {
        Asked->assign(item->RecordIds, item->RecordIds + item->Count);
        // A code of 0 on the record selects the failure of the whole read, since a row with a
        // readable key has no place in this test.
        if (Scripted->perRecord == QorDataStructs::QorNoError) {
          throw QorMisc::InvalidOperationException("storage out of reach", Scripted->thrown);
        }
        auto result = std::make_shared<
            QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>();
        result->RawMetadata.resize(item->Count);
        result->Errors.assign(item->Count, Scripted->perRecord);
        return result;
      }
      std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
      ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata> item) override {
        return Rest->ReadUglyRecordsMetadata(std::move(item));
      }
      std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
      ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData> item) override {
        return Rest->ReadRecordsData(std::move(item));
      }
      std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
      ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData> item) override {
        return Rest->ReadUglyRecordsData(std::move(item));
      }
    };
    auto keyReading = std::make_shared<KeyReading>();
    // These are plain pointers to the case and to locals of this round, so the service must not be
    // asked once the round is over.
    keyReading->Scripted = &c;
    keyReading->Asked = &metadataRead;
    keyReading->Rest = reading;
    services_.DataReadingService = keyReading;
    services_.DataWriter = std::make_shared<QorCore::DedupeDataWriter>(writerWiring_.From(services_), 33554432u);
    Rewire();

    // Two keys of one dedupe key share the record, two positions of a
    // pending key, and a key nobody wrote.
    std::vector<QorRecordKey> keys(5);
    keys[0].Bytes[0] = 1;
    // Differs from the shared keys in byte 40 instead of byte 0. Position 4 is later made an exact
    // copy, so the same pending key appears twice.
    keys[1].Bytes[40] = 7;
    keys[2].Bytes[40] = 8;
    keys[3].Bytes[0] = 2;
    keys[4] = keys[1];
    std::vector<QorRecordId> out;
    std::vector<QorErrorCodes> errors;
    QorErrorCodes error = QorDataStructs::QorNoError;
    facade_->MatchKeysNoDedupe(keys.data(), out, keys.size(), 4096, session_, &error, errors, 0);
    EXPECT_EQ(error, c.overall);
    // Only the shared record needs its stored key compared; the pending one is settled by the
    // lookup's answer and is not read.
    EXPECT_EQ(metadataRead, std::vector<QorRecordId>{shared});
    EXPECT_FALSE(dataRead);
    EXPECT_EQ(out, std::vector<QorRecordId>(keys.size()));
    EXPECT_EQ(errors,
              (std::vector<QorErrorCodes>{c.sharedKeys, c.pendingKey, c.unknownKey, c.sharedKeys, c.pendingKey}));
    std::vector<QorRecordId> givenBack;
    for (const auto& change : inline_->Decrements())
      givenBack.insert(givenBack.end(), change.Ids.begin(), change.Ids.end());
    // Two positions were answered as pending, so two references return, one for each. The list is
    // the same in the row where the read throws, which holds only if they are returned whether or
    // not the read succeeds.
    EXPECT_EQ(givenBack, (std::vector<QorRecordId>{pending, pending}));
  }
}

}  // namespace WorkflowExecutionServiceTestNames
