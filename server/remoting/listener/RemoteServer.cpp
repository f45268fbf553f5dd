#include "server/remoting/listener/RemoteServer.h"

#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/remoting/client/RemotingErrorRules.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/client/TcpKeepAlive.h"
#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/wire/HandshakeRequestHeader.h"
#include "server/remoting/wire/HandshakeResponseHeader.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <utility>

namespace QorRemoteServer::Remoting {

using QorLogger::LogService;
using QorLogger::LogSeverity;
using QorRemoteCommon::OverNetworkStructures::HandshakeRequestHeader;
using QorRemoteCommon::OverNetworkStructures::HandshakeResponseHeader;
using QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer;
using QorRemoteCommon::OverNetworkStructures::ResponseHeaderCommon;
using QorRemoteCommon::Remoting::RemotingException;
using tcp = boost::asio::ip::tcp;

namespace {

// How long the accept loop pauses after a failed accept (out of descriptors,
// say), so that a lasting failure does not spin an io thread.
constexpr std::chrono::milliseconds AcceptRetryPause{50};

// The reply of a quick operation leaves at once or not at all: only a peer
// that left earlier replies unread finds no room for it.
constexpr TransferDeadline QuickReplies{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

// Errors by which a peer or a stop ends a connection: ended without a log
// record. Compared by category (asio's eof is 2, like ENOENT).
bool IsOrdinaryEnd(const boost::system::error_code& error) {
  namespace asioError = boost::asio::error;
  return error == asioError::eof || error == asioError::operation_aborted || error == asioError::connection_reset ||
         error == asioError::connection_aborted || error == asioError::broken_pipe ||
         error == asioError::not_connected || error == asioError::shut_down || error == asioError::bad_descriptor ||
         error == asioError::interrupted || error == asioError::not_socket;
}

// The most one request step takes from a socket without waiting, as asio's
// reads do per step, so that a fast sender of a large payload does not hold
// an io thread for all of it.
constexpr size_t DirectStepBytes = 4 * 1024 * 1024;

// Takes what the socket holds now into `bytes`, up to `length`, never
// waiting: returns the count taken. `error` is eof when the peer closed, the
// system's error on a failure, clear when the bytes ran out or length was
// reached.
size_t TakeAvailable(tcp::socket& socket, uint8_t* bytes, size_t length, boost::system::error_code& error) {
  size_t taken = 0;
  while (taken < length) {
    const ssize_t got = ::recv(socket.native_handle(), bytes + taken, length - taken, MSG_DONTWAIT);
    if (got > 0) {
      taken += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) {
      error = boost::asio::error::eof;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
    break;
  }
  return taken;
}

std::vector<std::unique_ptr<IoService>> SocketIoServices() {
  std::vector<std::unique_ptr<IoService>> services;
  for (uint32_t i = 0; i < RemoteServer::SocketThreadsCount; ++i) {
    services.push_back(std::make_unique<IoService>(1, IoService::ThreadKind::NeverWait));
  }
  return services;
}

void CloseQuietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// One accepted socket until its handshake is answered. Every step runs on the
// socket's strand, so the deadline and the transfers never race.
struct RemoteServer::Handshake {
  explicit Handshake(std::shared_ptr<tcp::socket> accepted)
      : Socket(std::move(accepted)), Deadline(Socket->get_executor()) {}

  std::shared_ptr<tcp::socket> Socket;
  boost::asio::steady_timer Deadline;
  HandshakeRequestHeader Request;
  HandshakeResponseHeader Response;
  // Set by whichever step ends the handshake first.
  bool Finished = false;
};

// One registered socket: its context and where its request loop stands. Every
// field is touched on the socket's strand only, except while a call runs:
// then the call thread owns the socket and its state until it has armed the
// wait for the next request (or handed the end back to the strand), and the
// strand's handlers that may still run meanwhile (a stale expiry or grant, a
// stop's Interrupt) only read Stage.
struct RemoteServer::SocketState {
  enum class Phase { Idle, Header, Memory, Payload, Drain, Call, Ended };

  explicit SocketState(std::shared_ptr<OpenSocketContext> context)
      : Context(std::move(context)), Timer(Context->Socket->get_executor()) {}

  std::shared_ptr<OpenSocketContext> Context;
  std::atomic<Phase> Stage{Phase::Idle};
  // The request's deadlines and the waits for memory share one timer; an
  // expiry counts only for the arming it was set by.
  boost::asio::steady_timer Timer;
  uint64_t TimerArm = 0;
  // When the request's header began, by when its payload must be in, and
  // what was left of that while it waited for memory.
  std::chrono::steady_clock::time_point Started;
  std::chrono::steady_clock::time_point ArrivalDeadline;
  std::chrono::steady_clock::duration ArrivalLeft{};
  uint64_t PayloadSize = 0;
  // The wait for memory under way, and whether it is for the call's working
  // bytes (the payload is in) rather than for the payload.
  QorMisc::MemoryBudget::Ticket Ticket = 0;
  uint64_t WaitId = 0;
  bool ForCall = false;
  // The payload's bytes (a reused buffer's whole size), and the call's
  // working bytes.
  QorMisc::MemoryBudget::Reservation Reservation;
  QorMisc::MemoryBudget::Reservation Working;
  uint64_t DrainLeft = 0;
  // The code the drained request is answered with; 0: it goes to its call.
  int64_t RefusalAfterDrain = 0;
};

RemoteServer::RemoteServer(int port, std::shared_ptr<CallsWrapper::ICallsWrapper> callsWrapper,
                           uint32_t callThreadsCount, ListenerLimits limits)
    : RemoteServer(std::string(), port, std::move(callsWrapper), callThreadsCount, std::move(limits)) {}

RemoteServer::RemoteServer(const std::string& listenAddress, int port,
                           std::shared_ptr<CallsWrapper::ICallsWrapper> callsWrapper, uint32_t callThreadsCount,
                           ListenerLimits limits)
    : _ioServices(SocketIoServices()),
      _callService(callThreadsCount),
      _lingerLimit(std::max<uint32_t>(1, callThreadsCount / 2)),
      _callsWrapper(std::move(callsWrapper)),
      _limits(std::move(limits)),
      _listenAddress(listenAddress) {
  if (!_limits.Budget) _limits.Budget = QorMisc::MemoryBudget::Create(QorMisc::MemoryBudget::DefaultLimit());
  RestartListener(port);
}

RemoteServer::~RemoteServer() {
  try {
    StopListener();
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Stopping the listener failed");
  } catch (...) {
    QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "Stopping the listener failed");
  }
  // Memory granted from now on finds no io context to go to: it is given
  // back at once.
  {
    std::lock_guard lock(_postGate->Mutex);
    _postGate->Open = false;
  }
  // Handshakes still under way are dropped with the io context, never run.
  for (const auto& service : _ioServices) service->Stop();
  _callService.Stop();
}

void RemoteServer::RestartListener(int port) {
  StopListener();
  StartListener(port == 0 ? DefaultPort : port);
}

void RemoteServer::StartListener(int port) {
  _stopping.exchange(false);
  // Listening when it returns: the acceptor is ready and the first accept
  // armed.
  Listen(port);
}

void RemoteServer::StopListener() {
  _stopping.exchange(true);
  TeardownListener();
}

size_t RemoteServer::SessionsCount() const {
  std::lock_guard lock(_sessionsMutex);
  return _sessions.size();
}

void RemoteServer::Listen(int port) {
  auto acceptor = std::make_unique<tcp::acceptor>(_ioServices.front()->Context());
  boost::system::error_code error;
  const bool portValid = port > 0 && port <= 65535;
  tcp::endpoint endpoint(tcp::v4(), static_cast<uint16_t>(portValid ? port : 0));
  if (portValid && !_listenAddress.empty()) {
    const auto address = boost::asio::ip::make_address(_listenAddress, error);
    if (error) {
      const std::string text = QorMisc::FormatString("Failed to start listener on port %d error %d message %s", port,
                                                     error.value(), "not an IP address: " + _listenAddress);
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Fatal, "%s", text);
      throw RemotingException(QorDataStructs::QorFailedToStartListener, text);
    }
    endpoint.address(address);
  }
  if (portValid) acceptor->open(endpoint.protocol(), error);
  if (portValid && !error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (portValid && !error) acceptor->bind(endpoint, error);
  if (!portValid || error) {
    const std::string text = QorMisc::FormatString("Failed to start listener on port %d", port);
    QOR_LOG(LogService::QorRemoteService, LogSeverity::Fatal, "%s", text);
    throw RemotingException(QorDataStructs::QorFailedToStartListener, text);
  }
  acceptor->listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) {
    const std::string text = QorMisc::FormatString("Failed to start listener on port %d error %d message %s", port,
                                                   error.value(), error.message());
    QOR_LOG(LogService::QorRemoteService, LogSeverity::Fatal, "%s", text);
    throw RemotingException(QorDataStructs::QorFailedToStartListener, text);
  }
  {
    std::lock_guard acceptorLock(_acceptorMutex);
    _acceptor = std::move(acceptor);
    {
      std::lock_guard lock(_sessionsMutex);
      _listening.exchange(true);
    }
    _sessionsChanged.notify_all();
    QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Started listener on port: %d", port);
    ArmAccept();
  }
}

void RemoteServer::ArmAccept() {
  try {
    auto& service = *_ioServices[_nextIoService++ % _ioServices.size()];
    auto socket = std::make_shared<tcp::socket>(boost::asio::make_strand(service.Context()));
    _acceptor->async_accept(*socket, [this, socket](const boost::system::error_code& error) {
      SocketAsyncAcceptCallback(error, socket);
    });
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Fatal, e, "Accept connection failed with error %s",
                      e.what());
    EndAcceptLoop();
  }
}

void RemoteServer::EndAcceptLoop() {
  {
    std::lock_guard lock(_sessionsMutex);
    _listening.exchange(false);
  }
  _sessionsChanged.notify_all();
}

void RemoteServer::SocketAsyncAcceptCallback(const boost::system::error_code& error,
                                             const std::shared_ptr<tcp::socket>& socket) {
  try {
    if (!error) {
      if (_stopping) {
        CloseQuietly(*socket);  // accepted while stopping: a stop never waits on it
      } else {
        // A peer whose machine goes silent would otherwise keep its session
        // (and, at a lock server, its holds) until the system's default
        // keep-alive gives up, hours later.
        if (!QorRemoteCommon::Remoting::TcpKeepAlive::Enable(socket->native_handle())) {
          QOR_LOG(LogService::QorRemoteService, LogSeverity::Warning,
                  "Setting the keep-alive of an accepted connection failed with %d", errno);
        }
        StartHandshake(socket);
      }
    } else if (!_stopping) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "Accept connection failed with error %s",
              error.message());
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Accept connection failed with error %s",
                      e.what());
    CloseQuietly(*socket);
  } catch (...) {
    CloseQuietly(*socket);
  }
  ContinueAccepting(error);
}

void RemoteServer::ContinueAccepting(const boost::system::error_code& error) {
  std::lock_guard acceptorLock(_acceptorMutex);
  if (_stopping || !_acceptor) {
    EndAcceptLoop();
    return;
  }
  if (!error) {
    ArmAccept();
    return;
  }
  try {
    auto pause = std::make_shared<boost::asio::steady_timer>(_ioServices.front()->Context(), AcceptRetryPause);
    pause->async_wait([this, pause](const boost::system::error_code&) {
      std::lock_guard lock(_acceptorMutex);
      if (_stopping || !_acceptor) {
        EndAcceptLoop();
      } else {
        ArmAccept();
      }
    });
  } catch (...) {
    EndAcceptLoop();
  }
}

void RemoteServer::StartHandshake(const std::shared_ptr<tcp::socket>& socket) {
  auto handshake = std::make_shared<Handshake>(socket);
  handshake->Deadline.expires_after(_limits.HandshakeDeadline);
  handshake->Deadline.async_wait([handshake](const boost::system::error_code& error) {
    if (error || handshake->Finished) return;
    handshake->Finished = true;
    CloseQuietly(*handshake->Socket);  // the pending read completes as aborted
  });
  boost::asio::async_read(*socket, boost::asio::buffer(&handshake->Request, sizeof(handshake->Request)),
                          [this, handshake](const boost::system::error_code& error, size_t) {
                            HandshakeRead(handshake, error);
                          });
}

void RemoteServer::HandshakeRead(const std::shared_ptr<Handshake>& handshake, const boost::system::error_code& error) {
  if (handshake->Finished) return;
  try {
    if (error) {
      handshake->Finished = true;
      handshake->Deadline.cancel();
      CloseQuietly(*handshake->Socket);
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Debug, "Handshake failed with error %s", error.message());
      return;
    }
    // The calls wrapper decides whom it serves; a refused socket gets the
    // refusal as its answer and is closed once it was sent. A socket whose
    // peer address is gone cannot be judged, and it is not served.
    boost::system::error_code endpointError;
    const auto remote = handshake->Socket->remote_endpoint(endpointError);
    if (endpointError) {
      handshake->Finished = true;
      handshake->Deadline.cancel();
      CloseQuietly(*handshake->Socket);
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Debug, "Handshake failed with error %s",
              endpointError.message());
      return;
    }
    handshake->Response.Result = _callsWrapper->AdmitConnection(handshake->Request.ServiceId, remote);
    boost::asio::async_write(*handshake->Socket,
                             boost::asio::buffer(&handshake->Response, sizeof(handshake->Response)),
                             [this, handshake](const boost::system::error_code& writeError, size_t) {
                               HandshakeAnswered(handshake, writeError);
                             });
  } catch (const std::exception& e) {
    handshake->Finished = true;
    handshake->Deadline.cancel();
    CloseQuietly(*handshake->Socket);
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Handshake failed");
  }
}

void RemoteServer::HandshakeAnswered(const std::shared_ptr<Handshake>& handshake,
                                     const boost::system::error_code& error) {
  if (handshake->Finished) return;
  handshake->Finished = true;
  try {
    handshake->Deadline.cancel();
    if (error) {
      CloseQuietly(*handshake->Socket);
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Debug, "Handshake failed with error %s", error.message());
      return;
    }
    if (handshake->Response.Result != 0) {
      CloseQuietly(*handshake->Socket);
      return;
    }
    RegisterSocket(handshake);
  } catch (const std::exception& e) {
    CloseQuietly(*handshake->Socket);
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Handshake failed");
  }
}

void RemoteServer::RegisterSocket(const std::shared_ptr<Handshake>& handshake) {
  auto socketContext = std::make_shared<OpenSocketContext>();
  socketContext->Socket = handshake->Socket;
  boost::system::error_code error;
  socketContext->RemoteEndpoint = handshake->Socket->remote_endpoint(error);
  if (error) {
    CloseQuietly(*handshake->Socket);  // the peer is already gone
    return;
  }
  // Replies leave whole as soon as they are written: a small one must not wait
  // for the acknowledgement of the one before.
  handshake->Socket->set_option(tcp::no_delay(true), error);
  socketContext->SocketId = QorMisc::NewRandomUuid();
  socketContext->SessionId = handshake->Request.SessionId;
  socketContext->ClientServiceId = handshake->Request.ServiceId;
  socketContext->Replies = _limits.Transfers;
  auto state = std::make_shared<SocketState>(socketContext);
  {
    std::lock_guard lock(_sessionsMutex);
    // A stop that has begun closes what it has seen; it must not wait for a
    // socket filed after that.
    if (_stopping) {
      CloseQuietly(*handshake->Socket);
      return;
    }
    auto& session = _sessions[socketContext->SessionId];
    if (!session) session = std::make_shared<SessionSocketsContext>();
    session->Sockets.emplace(socketContext->SocketId, state);
  }
  SocketConnectedHandler(socketContext);
  AwaitRequest(state);
}

void RemoteServer::SocketConnectedHandler(const std::shared_ptr<OpenSocketContext>& socketContext) {
  try {
    _callsWrapper->HandleSocketConnected(socketContext);
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure(QorRemoteCommon::Remoting::ListenerRules());
    const auto code = static_cast<int64_t>(failure.Code);
    if (failure.Exception == nullptr) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "Handle socket connected failed with error %d", code);
    } else if (dynamic_cast<const RemotingException*>(failure.Exception) != nullptr) {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception,
                        "Handle socket connected failed with remoting exception, error %d", code);
    } else {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception,
                        "Handle socket connected failed with error %d", code);
    }
  }
}

void RemoteServer::AwaitRequest(const std::shared_ptr<SocketState>& state) {
  state->Stage = SocketState::Phase::Idle;
  try {
    // An idle connection costs no thread and has no deadline: the header's
    // deadline starts with its first byte.
    state->Context->Socket->async_wait(tcp::socket::wait_read, [this, state](const boost::system::error_code& error) {
      if (error) {
        End(state);
        return;
      }
      ReadHeader(state);
    });
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Reading a request header failed");
    End(state);
  }
}

void RemoteServer::ReadHeader(const std::shared_ptr<SocketState>& state) {
  try {
    auto& context = *state->Context;
    state->Stage = SocketState::Phase::Header;
    state->Started = std::chrono::steady_clock::now();
    state->ArrivalDeadline = state->Started + _limits.Transfers.Base;
    // A request mostly arrives whole with its first byte: taken at once, it
    // costs neither a deadline timer nor a hand-off between io threads.
    auto* header = reinterpret_cast<uint8_t*>(&context.RequestHeader);
    constexpr size_t headerSize = sizeof(context.RequestHeader);
    boost::system::error_code error;
    const size_t taken = TakeAvailable(*context.Socket, header, headerSize, error);
    if (error || taken == headerSize) {
      HeaderRead(state, error, taken);
      return;
    }
    ArmTimer(state, state->ArrivalDeadline);
    boost::asio::async_read(*context.Socket, boost::asio::buffer(header + taken, headerSize - taken),
                            [this, state, taken](const boost::system::error_code& readError, size_t bytesTransferred) {
                              HeaderRead(state, readError, taken + bytesTransferred);
                            });
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Reading a request header failed");
    End(state);
  }
}

void RemoteServer::HeaderRead(const std::shared_ptr<SocketState>& state, const boost::system::error_code& error,
                              size_t bytesTransferred) {
  auto& context = *state->Context;
  try {
    if (error) {
      // A socket whose read failed is never read again: its stream is gone or
      // out of step, whatever the error.
      if (!IsOrdinaryEnd(error)) {
        QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "ConnectionHandlerTaskEndedWrapper got error %d",
                error.value());
      }
      End(state);
      return;
    }
    if (bytesTransferred != sizeof(context.RequestHeader)) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "%s",
              "bytesTransferred != sizeof(socketContext->RequestHeader)");
      End(state);
      return;
    }
    if (!context.RequestHeader.RequestHeader.IsCorrect()) {
      // What follows cannot be told apart from a payload: the stream is out of
      // step.
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error,
              "Request header with a wrong signature, closing the connection");
      End(state);
      return;
    }
    // The header's own deadline, if it was armed, ends here: the steps
    // that wait for the payload arm the request's.
    CancelTimer(*state);
    context.Payload.clear();
    context.PayloadDrained = false;
    state->PayloadSize = context.RequestHeader.PayloadSize;
    state->ForCall = false;
    // What a call does for the session its request names is released when
    // the session of the connection's greeting ends: a request naming any
    // other would leave it held for good, or act for another client.
    const bool foreign = !(context.RequestHeader.SessionId == context.SessionId);
    if (state->PayloadSize == 0 && !foreign) {
      PayloadReceived(state, {});
      return;
    }
    CallsWrapper::PayloadRule rule;
    try {
      rule = _callsWrapper->PayloadRuleFor(context.RequestHeader);
    } catch (...) {
      // A wrapper must not throw here; the default bound holds if one does.
    }
    const bool keep = rule.Keeps(state->PayloadSize) && !foreign;
    // A payload the operation does not keep gets the time of the largest one
    // it keeps, however large it claims to be.
    const uint64_t timedBytes = keep ? state->PayloadSize : rule.Keep ? rule.MaximumSize : 0;
    state->ArrivalDeadline = state->Started + _limits.Transfers.For(timedBytes);
    if (foreign) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error,
              "Request for operation %d names a session other than its connection's; refused",
              int32_t{context.RequestHeader.Operation});
      Drain(state, state->PayloadSize, QorDataStructs::QorRemotingInvalidRequest);
      return;
    }
    if (!keep) {
      Drain(state, state->PayloadSize, 0);
      return;
    }
    if (state->PayloadSize > LargePayloadBytes && TakeKeptBuffer(*state, state->PayloadSize)) {
      ReceivePayload(state);
      return;
    }
    const auto& budget = *_limits.Budget;
    if (state->PayloadSize > budget.Limit()) {
      Drain(state, state->PayloadSize, QorDataStructs::QorNoResources);
      return;
    }
    if (auto reservation = _limits.Budget->TryReserve(state->PayloadSize)) {
      state->Reservation = std::move(*reservation);
      ReceivePayload(state);
      return;
    }
    WaitForMemory(state, state->PayloadSize);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Serving a request failed");
    End(state);
  } catch (...) {
    End(state);
  }
}

void RemoteServer::WaitForMemory(const std::shared_ptr<SocketState>& state, uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (!state->ForCall) {
    // The peer is not late while the server makes it wait.
    state->ArrivalLeft = std::max(state->ArrivalDeadline - now, std::chrono::steady_clock::duration::zero());
  }
  state->Stage = SocketState::Phase::Memory;
  const uint64_t waitId = ++state->WaitId;
  ArmTimer(state, now + _limits.Transfers.For(bytes));
  auto executor = state->Context->Socket->get_executor();
  state->Ticket = _limits.Budget->Enqueue(
      bytes, state->Reservation.Bytes(),
      [this, state, waitId, executor, gate = _postGate](std::optional<QorMisc::MemoryBudget::Reservation> granted) {
        auto handed = std::make_shared<std::optional<QorMisc::MemoryBudget::Reservation>>(std::move(granted));
        std::lock_guard lock(gate->Mutex);
        if (!gate->Open) return;  // the bytes go back with `handed`
        boost::asio::post(executor,
                          [this, state, waitId, handed] { MemoryGranted(state, waitId, std::move(*handed)); });
      });
  // Now that somebody waits no buffer is kept any more; those kept so far
  // make room.
  ReclaimKeptBuffers();
}

void RemoteServer::MemoryGranted(const std::shared_ptr<SocketState>& state, uint64_t waitId,
                                 std::optional<QorMisc::MemoryBudget::Reservation> reservation) {
  // A wait that timed out or ended meanwhile: what came goes back.
  if (state->Stage != SocketState::Phase::Memory || state->WaitId != waitId) return;
  try {
    state->Ticket = 0;
    CancelTimer(*state);
    if (!reservation) {
      MemoryRefused(state);
      return;
    }
    if (state->ForCall) {
      state->Working = std::move(*reservation);
      Call(state);
      return;
    }
    state->Reservation.Merge(std::move(*reservation));
    state->ArrivalDeadline = std::chrono::steady_clock::now() + state->ArrivalLeft;
    ReceivePayload(state);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Serving a request failed");
    End(state);
  }
}

void RemoteServer::MemoryRefused(const std::shared_ptr<SocketState>& state) {
  if (state->ForCall) {
    AnswerBusy(state);
    return;
  }
  state->ArrivalDeadline = std::chrono::steady_clock::now() + state->ArrivalLeft;
  Drain(state, state->PayloadSize, QorDataStructs::QorNoResources);
}

void RemoteServer::ReceivePayload(const std::shared_ptr<SocketState>& state) {
  auto& context = *state->Context;
  state->Stage = SocketState::Phase::Payload;
  try {
    context.Payload.resize(static_cast<size_t>(state->PayloadSize));
  } catch (const std::bad_alloc&) {
    state->Reservation.Release();
    context.Payload = {};
    Drain(state, state->PayloadSize, QorDataStructs::QorNoResources);
    return;
  }
  // What already came is taken at once (the whole payload, mostly); the
  // request's deadline is armed only to wait for the rest.
  const size_t total = context.Payload.size();
  boost::system::error_code error;
  const size_t taken = TakeAvailable(*context.Socket, context.Payload.data(), std::min(total, DirectStepBytes), error);
  if (error || taken == total) {
    PayloadReceived(state, error);
    return;
  }
  ArmTimer(state, state->ArrivalDeadline);
  // Large steps: asio's default would read 64 KiB at a time.
  const size_t rest = total - taken;
  boost::asio::async_read(
      *context.Socket, boost::asio::buffer(context.Payload.data() + taken, rest),
      [rest](const boost::system::error_code& readError, size_t done) -> size_t {
        return readError || done >= rest ? 0 : std::min<size_t>(rest - done, DirectStepBytes);
      },
      [this, state](const boost::system::error_code& readError, size_t) { PayloadReceived(state, readError); });
}

void RemoteServer::PayloadReceived(const std::shared_ptr<SocketState>& state, const boost::system::error_code& error) {
  if (error) {
    if (!IsOrdinaryEnd(error)) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "Failed to read payload for operation: %d error %s",
              int32_t{state->Context->RequestHeader.Operation}, error.message());
    }
    End(state);
    return;
  }
  try {
    CancelTimer(*state);
    uint64_t working = 0;
    try {
      working = _callsWrapper->WorkingBytes(*state->Context);
    } catch (...) {
    }
    if (working == 0) {
      Call(state);
      return;
    }
    if (working > _limits.Budget->Limit() - std::min(_limits.Budget->Limit(), state->Reservation.Bytes())) {
      AnswerBusy(state);
      return;
    }
    // Room now and nobody waiting: no wait, so the buffers idle connections
    // keep stay (a wait would free them all, for every call that needs
    // working memory).
    if (auto reservation = _limits.Budget->TryReserve(working)) {
      state->Working = std::move(*reservation);
      Call(state);
      return;
    }
    // Queued ahead of the requests still to receive a payload.
    state->ForCall = true;
    WaitForMemory(state, working);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Serving a request failed");
    End(state);
  }
}

void RemoteServer::Drain(const std::shared_ptr<SocketState>& state, uint64_t bytes, int64_t refusal) {
  state->Stage = SocketState::Phase::Drain;
  state->DrainLeft = bytes;
  state->RefusalAfterDrain = refusal;
  ArmTimer(state, state->ArrivalDeadline);
  DrainSome(state);
}

void RemoteServer::DrainSome(const std::shared_ptr<SocketState>& state) {
  auto& context = *state->Context;
  if (state->DrainLeft == 0) {
    CancelTimer(*state);
    context.PayloadDrained = true;
    if (state->RefusalAfterDrain == QorDataStructs::QorNoResources) {
      AnswerBusy(state);
    } else if (state->RefusalAfterDrain != 0) {
      Refuse(state, state->RefusalAfterDrain);
    } else {
      Call(state);
    }
    return;
  }
  // One sink for every draining socket: its bytes are never read, so
  // concurrent receives into it do no harm, and draining costs no memory per
  // socket.
  static std::array<uint8_t, 64 * 1024> sink;
  const size_t step = static_cast<size_t>(std::min<uint64_t>(state->DrainLeft, sink.size()));
  try {
    context.Socket->async_read_some(boost::asio::buffer(sink.data(), step),
                                    [this, state](const boost::system::error_code& error, size_t received) {
                                      if (error) {
                                        End(state);
                                        return;
                                      }
                                      state->DrainLeft -= std::min<uint64_t>(received, state->DrainLeft);
                                      DrainSome(state);
                                    });
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Draining a payload failed");
    End(state);
  }
}

void RemoteServer::Call(const std::shared_ptr<SocketState>& state) {
  state->Stage = SocketState::Phase::Call;
  const auto& context = state->Context;
  bool quick = false;
  try {
    quick = _callsWrapper->IsQuick(context->RequestHeader);
  } catch (...) {
    // A wrapper must not throw here; the call then goes to the call threads.
  }
  if (quick) {
    // Answered here, on the socket's strand. Its reply must leave at once:
    // a peer that does not read its replies cannot hold an io thread.
    const TransferDeadline replies = context->Replies;
    context->Replies = QuickReplies;
    const CallOutcome outcome = ConnectionHandler(context);
    context->Replies = replies;
    CallEnded(state, outcome);
    return;
  }
  try {
    boost::asio::post(_callService.Context(), [this, state] { Serve(state); });
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Serving a request failed");
    End(state);
  }
}

void RemoteServer::Serve(const std::shared_ptr<SocketState>& state) {
  for (;;) {
    const CallOutcome outcome = ConnectionHandler(state->Context);
    try {
      if (outcome.EndsSocket) {
        boost::asio::post(state->Context->Socket->get_executor(),
                          [this, state, outcome] { CallEnded(state, outcome); });
        return;
      }
      state->Working.Release();
      KeepPayloadBuffer(*state);
      switch (LingerForNextRequest(state)) {
        case NextRequest::Here:
          continue;
        case NextRequest::HandedOver:
          return;
        case NextRequest::None:
          break;
      }
      // A served call arms the wait for the next request from here: going
      // back to the strand first would cost an io thread's wake-up before the
      // socket is watched again, while the peer already sends its next
      // request. Nothing else is pending on the socket meanwhile.
      AwaitRequest(state);
      return;
    } catch (const std::exception& e) {
      // Nothing can be posted: the socket is ended from here, as nothing
      // else is pending on it.
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Serving a request failed");
      End(state);
      return;
    }
  }
}

RemoteServer::NextRequest RemoteServer::LingerForNextRequest(const std::shared_ptr<SocketState>& state) {
  // A client of large requests (record batches) gains nothing: its next one
  // could not be served here anyway.
  if (_stopping || state->PayloadSize > KeptPayloadBytes) return NextRequest::None;
  const int descriptor = state->Context->Socket->native_handle();
  // At most half the call threads linger, so that the others are free for
  // every other socket's requests.
  if (_lingering.fetch_add(1) >= _lingerLimit) {
    --_lingering;
    return NextRequest::None;
  }
  pollfd waiting{descriptor, POLLIN, 0};
  const timespec linger{0, static_cast<long>(std::chrono::nanoseconds(LingerTime).count())};
  const int ready = ::ppoll(&waiting, 1, &linger, nullptr);
  --_lingering;
  auto& context = *state->Context;
  constexpr size_t headerSize = sizeof(context.RequestHeader);
  int available = 0;
  // Nothing, an end or a header that is not whole yet: the io threads' wait
  // takes it from here.
  if (ready <= 0 || ::ioctl(descriptor, FIONREAD, &available) != 0 || available < static_cast<int>(headerSize)) {
    return NextRequest::None;
  }
  state->Stage = SocketState::Phase::Header;
  state->Started = std::chrono::steady_clock::now();
  state->ArrivalDeadline = state->Started + _limits.Transfers.Base;
  boost::system::error_code error;
  const size_t taken =
      TakeAvailable(*context.Socket, reinterpret_cast<uint8_t*>(&context.RequestHeader), headerSize, error);
  const auto handOver = [this, &state](auto step) {
    boost::asio::post(state->Context->Socket->get_executor(), [state, step] { step(state); });
    return NextRequest::HandedOver;
  };
  const auto fromHeader = [this, error, taken](const std::shared_ptr<SocketState>& s) { HeaderRead(s, error, taken); };
  if (error || taken != headerSize || !context.RequestHeader.RequestHeader.IsCorrect() ||
      !(context.RequestHeader.SessionId == context.SessionId)) {
    return handOver(fromHeader);
  }
  // Served here only when everything is at hand: the whole payload, small
  // and kept, memory without a wait, no quick operation. Anything else goes
  // the io threads' way from the step it reached.
  bool quick = true;
  CallsWrapper::PayloadRule rule;
  try {
    quick = _callsWrapper->IsQuick(context.RequestHeader);
    rule = _callsWrapper->PayloadRuleFor(context.RequestHeader);
  } catch (...) {
  }
  const uint64_t payloadSize = context.RequestHeader.PayloadSize;
  if (quick || (payloadSize > 0 && (!rule.Keeps(payloadSize) || payloadSize > KeptPayloadBytes ||
                                    payloadSize > static_cast<uint64_t>(available) - headerSize))) {
    return handOver(fromHeader);
  }
  context.Payload.clear();
  context.PayloadDrained = false;
  state->PayloadSize = payloadSize;
  state->ForCall = false;
  if (payloadSize > 0) {
    auto reservation = _limits.Budget->TryReserve(payloadSize);
    if (!reservation) return handOver(fromHeader);
    state->Reservation = std::move(*reservation);
    state->Stage = SocketState::Phase::Payload;
    context.Payload.resize(static_cast<size_t>(payloadSize));
    const size_t received = TakeAvailable(*context.Socket, context.Payload.data(), context.Payload.size(), error);
    // The bytes were counted in the socket a moment ago: only a failure
    // leaves any out.
    if (error || received != payloadSize) {
      if (!error) error = boost::asio::error::eof;
      return handOver([this, error](const std::shared_ptr<SocketState>& s) { PayloadReceived(s, error); });
    }
  }
  uint64_t working = 0;
  try {
    working = _callsWrapper->WorkingBytes(context);
  } catch (...) {
  }
  if (working > 0) {
    auto reservation = _limits.Budget->TryReserve(working);
    if (!reservation) {
      return handOver([this](const std::shared_ptr<SocketState>& s) { PayloadReceived(s, {}); });
    }
    state->Working = std::move(*reservation);
  }
  state->Stage = SocketState::Phase::Call;
  return NextRequest::Here;
}

void RemoteServer::CallEnded(const std::shared_ptr<SocketState>& state, const CallOutcome& outcome) {
  state->Working.Release();
  if (outcome.EndsSocket) {
    End(state);
    return;
  }
  KeepPayloadBuffer(*state);
  AwaitRequest(state);
}

void RemoteServer::AnswerBusy(const std::shared_ptr<SocketState>& state) {
  QOR_LOG(LogService::QorRemoteService, LogSeverity::Info,
          "Request for operation %d refused: the memory for its %llu payload bytes did not come free in time",
          int32_t{state->Context->RequestHeader.Operation}, state->PayloadSize);
  Refuse(state, QorDataStructs::QorNoResources);
}

void RemoteServer::Refuse(const std::shared_ptr<SocketState>& state, int64_t code) {
  state->Working.Release();
  state->Reservation.Release();
  Remoting::ReleaseLargePayload(state->Context->Payload);
  // Sent on the io thread, so it leaves at once like a quick reply: a peer
  // that has no room for it left earlier replies unread, and loses its
  // socket instead of holding every other socket of this thread.
  if (!SendErrorResponse(state->Context, code, QuickReplies)) {
    End(state);
    return;
  }
  AwaitRequest(state);
}

void RemoteServer::ArmTimer(const std::shared_ptr<SocketState>& state, std::chrono::steady_clock::time_point expiry) {
  const uint64_t arm = ++state->TimerArm;
  state->Timer.expires_at(expiry);
  state->Timer.async_wait([this, state, arm](const boost::system::error_code& error) {
    if (error || arm != state->TimerArm) return;
    TimerExpired(state);
  });
}

void RemoteServer::CancelTimer(SocketState& state) {
  ++state.TimerArm;
  state.Timer.cancel();
}

void RemoteServer::TimerExpired(const std::shared_ptr<SocketState>& state) {
  ++state->TimerArm;
  const auto& context = *state->Context;
  switch (state->Stage) {
    case SocketState::Phase::Header:
    case SocketState::Phase::Payload:
    case SocketState::Phase::Drain: {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Info,
              "A request (operation %d, %llu payload bytes) did not arrive in time; closing the connection",
              int32_t{context.RequestHeader.Operation}, state->PayloadSize);
      // The pending read completes as aborted and ends the socket.
      boost::system::error_code ignored;
      context.Socket->cancel(ignored);
      break;
    }
    case SocketState::Phase::Memory:
      // Gone from the queue, or its grant comes and is given back.
      _limits.Budget->Cancel(state->Ticket);
      state->Ticket = 0;
      ++state->WaitId;
      try {
        MemoryRefused(state);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Serving a request failed");
        End(state);
      }
      break;
    default:
      break;
  }
}

void RemoteServer::Interrupt(const std::shared_ptr<SocketState>& state) {
  if (state->Stage == SocketState::Phase::Memory) End(state);
}

void RemoteServer::End(const std::shared_ptr<SocketState>& state) {
  if (state->Stage == SocketState::Phase::Ended) return;
  state->Stage = SocketState::Phase::Ended;
  CancelTimer(*state);
  if (state->Ticket != 0) _limits.Budget->Cancel(state->Ticket);
  state->Ticket = 0;
  ++state->WaitId;
  state->Working.Release();
  state->Reservation.Release();
  Remoting::ReleaseLargePayload(state->Context->Payload);
  DropKeptBuffer(*state);
  EndSocket(state->Context);
}

void RemoteServer::KeepPayloadBuffer(SocketState& state) {
  auto& payload = state.Context->Payload;
  KeptBuffer kept;
  if (payload.capacity() > LargePayloadBytes && state.Reservation.Bytes() >= payload.capacity()) {
    kept.Bytes.swap(payload);
    kept.Bytes.clear();
    kept.Charge = std::move(state.Reservation);
    std::lock_guard lock(_keptMutex);
    // Checked under the lock that a waiter's Reclaim takes after it queued:
    // a buffer kept before that is freed by it, none is kept after.
    if (_limits.Budget->WaitingCount() == 0 && !_stopping) std::swap(_kept[&state], kept);
  }
  // What was not kept (and what the socket kept before) goes now.
  state.Reservation.Release();
  Remoting::ReleaseLargePayload(payload);
}

bool RemoteServer::TakeKeptBuffer(SocketState& state, uint64_t bytes) {
  KeptBuffer kept;
  {
    std::lock_guard lock(_keptMutex);
    const auto found = _kept.find(&state);
    if (found == _kept.end()) return false;
    kept = std::move(found->second);
    _kept.erase(found);
  }
  if (kept.Bytes.capacity() < bytes) return false;
  // The socket's small buffer goes with `kept`.
  state.Context->Payload.swap(kept.Bytes);
  state.Reservation = std::move(kept.Charge);
  return true;
}

void RemoteServer::DropKeptBuffer(const SocketState& state) {
  KeptBuffer kept;
  std::lock_guard lock(_keptMutex);
  const auto found = _kept.find(&state);
  if (found == _kept.end()) return;
  kept = std::move(found->second);
  _kept.erase(found);
  // `kept` is declared before the lock, so it is freed after the unlock.
}

void RemoteServer::ReclaimKeptBuffers() {
  std::vector<KeptBuffer> reclaimed;
  std::lock_guard lock(_keptMutex);
  reclaimed.reserve(_kept.size());
  for (auto& [socket, kept] : _kept) reclaimed.push_back(std::move(kept));
  _kept.clear();
}

RemoteServer::CallOutcome RemoteServer::ConnectionHandler(const std::shared_ptr<OpenSocketContext>& socketContext) {
  int64_t code = 0;
  try {
    _callsWrapper->HandleRemoteCall(socketContext);
    return {};
  } catch (...) {
    // The listener's rule: an asio transfer of the wrapper that failed
    // (boost::system::system_error) is a socket failure like code 50.
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure(QorRemoteCommon::Remoting::ListenerRules());
    code = static_cast<int64_t>(failure.Code);
    if (failure.Exception == nullptr) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "Handle remote call failed with error %d", code);
    } else if (dynamic_cast<const RemotingException*>(failure.Exception) != nullptr) {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception,
                        "Handle remote call failed with remoting exception, error %d", code);
    } else {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception,
                        "Handle remote call failed with error %d", code);
    }
  }
  // A socket failure left the stream out of step (a payload unread, a reply
  // cut short): nothing more can be exchanged on it.
  if (code == QorDataStructs::QorRemotingGeneralCommunicationError) return {code, true};
  // Any other failure came after the payload was read: the client waits for
  // a reply, and gets one that carries the failure.
  if (!SendErrorResponse(socketContext, code, socketContext->Replies)) return {code, true};
  if (code == QorDataStructs::QorRemotingInvalidRequest) return {};
  QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "ConnectionHandlerTaskEndedWrapper got error %d", code);
  return {code, false};
}

bool RemoteServer::SendErrorResponse(const std::shared_ptr<OpenSocketContext>& socketContext, int64_t code,
                                     const TransferDeadline& deadline) {
  try {
    NonOwningDataBuffer response;
    // Packed fields are copied out: a reference may not bind to them.
    const int32_t operation = socketContext->RequestHeader.Operation;
    response.PushOwnedDataBlock<ResponseHeaderCommon>(socketContext->RequestHeader.SessionId, operation, code,
                                                      uint64_t{0});
    SendExactly(response, socketContext->Socket, deadline);
    return true;
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure(QorRemoteCommon::Remoting::ListenerRules());
    const auto code = static_cast<int64_t>(failure.Code);
    if (failure.Exception == nullptr) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "Failed to send error response  with error %d", code);
    } else if (dynamic_cast<const RemotingException*>(failure.Exception) != nullptr) {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception,
                        "Failed to send error response with remoting exception, error %d", code);
    } else {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, *failure.Exception,
                        "Failed to send error response with error %d", code);
    }
  }
  return false;
}

void RemoteServer::EndSocket(const std::shared_ptr<OpenSocketContext>& socketContext) {
  bool report = false;
  try {
    std::lock_guard lock(_sessionsMutex);
    const auto session = _sessions.find(socketContext->SessionId);
    if (session != _sessions.end() && !session->second->Reported && !_stopping) {
      session->second->Reported = true;
      report = true;
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Reporting a session's end failed");
  }
  if (!report) {
    ForgetSocket(socketContext, false);
    return;
  }
  // The report may be storage work (open files of the session closed): it
  // runs on a call thread, and the socket stays filed until it is done, so
  // that the session is neither forgotten nor reported again meanwhile.
  RunReport(socketContext, false);
}

void RemoteServer::RunReport(const std::shared_ptr<OpenSocketContext>& socketContext, bool sessionEnded) {
  const auto reportAndForget = [this, socketContext, sessionEnded] {
    const char* const what = sessionEnded ? "HandleSessionEnded failed" : "HandleSocketDisconnected failed";
    try {
      if (sessionEnded) {
        _callsWrapper->HandleSessionEnded(socketContext);
      } else {
        _callsWrapper->HandleSocketDisconnected(socketContext);
      }
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "%s", what);
    } catch (...) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "%s", what);
    }
    ForgetSocket(socketContext, sessionEnded);
  };
  try {
    boost::asio::post(_callService.Context(), reportAndForget);
  } catch (...) {
    reportAndForget();
  }
}

void RemoteServer::ForgetSocket(const std::shared_ptr<OpenSocketContext>& socketContext, bool sessionEndReported) {
  bool noSessionsLeft = false;
  bool reportSessionEnd = false;
  {
    std::lock_guard lock(_sessionsMutex);
    // Closed under the lock, so that a stop never shuts down a descriptor
    // that was closed (and perhaps reused) meanwhile; a socket that stays
    // filed for a report is shut down by a stop as no descriptor.
    CloseQuietly(*socketContext->Socket);
    const auto session = _sessions.find(socketContext->SessionId);
    if (session != _sessions.end()) {
      SessionSocketsContext& context = *session->second;
      const bool last = context.Sockets.size() == 1 && context.Sockets.contains(socketContext->SocketId);
      if (sessionEndReported) {
        context.Ending = false;
        reportSessionEnd = last && context.EndDueAgain && !_stopping;
        context.EndDueAgain = false;
      } else if (context.Reported) {
        // The last socket of a reported session: calls of its other sockets
        // may have registered things under the session after the report, so
        // its end is reported once more. Decided under the lock with the
        // removal of every other socket, so that exactly one of the sockets
        // that end at once is the last.
        reportSessionEnd = last && !_stopping;
        if (!last && context.Ending) context.EndDueAgain = true;
      }
      if (reportSessionEnd) {
        // Filed until the report has returned, so that the session is
        // neither forgotten nor reported at once again meanwhile.
        context.Ending = true;
      } else {
        context.Sockets.erase(socketContext->SocketId);
        if (context.Sockets.empty()) {
          _sessions.erase(session);
          noSessionsLeft = _sessions.empty();
        }
      }
    }
  }
  if (noSessionsLeft) _sessionsChanged.notify_all();
  if (reportSessionEnd) RunReport(socketContext, true);
}

void RemoteServer::TeardownListener() {
  QOR_LOG(LogService::Unspecified, LogSeverity::Info, "Stopping listener.");
  {
    std::lock_guard acceptorLock(_acceptorMutex);
    if (_acceptor) {
      boost::system::error_code error;
      _acceptor->close(error);
      if (error) QOR_LOG(LogService::Unspecified, LogSeverity::Debug, "Acceptor closed with error %s", error.message());
    }
  }
  CloseAllSockets();
  WaitForSessionsToEnd();
  ReclaimKeptBuffers();
  std::lock_guard acceptorLock(_acceptorMutex);
  _acceptor.reset();
}

void RemoteServer::CloseAllSockets() {
  std::lock_guard lock(_sessionsMutex);
  for (const auto& [sessionId, session] : _sessions) {
    for (const auto& socketEntry : session->Sockets) {
      // A plain name, not a structured binding: the lambda below captures
      // it, which clang before 16 refuses for a binding.
      const std::shared_ptr<SocketState>& state = socketEntry.second;
      // Only the connection is ended here: the socket object belongs to the
      // io thread serving it, whose read then completes and closes it. The
      // descriptor is still open, as sockets are closed under this lock.
      const auto& socket = state->Context->Socket;
      ::shutdown(socket->native_handle(), SHUT_RDWR);
      // A socket that waits for memory has nothing pending on the socket.
      boost::asio::post(socket->get_executor(), [this, state] { Interrupt(state); });
    }
  }
}

void RemoteServer::WaitForSessionsToEnd() {
  std::unique_lock lock(_sessionsMutex);
  while (_listening || !_sessions.empty()) {
    _sessionsChanged.wait_for(lock, std::chrono::seconds(1));
  }
}

}  // namespace QorRemoteServer::Remoting
