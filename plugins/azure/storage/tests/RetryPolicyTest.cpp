// Which storage failures are transient, and how the one retry loop spends a
// policy: how many tries, which pauses, what is told before each retry and
// what the caller sees when the tries run out.
#include "plugins/azure/storage/RetryPolicy.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/TransientFailure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace RetryPolicyTest {

using QorAzureStorage::RetryPolicy;
using QorAzureStorage::StorageException;
using QorAzureStorage::TransportFailure;
using std::chrono::milliseconds;

// Records the pauses instead of sleeping.
struct RecordingSleeper {
  // Pause lengths in milliseconds, in the order the retry loop asked for them.
  std::vector<int64_t> pauses;
  // The returned function captures `this`, so the recorder has to stay alive and in place for as
  // long as the sleeper may be called. In these tests it is a local declared before the call to
  // Retry.
  QorAzureStorage::Sleeper Get() {
    return [this](milliseconds pause) { pauses.push_back(pause.count()); };
  }
};

// Each try fails like `failure` until `failures` tries have failed, then
// returns the number of the try. The failure's message names the try, so
// that a test can tell which failure came out.
struct FailingCall {
  // Serves as the pattern for what is thrown: its kind, status and error code are copied into a
  // fresh exception at each try, while its own message is dropped.
  StorageException failure;
  int failures;
  // The tests read this after Retry returns, so Retry has to run this very object; counting on a
  // copy would leave it at 0.
  int calls = 0;
  int operator()() {
    ++calls;
    if (calls <= failures) {
      const std::string tag = "try" + std::to_string(calls);
      // Transport failures and HTTP failures are built by different constructors, so the pattern's
      // kind picks the branch. Throwing a transport failure through the status constructor would
      // lose the kind that the transient test looks at.
      if (failure.Transport() != TransportFailure::None) throw StorageException(failure.Transport(), tag);
      throw StorageException(failure.HttpStatus(), failure.ErrorCode(), tag);
    }
    return calls;
  }
};

// Each row is judged by the failure as a whole and by the code reported for it. The statuses on
// both sides of the rule are listed, so 500, 502 and 503 are transient while the neighbouring 501
// and 504 are not.
TEST(RetryPolicyTest, TransientFailuresAreTheBusyTimedOutOrUnreachableOnes) {
  struct Case {
    const char* name;
    StorageException failure;
    bool transient;
    // Equals the HTTP status where there is one. Of the transport failures, only the time-out and
    // the unresolved name have a code of their own; the others report 0, whether transient or not.
    int reported;
  };
  const std::vector<Case> cases = {
      {"206 partial answer", StorageException(206, "", ""), true, 206},
      {"408 request time-out", StorageException(408, "", ""), true, 408},
      {"500 internal error", StorageException(500, "InternalError", ""), true, 500},
      {"502 bad gateway", StorageException(502, "", ""), true, 502},
      {"503 busy", StorageException(503, "ServerBusy", ""), true, 503},
      {"200 unexpected success", StorageException(200, "", ""), false, 200},
      {"400 bad request", StorageException(400, "InvalidHeaderValue", ""), false, 400},
      {"403 refused", StorageException(403, "AuthorizationFailure", ""), false, 403},
      {"404 missing", StorageException(404, "BlobNotFound", ""), false, 404},
      {"409 conflict", StorageException(409, "EntityAlreadyExists", ""), false, 409},
      {"412 condition", StorageException(412, "ConditionNotMet", ""), false, 412},
      {"501 not implemented", StorageException(501, "", ""), false, 501},
      {"504 gateway time-out", StorageException(504, "", ""), false, 504},
      {"transport time-out", StorageException(TransportFailure::Timeout, "timed out"), true, 12002},
      {"unresolved name", StorageException(TransportFailure::UnresolvedName, "no such host"), true, 12007},
      {"refused connection", StorageException(TransportFailure::Refused, "refused"), false, 0},
      {"a read's broken connection", StorageException(TransportFailure::Broken, "reset"), true, 0},
      {"other transport failure", StorageException(TransportFailure::Other, "TLS"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QorAzureStorage::IsTransient(c.failure), c.transient);
    EXPECT_EQ(QorAzureStorage::ReportedFailureCode(c.failure), c.reported);
    // IsTransientStatus sees nothing but a number, so it can agree with IsTransient only for
    // failures that carry a status. A transport time-out is transient without having one.
    if (c.failure.Transport() == TransportFailure::None) {
      EXPECT_EQ(QorAzureStorage::IsTransientStatus(c.failure.HttpStatus()), c.transient);
    }
  }
}

// Runs a call that fails a set number of times under each policy and compares tries, pauses and
// notices. There is one pause fewer than there are tries: a table request that keeps failing is
// tried 4 times with pauses of 100, 200 and 400 ms, and nothing is slept after the last failure.
TEST(RetryPolicyTest, EachPolicySpendsItsTriesAndPauses) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    int failures;  // before the call succeeds
    int calls;     // tries made
    bool succeeds;
    std::vector<int64_t> pauses;
  };
  // A RetryPolicy is written as try limit, first pause and growth factor, and a limit of 0 means
  // no limit. In the last row the pauses are 100, 100 * 1.5 = 150 and 150 * 1.5 = 225 ms, and the
  // fourth try succeeds.
  const std::vector<Case> cases = {
      {"tables, success at the third try", RetryPolicy::TableRequests(), 2, 3, true, {100, 200}},
      {"tables, success at the last try", RetryPolicy::TableRequests(), 3, 4, true, {100, 200, 400}},
      {"tables, out of tries", RetryPolicy::TableRequests(), 10, 4, false, {100, 200, 400}},
      {"every second, a long outage", RetryPolicy::EverySecondForever(), 60, 61, true, std::vector<int64_t>(60, 1000)},
      {"a single try", RetryPolicy{1, milliseconds(5), 1.0}, 1, 1, false, {}},
      {"growth by half", RetryPolicy{0, milliseconds(100), 1.5}, 3, 4, true, {100, 150, 225}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSleeper sleeper;
    // 503 is transient under the default rule, so only the policy's limit can end the loop early.
    FailingCall call{StorageException(503, "", ""), c.failures};
    std::vector<std::pair<int, int64_t>> notices;
    // `attempt` is the number of the try that has just failed, counted from 1. Comparing it with
    // the tag in the message proves that the notice gets that try's failure and not an earlier
    // one.
    const auto notice = [&](const StorageException& e, int attempt, milliseconds pause) {
      EXPECT_EQ(e.ErrorMessage(), "try" + std::to_string(attempt));
      notices.emplace_back(attempt, pause.count());
    };
    try {
      // The empty braces stand for the transient test and select the default rule.
      const int answer = QorAzureStorage::Retry(c.policy, sleeper.Get(), call, {}, notice);
      EXPECT_TRUE(c.succeeds);
      EXPECT_EQ(answer, c.calls) << "the call's own result comes back";
    } catch (const StorageException& e) {
      EXPECT_FALSE(c.succeeds);
      EXPECT_EQ(e.ErrorMessage(), "try" + std::to_string(c.calls)) << "the last failure, as it was";
    }
    EXPECT_EQ(call.calls, c.calls);
    EXPECT_EQ(sleeper.pauses, c.pauses);
    // This has to stop the test on a mismatch, because the loop below indexes `c.pauses` by the
    // position of the notice.
    ASSERT_EQ(notices.size(), c.pauses.size()) << "one notice before each pause";
    for (size_t i = 0; i < notices.size(); ++i) {
      EXPECT_EQ(notices[i], std::make_pair(static_cast<int>(i) + 1, c.pauses[i]));
    }
  }
}

TEST(RetryPolicyTest, OnlyWhatTheTransientTestAcceptsIsTriedAgain) {
  // Adds status 400 to the default rule by calling IsTransient itself; a caller's test is used in
  // place of that rule, not in addition to it.
  const auto headerFormat = [](const StorageException& e) {
    return QorAzureStorage::IsTransient(e) || e.HttpStatus() == 400;
  };
  struct Case {
    const char* name;
    StorageException failure;
    QorAzureStorage::TransientTest transient;
    // Either 3, when the failure is tried again until the call succeeds, or 1, when it is passed
    // on at once.
    int calls;
  };
  const std::vector<Case> cases = {
      {"a refusal goes at once", StorageException(403, "", ""), {}, 1},
      {"a refused connection goes at once", StorageException(TransportFailure::Refused, "refused"), {}, 1},
      {"the caller's own test widens the rule", StorageException(400, "", ""), headerFormat, 3},
      {"the caller's own test replaces the rule", StorageException(503, "", ""),
       [](const StorageException&) { return false; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSleeper sleeper;
    // Two failures stay below the four tries of TableRequests, so running out of tries cannot be
    // mistaken for a refusal to retry.
    FailingCall call{c.failure, 2};
    int notices = 0;
    try {
      QorAzureStorage::Retry(RetryPolicy::TableRequests(), sleeper.Get(), call, c.transient,
                             [&](const StorageException&, int, milliseconds) { ++notices; });
      EXPECT_EQ(c.calls, 3);
    } catch (const StorageException& e) {
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(e.ErrorMessage(), "try1");
    }
    EXPECT_EQ(call.calls, c.calls);
    EXPECT_EQ(notices, c.calls - 1);
    EXPECT_EQ(sleeper.pauses.size(), static_cast<size_t>(c.calls - 1));
  }
}

TEST(RetryPolicyTest, FailuresOfOtherKindsAndOfTheSleeperPassAtOnce) {
  RecordingSleeper sleeper;
  int calls = 0;
  // The call always throws and the policy has no limit, so retrying this exception would hang the
  // test instead of failing it.
  EXPECT_THROW(QorAzureStorage::Retry(RetryPolicy::EverySecondForever(), sleeper.Get(),
                                      [&] {
                                        ++calls;
                                        throw std::runtime_error("not the storage's");
                                      }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sleeper.pauses.empty());

  // What happens between tries may fail; the loop ends with that failure,
  // even under a policy without a limit.
  FailingCall call{StorageException(503, "", ""), 1000};
  // The 503 is transient, so the loop does get as far as the sleeper, whose exception must come
  // out in place of the storage failure.
  EXPECT_THROW(
      QorAzureStorage::Retry(
          RetryPolicy::EverySecondForever(), [](milliseconds) { throw std::logic_error("between tries"); }, call),
      std::logic_error);
  EXPECT_EQ(call.calls, 1);
}

TEST(RetryPolicyTest, PausesStopGrowingAtTheCeilingAndBadPoliciesAreRefused) {
  const RetryPolicy doubling = RetryPolicy::TableRequests();
  EXPECT_EQ(doubling.PauseAfter(1), milliseconds(100));
  // The first pause is doubled 15 times by the 16th failure: 100 << 15 is 3,276,800 ms, still
  // under the ceiling.
  EXPECT_EQ(doubling.PauseAfter(16), milliseconds(100 << 15));
  EXPECT_EQ(doubling.PauseAfter(40), RetryPolicy::LongestPause);
  EXPECT_EQ(doubling.PauseAfter(INT_MAX), RetryPolicy::LongestPause) << "no overflow, however many tries";
  EXPECT_EQ(RetryPolicy::EverySecondForever().PauseAfter(INT_MAX), milliseconds(1000));
  // A zero pause needs care at high counts: 2.0 raised to such a power is infinite as a double,
  // and zero times infinity is NaN, not 0.
  EXPECT_EQ((RetryPolicy{0, milliseconds(0), 2.0}).PauseAfter(INT_MAX), milliseconds(0));
  EXPECT_TRUE(RetryPolicy::EverySecondForever().AllowsAnotherAfter(INT_MAX));
  // The limit counts tries, not retries: after the fourth there is no other.
  EXPECT_FALSE(doubling.AllowsAnotherAfter(4));

  // One fault per policy: a negative limit, a negative pause, and growth that shrinks, is NaN or
  // is infinite. NaN compares false with everything, so a plain "less than 1" check would let it
  // through.
  for (const RetryPolicy& bad :
       {RetryPolicy{-1, milliseconds(1), 1.0}, RetryPolicy{0, milliseconds(-1), 1.0},
        RetryPolicy{0, milliseconds(1), 0.5}, RetryPolicy{0, milliseconds(1), std::numeric_limits<double>::quiet_NaN()},
        RetryPolicy{0, milliseconds(1), std::numeric_limits<double>::infinity()}}) {
    int calls = 0;
    // The null sleeper is harmless here only because the policy is checked before anything runs.
    EXPECT_THROW(QorAzureStorage::Retry(bad, nullptr, [&] { ++calls; }), std::invalid_argument);
    EXPECT_EQ(calls, 0) << "refused before the first try";
  }
}

}  // namespace RetryPolicyTest
