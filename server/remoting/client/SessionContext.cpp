/*
 * Keeps the sockets of one session and lends each to one borrower at a time. allSockets_ holds
 * those the session still owns, lent or not, and freeSockets_ those ready to lend, so the
 * difference in size is the number on loan. A borrower that finds none free queues a promise and
 * waits on its future outside the lock, until a returned socket or a failure completes it. Closing
 * refuses new borrowers, waits a limited time for loans and then ends the connections still out.
 */
#include "server/remoting/client/SessionContext.h"

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/remoting/client/RemotingException.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace QorRemoteCommon::Remoting {

namespace {

constexpr const char* ClosingText = "No sockets available, connection is about to be closed";
constexpr const char* AllFailedText = "No sockets available, every connection of the session has failed";

void CloseSocket(SocketHandle socket) {
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

}  // namespace

SessionContext::SessionContext(const OverNetworkStructures::SessionId& sessionId, std::chrono::milliseconds closeWait)
    : sessionId_(sessionId), closeWait_(closeWait) {}

// The return callback made in RemoteClient shares ownership of the session, so this cannot run
// while such a context still holds a socket.
SessionContext::~SessionContext() {
  for (SocketHandle socket : allSockets_) CloseSocket(socket);
}

void SessionContext::AddSocket(SocketHandle socket) {
  std::lock_guard lock(mutex_);
  freeSockets_.push_back(socket);
  allSockets_.push_back(socket);
}

SocketHandle SessionContext::BorrowSocket() {
  std::future<SocketHandle> handOver;
  {
    std::lock_guard lock(mutex_);
    if (isClosing_) throw RemotingException(QorDataStructs::QorRemotingConnectionCloseRequested, ClosingText);
    if (allSockets_.empty()) throw RemotingException(QorDataStructs::QorRemotingGeneralCommunicationError, AllFailedText);
    if (!freeSockets_.empty()) {
      const SocketHandle socket = freeSockets_.front();
      freeSockets_.pop_front();
      return socket;
    }
    // Queued under the same lock that found no free socket, so a return cannot slip in between and
    // leave this borrower waiting.
    waitingBorrowers_.emplace_back();
    handOver = waitingBorrowers_.back().get_future();
  }
  // Waits without a time limit, and rethrows the exception if FailWaitingBorrowers completed the
  // promise.
  return handOver.get();
}

void SessionContext::ReturnSocket(SocketHandle socket, bool usable) {
  bool closeIt = false;
  {
    std::lock_guard lock(mutex_);
    const auto owned = std::find(allSockets_.begin(), allSockets_.end(), socket);
    if (owned == allSockets_.end()) return;
    // While Close waits, isClosed_ is still false and a usable socket goes to the free list for
    // Close to collect; one that comes back later is closed here.
    if (isClosed_ || !usable) {
      allSockets_.erase(owned);
      closeIt = true;
      // With the last socket gone no return can serve the waiters, so they would block forever.
      if (allSockets_.empty() && !isClosing_) {
        FailWaitingBorrowers(QorDataStructs::QorRemotingGeneralCommunicationError, AllFailedText);
      }
    } else if (!waitingBorrowers_.empty()) {
      // Closing fails every waiter first, so a waiter here is a live one.
      std::promise<SocketHandle> oldest = std::move(waitingBorrowers_.front());
      waitingBorrowers_.pop_front();
      // Handed over directly, bypassing the free list, so a newcomer cannot overtake the oldest
      // waiter.
      oldest.set_value(socket);
    } else {
      freeSockets_.push_back(socket);
    }
    socketReturned_.notify_all();
  }
  if (closeIt) CloseSocket(socket);
}

void SessionContext::Close() {
  std::vector<SocketHandle> toClose;
  {
    std::unique_lock lock(mutex_);
    if (isClosing_) return;
    // Set before the wait, which releases the mutex and would otherwise let new borrowers in.
    isClosing_ = true;
    FailWaitingBorrowers(QorDataStructs::QorRemotingConnectionCloseRequested, ClosingText);
    // Dropped sockets count as returned too: with 3 owned and 2 free, losing the lent one gives 2
    // and 2, which ends the wait.
    socketReturned_.wait_for(lock, closeWait_, [this] { return freeSockets_.size() == allSockets_.size(); });
    toClose.assign(freeSockets_.begin(), freeSockets_.end());
    freeSockets_.clear();
    for (SocketHandle socket : toClose) allSockets_.erase(std::find(allSockets_.begin(), allSockets_.end(), socket));
    // The borrowers still use these descriptors: only end the connections;
    // each is closed when it comes back. Under the lock, so that none of them
    // is closed (and its number reused) meanwhile.
    for (SocketHandle socket : allSockets_) ::shutdown(socket, SHUT_RDWR);
    isClosed_ = true;
  }
  for (SocketHandle socket : toClose) CloseSocket(socket);
}

size_t SessionContext::SocketsCount() const {
  std::lock_guard lock(mutex_);
  return allSockets_.size();
}

size_t SessionContext::WaitingBorrowersCount() const {
  std::lock_guard lock(mutex_);
  return waitingBorrowers_.size();
}

void SessionContext::FailWaitingBorrowers(uint64_t code, const char* text) {
  for (auto& waiter : waitingBorrowers_) waiter.set_exception(std::make_exception_ptr(RemotingException(code, text)));
  waitingBorrowers_.clear();
}

}  // namespace QorRemoteCommon::Remoting
