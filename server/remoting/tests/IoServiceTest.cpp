#include "server/remoting/listener/IoService.h"

#include "server/foundation/logging/LogWriter.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>

namespace {

using QorRemoteServer::IoService;

// The mark an io thread carries when a handler of the service runs on it.
bool MarkSeenByAHandler(IoService& service) {
  std::promise<bool> seen;
  boost::asio::post(service.Context(), [&seen] {
    const bool mark = QorLogger::LogWriter::SetThisThreadNeverWaits(true);
    QorLogger::LogWriter::SetThisThreadNeverWaits(mark);
    seen.set_value(mark);
  });
  return seen.get_future().get();
}

// A socket thread that delivered an overflowing log batch itself would stall
// every socket it drives behind the log file; call threads may wait.
TEST(IoServiceTest, OnlyTheThreadsOfANeverWaitServiceAreMarkedForTheLog) {
  IoService sockets(2, IoService::ThreadKind::NeverWait);
  IoService calls(2);
  EXPECT_TRUE(MarkSeenByAHandler(sockets));
  EXPECT_FALSE(MarkSeenByAHandler(calls));
}

}  // namespace
