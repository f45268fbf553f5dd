#include "clients/core/ProcessingRuntime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

namespace ProcessingRuntimeTestNames {

// The workers the core client runs every task and host callback on get the
// stack it was sized for; the sanitized builds keep the default.
TEST(ProcessingRuntimeTest, WorkersRunOnTheBoundedStack) {
  QorCoreClient::ProcessingRuntime runtime;
  ASSERT_EQ(runtime.Initialize(QorCoreClient::CoreClientSettings{}, 1, 2), 1u);
  std::promise<size_t> stack;
  ASSERT_EQ(runtime.Post(false,
                         [&](const QorDataProcessor*) {
                           pthread_attr_t attributes;
                           size_t bytes = 0;
                           if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                             pthread_attr_getstacksize(&attributes, &bytes);
                             pthread_attr_destroy(&attributes);
                           }
                           stack.set_value(bytes);
                         }),
            0u);
  const size_t bytes = stack.get_future().get();
  runtime.Shutdown();
  if (QorCoreClient::ProcessingRuntime::kWorkerStackBytes == 0) {
    EXPECT_GE(bytes, size_t{1} << 20);
  } else {
    EXPECT_GE(bytes, QorCoreClient::ProcessingRuntime::kWorkerStackBytes);
    EXPECT_LT(bytes, QorCoreClient::ProcessingRuntime::kWorkerStackBytes + (size_t{64} << 10));
  }
}

}  // namespace ProcessingRuntimeTestNames
