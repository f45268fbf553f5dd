// The code each kind of failure gives at the in-process boundary: thrown by a
// service deep inside an operation of a real server started from the exports,
// it comes back from the storage API object as one code, whether the
// operation reaches the service through the workflow facade or the server
// answers it itself.

#include "qor/EventRecord.h"
#include "server/api/server/QorServer.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/api/server/wiring/FilesWiring.h"
#include "server/api/workflow/WorkflowExecutionService.h"
#include "server/api/server/ServiceContext.h"
#include "server/foundation/errors/AggregateException.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/events/IEventService.h"
#include "server/pipeline/reading/IDataReadingService.h"

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace InProcessErrorCodesTestNames {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;

struct IecRow {
  const char* name;
  std::function<void()> thrower;
  QorErrorCodes code;
};

std::shared_ptr<QorMisc::QorException> IecCoded(uint64_t code) {
  return std::make_shared<QorMisc::QorException>(code, "inner");
}

std::exception_ptr IecCaptured(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

const std::vector<IecRow>& IecRows() {
  static const std::vector<IecRow> rows = {
      {"QorException", [] { throw QorMisc::QorException(57, "damaged"); }, QorDataStructs::QorDatastoreCorrupted},
      {"InvalidOperationException", [] { throw QorMisc::InvalidOperationException("busy"); },
       QorDataStructs::QorInvalidOperation},
      {"ArgumentException", [] { throw QorMisc::ArgumentException("count"); }, QorDataStructs::QorInvalidParameter},
      {"AssertionFailedException", [] { throw AssertionFailedException("count > 0"); },
       QorDataStructs::QorAssertionFailed},
      {"AggregateException of one code",
       [] { throw QorMisc::AggregateException({IecCoded(56), IecCoded(56)}); },
       QorDataStructs::QorDatastoreDoesNotExist},
      {"AggregateException of two codes",
       [] { throw QorMisc::AggregateException({IecCoded(56), IecCoded(57)}); }, QorDataStructs::QorAggregateError},
      // Out of memory in parallel work keeps its code inside the aggregate.
      {"collected std::bad_alloc",
       [] {
         QorMisc::Concurrency::RethrowCollectedExceptions({IecCaptured([] { throw std::bad_alloc(); })});
       },
       QorDataStructs::QorNoMemory},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, QorDataStructs::QorNoMemory},
      {"failed mapping", [] { throw std::ios_base::failure("failed mapping file: Invalid argument"); },
       QorDataStructs::QorNoResources},
      {"std::runtime_error", [] { throw std::runtime_error("plain"); }, QorDataStructs::QorStdError},
      {"int", [] { throw 7; }, QorDataStructs::QorGenericError},
  };
  return rows;
}

// Every read of the reading service throws what the current row throws.
class IecThrowingReading final : public QorCore::IDataReadingService {
 public:
  explicit IecThrowingReading(const std::function<void()>& thrower) : thrower_(thrower) {}
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    thrower_();
    return nullptr;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsMetadata(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsMetadata>) override {
    thrower_();
    return nullptr;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorRecordRawMetadata>>
  ReadRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    thrower_();
    return nullptr;
  }
  std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsDataResult<QorDataStructs::QorUglyRecordRawMetadata>>
  ReadUglyRecordsData(std::shared_ptr<QorCore::ExecutionQueueItems::ReadRecordsData>) override {
    thrower_();
    return nullptr;
  }

 private:
  const std::function<void()>& thrower_;
};

// An event log whose listing throws what the current row throws.
class IecThrowingEvents final : public QorCore::IEventService {
 public:
  explicit IecThrowingEvents(const std::function<void()>& thrower) : thrower_(thrower) {}
  void AddInformationEvent(const std::string&) override {}
  void AddWarningEvent(const std::string&) override {}
  void AddErrorEvent(const std::string&) override {}
  std::vector<QorDataStructs::EventRecord> ListEvents(int64_t, int32_t) override {
    thrower_();
    return {};
  }
  void Write(const QorLogger::LogMessage&) override {}

 private:
  const std::function<void()>& thrower_;
};

// Puts a stand-in in the server's place for the scope; the server's own
// service is back before the server stops.
template <typename T>
class IecStandIn {
 public:
  IecStandIn(std::shared_ptr<T>& slot, std::shared_ptr<T> standIn) : slot_(slot), own_(std::move(slot)) {
    slot_ = std::move(standIn);
  }
  ~IecStandIn() { slot_ = std::move(own_); }
  IecStandIn(const IecStandIn&) = delete;
  IecStandIn& operator=(const IecStandIn&) = delete;

 private:
  std::shared_ptr<T>& slot_;
  std::shared_ptr<T> own_;
};

TEST(InProcessErrorCodesTest, EveryExceptionClassGivesItsCodeFromTheStorageApi) {
  QorServerTest::ServerDirectory directory;
  QorServerTest::RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  QorCore::ServiceContext& services = dynamic_cast<QorServer::QorServer&>(*server.Get()).GetServices();
  std::function<void()> thrower;
  const IecStandIn<QorCore::IDataReadingService> reading(services.DataReadingService,
                                                         std::make_shared<IecThrowingReading>(thrower));
  const IecStandIn<QorCore::IEventService> events(services.EventService,
                                                  std::make_shared<IecThrowingEvents>(thrower));
  // The facade keeps the services it was built over: one over the stand-in.
  const IecStandIn<QorCore::IWorkflowExecutionServiceInternal> facade(
      services.WorkflowExecutionService,
      std::make_shared<QorCore::WorkflowExecutionService>(QorServer::WireWorkflowExecutionService(services)));
  const std::vector<QorRecordId> ids = {QorRecordId::Make(0, 0, 1, 1, 1), QorRecordId::Make(0, 0, 1, 2, 1),
                                        QorRecordId::Make(0, 0, 2, 1, 1)};

  for (const IecRow& row : IecRows()) {
    SCOPED_TRACE(row.name);
    thrower = row.thrower;

    // Through the workflow facade: the operation's code, and every record's.
    std::vector<QorDataStructs::QorRecordKey> keys;
    std::vector<QorErrorCodes> errors;
    EXPECT_EQ(server->ReadKeys(ids.data(), keys, ids.size(), QorRemoteCommon::WriteSession::None(), errors),
              uint64_t{row.code});
    EXPECT_EQ(errors, std::vector<QorErrorCodes>(ids.size(), row.code));

    // Answered by the server object itself.
    std::vector<QorDataStructs::EventRecord> listed;
    EXPECT_EQ(server->ListEvents(0, 10, listed), uint64_t{row.code});
  }
}

}  // namespace InProcessErrorCodesTestNames
