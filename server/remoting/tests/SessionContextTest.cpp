// The session's pool: who receives a returned socket, how a close treats
// waiting and lent borrowers, and how a failed socket leaves the pool. The
// sockets are socket pairs: the far ends show when the session closes one.

#include "server/remoting/client/RemotingException.h"
#include "server/remoting/client/SessionContext.h"
#include "server/remoting/tests/RemotingTestSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <vector>

using QorRemoteCommon::Remoting::RemotingException;
using QorRemoteCommon::Remoting::SessionContext;
using QorRemoteCommon::Remoting::SocketHandle;
using namespace std::chrono_literals;

namespace SessionContextTest {

// A session over `count` socket pairs; the far ends stay with the fixture.
class Pool {
 public:
  explicit Pool(size_t count, std::chrono::milliseconds closeWait = RemotingTest::Patience)
      : session(std::make_shared<SessionContext>(RemotingTest::SessionOf(1), closeWait)) {
    for (size_t i = 0; i < count; ++i) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      near.push_back(pair[0]);
      far.emplace_back(std::make_unique<RemotingTest::RawSocket>(pair[1], true));
      session->AddSocket(pair[0]);
    }
  }

  // The far end of a session socket.
  RemotingTest::RawSocket& FarOf(SocketHandle socket) {
    for (size_t i = 0; i < near.size(); ++i) {
      if (near[i] == socket) return *far[i];
    }
    ADD_FAILURE() << "not a socket of the pool";
    return *far[0];
  }

  std::future<SocketHandle> BorrowLater() {
    auto future = std::async(std::launch::async, [this] { return session->BorrowSocket(); });
    return future;
  }

  // Starts a borrower and returns once it waits in the queue.
  std::future<SocketHandle> QueueBorrower() {
    const size_t before = session->WaitingBorrowersCount();
    auto future = BorrowLater();
    EXPECT_TRUE(RemotingTest::Eventually([&] { return session->WaitingBorrowersCount() == before + 1; }));
    return future;
  }

  std::shared_ptr<SessionContext> session;
  std::vector<SocketHandle> near;
  std::vector<std::unique_ptr<RemotingTest::RawSocket>> far;
};

void ExpectRemotingFailure(std::future<SocketHandle>& borrower, uint64_t code, const std::string& text) {
  ASSERT_EQ(borrower.wait_for(RemotingTest::Patience), std::future_status::ready);
  try {
    borrower.get();
    ADD_FAILURE() << "the borrower received a socket";
  } catch (const RemotingException& e) {
    EXPECT_EQ(e.GetErrorCode(), code);
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

}  // namespace SessionContextTest

using SessionContextTest::Pool;

TEST(SessionContextTest, BorrowerBeyondThePoolReceivesTheSocketGivenBackFirst) {
  Pool pool(3);
  std::vector<SocketHandle> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(pool.session->BorrowSocket());
  EXPECT_EQ(lent, pool.near);  // free sockets go out in the order they were added

  auto fourth = pool.QueueBorrower();
  EXPECT_EQ(fourth.wait_for(50ms), std::future_status::timeout);
  pool.session->ReturnSocket(lent[1], true);
  ASSERT_EQ(fourth.wait_for(RemotingTest::Patience), std::future_status::ready);
  EXPECT_EQ(fourth.get(), lent[1]);
}

TEST(SessionContextTest, WaitersAreServedInArrivalOrder) {
  Pool pool(1);
  const SocketHandle only = pool.session->BorrowSocket();
  auto first = pool.QueueBorrower();
  auto second = pool.QueueBorrower();

  pool.session->ReturnSocket(only, true);
  ASSERT_EQ(first.wait_for(RemotingTest::Patience), std::future_status::ready);
  EXPECT_EQ(first.get(), only);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);

  pool.session->ReturnSocket(only, true);
  ASSERT_EQ(second.wait_for(RemotingTest::Patience), std::future_status::ready);
  EXPECT_EQ(second.get(), only);
}

TEST(SessionContextTest, ClosingFailsWaitingAndLaterBorrowers) {
  Pool pool(1);
  const SocketHandle only = pool.session->BorrowSocket();
  auto waiter = pool.QueueBorrower();

  auto closing = std::async(std::launch::async, [&] { pool.session->Close(); });
  SessionContextTest::ExpectRemotingFailure(waiter, 43, "No sockets available, connection is about to be closed");
  auto later = pool.BorrowLater();
  SessionContextTest::ExpectRemotingFailure(later, 43, "No sockets available, connection is about to be closed");

  // The close waits for the lent socket and returns as soon as it is back.
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  pool.session->ReturnSocket(only, true);
  ASSERT_EQ(closing.wait_for(RemotingTest::Patience), std::future_status::ready);
  EXPECT_TRUE(pool.far[0]->PeerCloses());
  EXPECT_EQ(pool.session->SocketsCount(), 0u);
}

TEST(SessionContextTest, CloseThatGivesUpShutsLentSocketsDownAndClosesThemOnReturn) {
  Pool pool(2, 200ms);
  const SocketHandle held = pool.session->BorrowSocket();
  const auto started = std::chrono::steady_clock::now();
  pool.session->Close();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  // The free socket is closed; the held one is only shut down, so its holder
  // fails instead of writing into a descriptor reused meanwhile.
  EXPECT_TRUE(pool.FarOf(pool.near[1]).PeerCloses());
  uint8_t byte = 0;
  EXPECT_EQ(::recv(held, &byte, 1, 0), 0);
  EXPECT_EQ(pool.session->SocketsCount(), 1u);

  pool.session->ReturnSocket(held, true);
  EXPECT_EQ(pool.session->SocketsCount(), 0u);
  EXPECT_EQ(::fcntl(held, F_GETFD), -1);  // closed now
  EXPECT_EQ(errno, EBADF);
}

TEST(SessionContextTest, UnusableSocketIsClosedAndNeverLentAgain) {
  Pool pool(2);
  const SocketHandle broken = pool.session->BorrowSocket();
  pool.session->ReturnSocket(broken, false);
  EXPECT_EQ(pool.session->SocketsCount(), 1u);
  EXPECT_TRUE(pool.FarOf(broken).PeerCloses());

  for (int i = 0; i < 3; ++i) {
    const SocketHandle next = pool.session->BorrowSocket();
    EXPECT_EQ(next, pool.near[1]);
    pool.session->ReturnSocket(next, true);
  }
  // Giving back a socket the session no longer owns changes nothing.
  pool.session->ReturnSocket(broken, true);
  EXPECT_EQ(pool.session->SocketsCount(), 1u);
}

TEST(SessionContextTest, WhenEverySocketFailedBorrowersAreRefusedInsteadOfWaitingForEver) {
  Pool pool(1);
  const SocketHandle only = pool.session->BorrowSocket();
  auto waiter = pool.QueueBorrower();
  pool.session->ReturnSocket(only, false);
  SessionContextTest::ExpectRemotingFailure(waiter, 50, "No sockets available");
  auto later = pool.BorrowLater();
  SessionContextTest::ExpectRemotingFailure(later, 50, "No sockets available");
}
