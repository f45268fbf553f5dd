// A server whose start fails once its background services run: their threads
// end before the services structure is emptied, while every service they use
// still exists (Reset ends the compaction queue and the log files before the
// deferred compaction and the ref-count log service).

#include "server/api/server/QorServer.h"
#include "server/compaction/IDeferredCompactionService.h"
#include "server/config/ServiceConfigurationProvider.h"
#include "server/config/XmlServiceConfiguration.h"
#include "server/foundation/ServiceContext.h"
#include "server/foundation/errors/QorException.h"
#include "tests/fakes/CallLog.h"
#include "tests/fakes/FakeRefCountLogService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace FailedStartTest {

namespace {

// Records "compaction stopped" and, at its end, "compaction ended".
class RecordingDeferredCompaction : public QorCore::IDeferredCompactionService {
 public:
  explicit RecordingDeferredCompaction(std::shared_ptr<QorTest::CallLog> log) : log_(std::move(log)) {}
  ~RecordingDeferredCompaction() override { log_->Add("compaction ended"); }
  void ForceCompaction() override {}
  void Stop() override { log_->Add("compaction stopped"); }

 private:
  std::shared_ptr<QorTest::CallLog> log_;
};

// A configuration that cannot name its instance: the server's constructor
// fails at its first step.
class NoInstanceConfiguration : public QorMisc::ServiceConfigurationProvider {
 public:
  NoInstanceConfiguration() : ServiceConfigurationProvider(1) { Reload(); }
  uint8_t GetInstanceId() const override { throw QorMisc::InvalidOperationException("no instance id"); }

 protected:
  std::unique_ptr<QorMisc::IServiceConfiguration> CreateConfiguration() override {
    return std::make_unique<QorMisc::XmlServiceConfiguration>();
  }
};

size_t PositionOf(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

}  // namespace

TEST(FailedStartTest, TheBackgroundThreadsEndBeforeTheServicesDo) {
  auto log = std::make_shared<QorTest::CallLog>();
  auto services = std::make_unique<QorCore::ServiceContext>();
  services->ConfigurationProvider = std::make_shared<NoInstanceConfiguration>();
  services->DeferredCompactionService = std::make_shared<RecordingDeferredCompaction>(log);
  services->RefCountLogService = std::make_shared<QorTest::FakeRefCountLogService>(log);

  EXPECT_THROW(QorServer::QorServer(std::move(services), QorServer::AssemblyOutcome{}, 1),
               QorMisc::InvalidOperationException);
  const std::vector<std::string> calls = log->Calls();
  ASSERT_LT(PositionOf(calls, "compaction ended"), calls.size());
  EXPECT_LT(PositionOf(calls, "compaction stopped"), PositionOf(calls, "compaction ended"));
  EXPECT_LT(PositionOf(calls, "stop processing"), PositionOf(calls, "compaction ended"));
}

}  // namespace FailedStartTest
