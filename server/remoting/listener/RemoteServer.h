#pragma once
// The server side of the remoting transport: listens on one TCP port (on
// every IPv4 interface unless given one address), answers the handshake of
// every new socket, files the socket under the session id its handshake
// carries and serves its requests one after another.
//
// Threads: a few io threads (SocketThreadsCount) drive the sockets, each its
// share of them (dealt out in turn at accept); the calls run on call threads
// of their own (callThreadsCount of them). A call thread that answered a
// small request (a payload of at most KeptPayloadBytes) waits up to
// LingerTime for its socket's next request and serves one that came whole
// itself (at most half the call threads wait so at once); any other request
// goes the io threads' way. The io
// threads never wait on a peer nor on storage: accepting arms the next
// accept at once; the handshake, every request header and every payload are
// read without waiting (what a socket already holds is taken at once, the
// rest asynchronously), each under a deadline for the whole transfer
// (ListenerLimits), armed only while the listener waits for bytes: a handshake within HandshakeDeadline of the accept; a
// request's header and payload within Transfers.For(payload size) of its
// header's first byte (a payload the operation does not keep is given only
// the time of the largest it keeps). A peer that misses its deadline, or
// drips its bytes slower than it allows, is disconnected. A socket idle
// between requests has no deadline. The calls wrapper's HandleRemoteCall
// (the operation and the reply, whose send has its own deadline) and
// the end reports run on a call thread, except the operations the
// wrapper names quick (ICallsWrapper::IsQuick), which are answered on the io
// thread at once: so a new client is greeted and its version request
// answered while every call thread is held by slow storage work, and a
// session's end, however long its report takes, holds no other socket.
//
// Memory: a kept payload, and then the working bytes the calls wrapper names
// for the received request, are reserved in the listener's budget before
// they are allocated; the working bytes go back when the call returns. A
// payload buffer larger than LargePayloadBytes stays with its connection
// for the next large request, still counted against the budget, so that a
// client sending batch after batch reuses one buffer instead of having fresh
// pages mapped (and zeroed by the system) for each. Idle connections cannot
// starve the others with those buffers: whenever a request has to wait for
// memory, every buffer that an idle connection keeps is freed and its bytes
// go back to the budget, and no buffer is kept while anybody waits. A
// connection's next large request reuses its buffer when it is large enough
// and frees it otherwise, before reserving a new one. A
// request that does not fit waits for room, without a thread, for as long as
// Transfers allows for those bytes (its arrival deadline is paused
// meanwhile), and is then answered with a header-only response carrying 123
// (QorNoResources, the server is busy), its payload drained first. A
// request larger than the whole budget is answered so at once. That answer
// is sent by an io thread, so it must leave at once like a quick reply: a
// peer that left earlier replies unread and has no room for it loses its
// socket. See MemoryBudget for the order of waits.
//
// Any error of a header read, a header with a wrong signature and a
// transport failure of a request end the socket; a request that fails
// otherwise is answered with a header-only response carrying the failure's
// code (see ICallsWrapper). A request whose header names a session other
// than its socket's handshake is answered 51 (QorRemotingInvalidRequest),
// its payload drained, and never reaches the calls wrapper: whatever a call
// holds for a session is released by that session's end reports.
//
// Sessions: a session lives while it has sockets. HandleSocketDisconnected is
// called once per session, at the first of its sockets that ends (not during a
// stop); HandleSessionEnded once its last socket has ended after that report
// returned (not during a stop either), so that what calls of its other
// sockets did meanwhile is seen. The session stays until both reports have
// returned, then it and its reports are forgotten, so a later socket with
// that id starts a new session; one that arrives during the second report
// joins the session, which is reported ended again once that socket has
// ended. Reports of different sessions may run at once.
//
// Errors: ArgumentException (8) for a call-thread count of 0;
// RemotingException 105 "Failed to start listener on port %d" when the port
// cannot be listened on. Nothing thrown by a peer or a calls wrapper leaves an
// io or call thread: such failures are logged under QorRemoteService.
//
// Thread safety: the public operations are called from one thread that is not
// an io or call thread. Stopping (also by the destructor) shuts every socket down,
// ends the waits for memory, closes sockets accepted meanwhile, and returns
// once every session has ended and the accept loop has stopped; it never
// waits on a peer.

#include "server/remoting/listener/ICallsWrapper.h"
#include "server/remoting/listener/IoService.h"
#include "server/remoting/listener/ListenerLimits.h"
#include "server/remoting/listener/OpenSocketContext.h"
#include "server/remoting/listener/TransferDeadline.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/functional/hash.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace QorRemoteServer::Remoting {

class RemoteServer {
 public:
  // The port a listener given port 0 uses.
  static constexpr int DefaultPort = 6666;

  // The io threads that drive the sockets, whatever the number of call
  // threads.
  static constexpr uint32_t SocketThreadsCount = 2;

  // How long a call thread that has answered a call waits for the next
  // request of its socket, to serve it without a hand-off from an io thread.
  static constexpr std::chrono::microseconds LingerTime{2000};

  // Starts the io and call threads, then listens on `port` (6666 when 0).
  RemoteServer(int port, std::shared_ptr<CallsWrapper::ICallsWrapper> callsWrapper, uint32_t callThreadsCount,
               ListenerLimits limits = {});
  // The same on one local address (an IPv4 or IPv6 literal) instead of every
  // IPv4 interface; an empty address is every IPv4 interface. An address
  // that does not parse or cannot be bound fails like a port (105).
  RemoteServer(const std::string& listenAddress, int port, std::shared_ptr<CallsWrapper::ICallsWrapper> callsWrapper,
               uint32_t callThreadsCount, ListenerLimits limits = {});
  // Stops the listener (every session ends without an end report),
  // then joins the io and call threads.
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // Stops, then listens on `port` (6666 when 0). Logs "Stopping listener."
  // before "Started listener on port: %d".
  void RestartListener(int port);
  // Ends the accept loop and every session; a stopped listener stays stopped
  // until RestartListener.
  void StopListener();

  // Sessions with at least one registered socket.
  size_t SessionsCount() const;
  // The budget the requests' buffers are counted against.
  const std::shared_ptr<QorMisc::MemoryBudget>& Budget() const { return _limits.Budget; }

 private:
  struct SocketState;
  struct SessionSocketsContext {
    std::unordered_map<boost::uuids::uuid, std::shared_ptr<SocketState>, boost::hash<boost::uuids::uuid>> Sockets;
    // Its end was (or is being) reported through HandleSocketDisconnected;
    // HandleSessionEnded is due at its last socket's end.
    bool Reported = false;
    // HandleSessionEnded runs; and a socket that joined meanwhile has ended
    // already, so that it is due again once it returns.
    bool Ending = false;
    bool EndDueAgain = false;
  };
  struct Handshake;
  // Lets a memory grant reach an io context that still runs.
  struct PostGate {
    std::mutex Mutex;
    bool Open = true;
  };
  struct CallOutcome {
    int64_t Code = 0;
    bool EndsSocket = false;
  };
  // A large payload buffer an idle connection keeps, and its bytes in the
  // budget.
  struct KeptBuffer {
    PayloadBytes Bytes;
    QorMisc::MemoryBudget::Reservation Charge;
  };

  void StartListener(int port);
  void Listen(int port);
  void TeardownListener();
  void CloseAllSockets();
  void WaitForSessionsToEnd();

  // The accept loop. Both require _acceptorMutex held.
  void ArmAccept();
  void EndAcceptLoop();
  void SocketAsyncAcceptCallback(const boost::system::error_code& error,
                                 const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
  void ContinueAccepting(const boost::system::error_code& error);

  // The handshake, on the socket's strand.
  void StartHandshake(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
  void HandshakeRead(const std::shared_ptr<Handshake>& handshake, const boost::system::error_code& error);
  void HandshakeAnswered(const std::shared_ptr<Handshake>& handshake, const boost::system::error_code& error);
  void RegisterSocket(const std::shared_ptr<Handshake>& handshake);
  void SocketConnectedHandler(const std::shared_ptr<OpenSocketContext>& socketContext);

  // The request loop, each step on the socket's strand.
  void AwaitRequest(const std::shared_ptr<SocketState>& state);
  void ReadHeader(const std::shared_ptr<SocketState>& state);
  void HeaderRead(const std::shared_ptr<SocketState>& state, const boost::system::error_code& error,
                  size_t bytesTransferred);
  void WaitForMemory(const std::shared_ptr<SocketState>& state, uint64_t bytes);
  void MemoryGranted(const std::shared_ptr<SocketState>& state, uint64_t waitId,
                     std::optional<QorMisc::MemoryBudget::Reservation> reservation);
  void MemoryRefused(const std::shared_ptr<SocketState>& state);
  void ReceivePayload(const std::shared_ptr<SocketState>& state);
  void PayloadReceived(const std::shared_ptr<SocketState>& state, const boost::system::error_code& error);
  // Reads `bytes` of payload past, then calls the operation (a `refusal` of
  // 0) or answers with the `refusal` code.
  void Drain(const std::shared_ptr<SocketState>& state, uint64_t bytes, int64_t refusal);
  void DrainSome(const std::shared_ptr<SocketState>& state);
  // Runs the call on a call thread (a quick one here), then CallEnded on
  // the socket's strand.
  void Call(const std::shared_ptr<SocketState>& state);
  void CallEnded(const std::shared_ptr<SocketState>& state, const CallOutcome& outcome);
  // On a call thread: serves the call, then the socket's next ones as long
  // as each follows a small one and comes whole within LingerTime, then arms the socket's wait (or
  // hands the request that came to the strand at the step it reached).
  void Serve(const std::shared_ptr<SocketState>& state);
  enum class NextRequest { None, Here, HandedOver };
  NextRequest LingerForNextRequest(const std::shared_ptr<SocketState>& state);
  // Answers 123 on the io thread; an answer that cannot leave at once ends
  // the socket.
  void AnswerBusy(const std::shared_ptr<SocketState>& state);
  // The same with any code, without the note on memory.
  void Refuse(const std::shared_ptr<SocketState>& state, int64_t code);
  void ArmTimer(const std::shared_ptr<SocketState>& state, std::chrono::steady_clock::time_point expiry);
  void CancelTimer(SocketState& state);
  void TimerExpired(const std::shared_ptr<SocketState>& state);
  // The buffers connections keep between requests. Keep hands the call's
  // payload buffer to the kept set (or frees it: small, or somebody waits);
  // Take gives the socket its kept buffer back for a payload of `bytes`,
  // false (and the buffer freed) when it has none that large; Drop frees the
  // socket's; Reclaim frees every one. Buffers are freed outside the lock.
  void KeepPayloadBuffer(SocketState& state);
  bool TakeKeptBuffer(SocketState& state, uint64_t bytes);
  void DropKeptBuffer(const SocketState& state);
  void ReclaimKeptBuffers();
  // Ends a socket that waits for memory; posted by a stop.
  void Interrupt(const std::shared_ptr<SocketState>& state);
  void End(const std::shared_ptr<SocketState>& state);

  CallOutcome ConnectionHandler(const std::shared_ptr<OpenSocketContext>& socketContext);
  // The header-only answer carrying `code`, sent within `deadline`; false
  // (logged) when it could not be sent.
  bool SendErrorResponse(const std::shared_ptr<OpenSocketContext>& socketContext, int64_t code,
                         const TransferDeadline& deadline);
  // Reports the session's end when due (on a call thread), then
  // ForgetSocket. Never throws.
  void EndSocket(const std::shared_ptr<OpenSocketContext>& socketContext);
  // Runs HandleSocketDisconnected, or HandleSessionEnded when
  // `sessionEnded`, on a call thread (here when none can be posted to), then
  // ForgetSocket with `sessionEnded`. Never throws.
  void RunReport(const std::shared_ptr<OpenSocketContext>& socketContext, bool sessionEnded);
  // Removes and closes the socket, and forgets the session with its last
  // socket; but the last socket of a reported session, unless
  // `sessionEndReported` (or stopping), is closed and stays filed while
  // HandleSessionEnded runs. Never throws.
  void ForgetSocket(const std::shared_ptr<OpenSocketContext>& socketContext, bool sessionEndReported);

  // Declared first, so that they are destroyed last: every socket, timer
  // and acceptor belongs to an io context, and calls post back to it.
  // One context per io thread, the sockets dealt out in turn: a context run
  // by several threads wakes a second one to take over its wait for events
  // at every event, a context switch per request.
  std::vector<std::unique_ptr<IoService>> _ioServices;
  IoService _callService;
  // Call threads waiting for their socket's next request, and how many may.
  std::atomic<uint32_t> _lingering{0};
  const uint32_t _lingerLimit;
  // The context the next accepted socket goes to; guarded by _acceptorMutex.
  size_t _nextIoService = 0;

  mutable std::mutex _sessionsMutex;
  // Guarded by _sessionsMutex, like every session's socket map and mark.
  std::unordered_map<QorRemoteCommon::OverNetworkStructures::SessionId, std::shared_ptr<SessionSocketsContext>,
                     boost::hash<QorRemoteCommon::OverNetworkStructures::SessionId>>
      _sessions;
  // Notified when _listening changes and when _sessions becomes empty.
  std::condition_variable _sessionsChanged;
  // Written under _sessionsMutex; read anywhere.
  std::atomic<bool> _listening{false};
  std::atomic<bool> _stopping{false};

  std::shared_ptr<CallsWrapper::ICallsWrapper> _callsWrapper;
  // Its budget is set by the constructor when none was given.
  ListenerLimits _limits;
  const std::string _listenAddress;
  const std::shared_ptr<PostGate> _postGate = std::make_shared<PostGate>();

  // Guards _kept; never held while a buffer is freed or a handler runs.
  std::mutex _keptMutex;
  // By socket; the key is never followed.
  std::unordered_map<const SocketState*, KeptBuffer> _kept;

  // Guards the acceptor: the accept loop re-arms it on io threads while a stop
  // closes it.
  std::mutex _acceptorMutex;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> _acceptor;
};

}  // namespace QorRemoteServer::Remoting
