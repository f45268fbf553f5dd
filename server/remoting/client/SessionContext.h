#pragma once
// One client session: a pool of greeted sockets to one server, all carrying
// the same session id. A caller borrows a socket for one exchange and gives it
// back; when every socket is lent, borrowers queue and each returned socket
// goes to the oldest waiter.
//
// Ownership: the session owns its socket descriptors and closes each exactly
// once: a socket given back as unusable at once; the others when the session
// is closed, or, for a socket still lent then, when it comes back. A lent
// socket is never closed under its borrower (its descriptor number could be
// reused by another socket meanwhile); a close that gives up waiting shuts it
// down instead, so the borrower's next send or receive fails.
//
// Errors: BorrowSocket throws RemotingException 43 once the session closes
// (also to borrowers already waiting), and code 50 when every socket of the
// session has failed, instead of waiting for a socket that cannot come.
//
// Thread safety: every member may be called from any thread; one mutex guards
// the pools and is never held while waiting for a socket or closing one.

#include "server/remoting/client/ExactTransfer.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

namespace QorRemoteCommon::Remoting {

class SessionContext {
 public:
  // `closeWait`: how long Close waits for lent sockets to come back.
  SessionContext(const OverNetworkStructures::SessionId& sessionId, std::chrono::milliseconds closeWait);
  // Closes every socket the session still owns.
  ~SessionContext();
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  const OverNetworkStructures::SessionId& GetSessionId() const { return sessionId_; }

  // Adds a connected socket, lendable at once; only while the session is
  // being built, before anyone else can see it.
  void AddSocket(SocketHandle socket);

  // A free socket, oldest returned first, or the next one given back.
  SocketHandle BorrowSocket();

  // Gives a lent socket back. `usable` false means its stream is out of step
  // (a failed send or receive, a reply left unread): it is closed and dropped
  // from the session. A socket the session no longer owns is ignored.
  void ReturnSocket(SocketHandle socket, bool usable);

  // Fails every waiting borrower and every later one with 43, waits up to
  // `closeWait` for lent sockets, then closes the free ones and shuts the
  // lent ones down. A second call does nothing.
  void Close();

  // Sockets the session still owns (free and lent).
  size_t SocketsCount() const;
  // Borrowers waiting for a socket.
  size_t WaitingBorrowersCount() const;

 private:
  void FailWaitingBorrowers(uint64_t code, const char* text);

  const OverNetworkStructures::SessionId sessionId_;
  const std::chrono::milliseconds closeWait_;

  mutable std::mutex mutex_;
  std::condition_variable socketReturned_;
  bool isClosing_ = false;
  bool isClosed_ = false;
  std::deque<SocketHandle> freeSockets_;
  // Every socket the session owns and has not closed yet.
  std::vector<SocketHandle> allSockets_;
  std::deque<std::promise<SocketHandle>> waitingBorrowers_;
};

}  // namespace QorRemoteCommon::Remoting
