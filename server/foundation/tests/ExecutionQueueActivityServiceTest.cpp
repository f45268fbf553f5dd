/*
 * Checks that items active for more than ten seconds are reported in the log, and that the
 * process-wide monitor is created, shared and destroyed by its rules. The reporting tests put a
 * ScheduledCall and the service on one FakeClock, register items with back-dated start times and
 * read the reports from a LogCapture. The check is either called directly or left to the schedule
 * by moving the clock. The lifecycle tests use the single process instance, so each has to leave
 * none behind for the next.
 */
#include "server/foundation/concurrency/ExecutionQueueActivityService.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/tests/FakeClock.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/uuid/entropy_error.hpp>

#include <cstring>
#include <set>

using namespace QorMisc;
using QorTest::FakeClock;

namespace {

// Times are in nanoseconds and ages are reported in milliseconds, so every duration below is a
// count of milliseconds times this.
constexpr int64_t kMs = FakeClock::kMs;

// Other code may log during a test, so the records are narrowed to those with the report's
// heading.
std::vector<QorTest::LogCapture::Record> Reports(const std::vector<QorTest::LogCapture::Record>& records) {
  return QorTest::LogCapture::Find(records, "Active items:");
}

}  // namespace

TEST(ExecutionQueueActivityServiceTest, ReportsItemsActiveForMoreThanTenSecondsOldestFirst) {
  QorTest::LogCapture capture;
  FakeClock clock;
  ScheduledCall scheduler(clock);
  ExecutionQueueActivityService service(scheduler, clock);
  const int64_t now = clock.NowNanoseconds();
  // The limit is exclusive: 10000 ms is not reported, 10001 ms is.
  service.AddActiveItem(now - 10000 * kMs, "exactly ten seconds");
  service.AddActiveItem(now - 15000 * kMs, "fifteen seconds");
  service.AddActiveItem(now - 10001 * kMs, "ten seconds and a millisecond");
  service.AddActiveItem(now - 20000 * kMs, "twenty seconds");
  service.AddActiveItem(now, "just started");
  // Called directly with the clock at rest, so the ages come out as exact numbers.
  service.ActivityMonitorThread();
  const auto records = capture.Records();
  const auto reports = Reports(records);
  ASSERT_EQ(reports.size(), 1u);
  // The order is by age and not by registration: the item added fourth is listed first.
  EXPECT_EQ(reports[0].text,
            "Active items:\n"
            "Name: twenty seconds, active for (ms): 20000\n"
            "Name: fifteen seconds, active for (ms): 15000\n"
            "Name: ten seconds and a millisecond, active for (ms): 10001\n");
  EXPECT_EQ(reports[0].severity, QorLogger::LogSeverity::Debug);
  EXPECT_EQ(reports[0].service, QorLogger::LogService::Unspecified);
  EXPECT_EQ(reports[0].functionName, "QorMisc::ExecutionQueueActivityService::ActivityMonitorThread");
}

TEST(ExecutionQueueActivityServiceTest, CheckRunsEverySecondAndForgetsRemovedItems) {
  QorTest::LogCapture capture;
  FakeClock clock;
  ScheduledCall scheduler(clock);
  ExecutionQueueActivityService service(scheduler, clock);
  const auto young = service.AddActiveItem(clock.NowNanoseconds(), "young");
  // At 9500 ms it is still under the limit when added; the first check, 1000 ms later, finds it at
  // 10 500.
  const auto stuck = service.AddActiveItem(clock.NowNanoseconds() - 9500 * kMs, "stuck");
  ASSERT_TRUE(clock.RunFor(1000 * kMs, 100 * kMs));  // stuck is 10 500 ms old at the first check
  ASSERT_TRUE(clock.RunFor(1000 * kMs, 100 * kMs));  // 11 500 ms
  service.RemoveActiveItem(stuck);
  // An unknown id must be ignored without disturbing the items that are registered.
  service.RemoveActiveItem(ExecutionQueueActivityService::ActivityId{});  // never registered
  // Three more checks with "stuck" gone. "young" is 5000 ms old at the end, so none of them has
  // anything to report.
  ASSERT_TRUE(clock.RunFor(3000 * kMs, 100 * kMs));
  service.RemoveActiveItem(young);
  const auto reports = Reports(capture.Records());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text, "Active items:\nName: stuck, active for (ms): 10500\n");
  EXPECT_EQ(reports[1].text, "Active items:\nName: stuck, active for (ms): 11500\n");
}

TEST(ExecutionQueueActivityServiceTest, IdsAreRandomVersionFourUuids) {
  ScheduledCall scheduler;
  ExecutionQueueActivityService service(scheduler);
  std::set<ExecutionQueueActivityService::ActivityId> ids;
  for (int i = 0; i < 100; ++i) {
    const auto id = service.AddActiveItem(0, "item");
    // The high four bits of byte 6 hold the UUID version, here 4; the high two bits of byte 8 hold
    // the variant, binary 10, which is 2.
    EXPECT_EQ(id.data[6] >> 4, 4);
    EXPECT_EQ(id.data[8] >> 6, 2);
    ids.insert(id);
  }
  // A set drops duplicates, so 100 entries mean that no id was drawn twice.
  EXPECT_EQ(ids.size(), 100u);
}

TEST(ExecutionQueueActivityServiceTest, FailedRandomDrawRegistersNothing) {
  QorTest::LogCapture capture;
  FakeClock clock;
  ScheduledCall scheduler(clock);
  bool fail = true;
  // Replaces the random source, so the test decides when drawing an id fails. A constant id is
  // enough afterwards, as one item is ever registered with it.
  ExecutionQueueActivityService service(scheduler, clock, [&] {
    if (fail) throw boost::uuids::entropy_error(5, "getrandom");
    ExecutionQueueActivityService::ActivityId id;
    std::memset(id.data, 0x11, sizeof(id.data));
    return id;
  });
  // Started 20 seconds ago, it would appear in the report below if the failed call had registered
  // it.
  EXPECT_THROW(service.AddActiveItem(clock.NowNanoseconds() - 20000 * kMs, "lost"), boost::uuids::entropy_error);
  fail = false;
  service.AddActiveItem(clock.NowNanoseconds() - 20000 * kMs, "kept");  // the mutex was released
  service.ActivityMonitorThread();
  const auto reports = Reports(capture.Records());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "Active items:\nName: kept, active for (ms): 20000\n");
}

TEST(ExecutionQueueActivityServiceTest, ProcessInstanceLifecycle) {
  ScheduledCall scheduler;
  // Needs a process with no instance, which is why the lifecycle tests clean up after themselves.
  EXPECT_EQ(ExecutionQueueActivityService::GetInstance(), nullptr);
  auto* instance = ExecutionQueueActivityService::CreateInstance(scheduler);
  EXPECT_EQ(ExecutionQueueActivityService::GetInstance(), instance);
  // A second creation is refused and doesn't replace the first.
  EXPECT_THROW(ExecutionQueueActivityService::CreateInstance(scheduler), InvalidOperationException);
  ExecutionQueueActivityService::DestroyInstance();
  EXPECT_EQ(ExecutionQueueActivityService::GetInstance(), nullptr);
  ExecutionQueueActivityService::DestroyInstance();  // again: nothing
}

TEST(ExecutionQueueActivityServiceTest, AcquiredInstanceIsSharedUntilTheLastRelease) {
  auto firstScheduler = std::make_shared<ScheduledCall>();
  // Watches the scheduler without keeping it alive, which shows how long the instance holds on to
  // it.
  std::weak_ptr<ScheduledCall> firstSchedulerAlive = firstScheduler;
  auto* first = ExecutionQueueActivityService::AcquireInstance(std::move(firstScheduler));
  // The second call brings a scheduler of its own but gets the existing instance; from here two
  // releases are due.
  EXPECT_EQ(ExecutionQueueActivityService::AcquireInstance(std::make_shared<ScheduledCall>()), first);
  ScheduledCall scheduler;
  EXPECT_THROW(ExecutionQueueActivityService::CreateInstance(scheduler), InvalidOperationException);
  ExecutionQueueActivityService::ReleaseInstance();
  // One of two holders is left, so instance and scheduler both stay.
  EXPECT_EQ(ExecutionQueueActivityService::GetInstance(), first);
  EXPECT_FALSE(firstSchedulerAlive.expired());
  ExecutionQueueActivityService::ReleaseInstance();
  EXPECT_EQ(ExecutionQueueActivityService::GetInstance(), nullptr);
  EXPECT_TRUE(firstSchedulerAlive.expired());
  ExecutionQueueActivityService::ReleaseInstance();  // one release too many: nothing

  // The other way round: an instance made by CreateInstance can't be acquired, so the two kinds of
  // ownership never mix.
  ExecutionQueueActivityService::CreateInstance(scheduler);
  EXPECT_THROW(ExecutionQueueActivityService::AcquireInstance(std::make_shared<ScheduledCall>()),
               InvalidOperationException);
  ExecutionQueueActivityService::DestroyInstance();
}

TEST(ExecutionQueueActivityServiceTest, NoCheckRunsAfterDestruction) {
  QorTest::LogCapture capture;
  FakeClock clock;
  ScheduledCall scheduler(clock);
  // A call of the test's own, so the scheduler still has something registered once the service is
  // gone.
  auto keepAlive = scheduler.Schedule([] {}, 100);
  {
    ExecutionQueueActivityService service(scheduler, clock);
    // Long overdue, so a single check running after the destructor would write a report.
    service.AddActiveItem(clock.NowNanoseconds() - 20000 * kMs, "left behind");
  }
  ASSERT_TRUE(clock.RunFor(3000 * kMs, 100 * kMs));
  EXPECT_TRUE(Reports(capture.Records()).empty());
}
