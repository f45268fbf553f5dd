#include "server/remoting/listener/RemoteServer.h"

#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/remoting/client/RemotingErrorRules.h"
#include "server/remoting/client/RemotingException.h"
#include "server/remoting/listener/ExactSend.h"
#include "server/remoting/wire/HandshakeRequestHeader.h"
#include "server/remoting/wire/HandshakeResponseHeader.h"
#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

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

// Errors by which a peer or a stop ends a connection: ended without a log
// record. Compared by category (asio's eof is 2, like ENOENT).
bool IsOrdinaryEnd(const boost::system::error_code& error) {
  namespace asioError = boost::asio::error;
  return error == asioError::eof || error == asioError::operation_aborted || error == asioError::connection_reset ||
         error == asioError::connection_aborted || error == asioError::broken_pipe ||
         error == asioError::not_connected || error == asioError::shut_down || error == asioError::bad_descriptor ||
         error == asioError::interrupted || error == asioError::not_socket;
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

RemoteServer::RemoteServer(int port, std::shared_ptr<CallsWrapper::ICallsWrapper> callsWrapper, uint32_t ioThreadsCount,
                           std::chrono::milliseconds handshakeDeadline)
    : RemoteServer(std::string(), port, std::move(callsWrapper), ioThreadsCount, handshakeDeadline) {}

RemoteServer::RemoteServer(const std::string& listenAddress, int port,
                           std::shared_ptr<CallsWrapper::ICallsWrapper> callsWrapper, uint32_t ioThreadsCount,
                           std::chrono::milliseconds handshakeDeadline)
    : _ioService(ioThreadsCount),
      _callsWrapper(std::move(callsWrapper)),
      _handshakeDeadline(handshakeDeadline),
      _listenAddress(listenAddress) {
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
  // Handshakes still under way are dropped with the io context, never run.
  _ioService.Stop();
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
  auto acceptor = std::make_unique<tcp::acceptor>(_ioService.Context());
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
    auto socket = std::make_shared<tcp::socket>(boost::asio::make_strand(_ioService.Context()));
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
    auto pause = std::make_shared<boost::asio::steady_timer>(_ioService.Context(), AcceptRetryPause);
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
  handshake->Deadline.expires_after(_handshakeDeadline);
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
    session->Sockets.emplace(socketContext->SocketId, socketContext);
  }
  SocketConnectedHandler(socketContext);
  ReadNextHeader(socketContext);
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

void RemoteServer::ReadNextHeader(const std::shared_ptr<OpenSocketContext>& socketContext) {
  try {
    boost::asio::async_read(*socketContext->Socket,
                            boost::asio::buffer(&socketContext->RequestHeader, sizeof(socketContext->RequestHeader)),
                            [this, socketContext](const boost::system::error_code& error, size_t bytesTransferred) {
                              SocketAsyncReadHeaderCallback(socketContext, error, bytesTransferred);
                            });
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Reading a request header failed");
    EndSocket(socketContext);
  }
}

void RemoteServer::SocketAsyncReadHeaderCallback(const std::shared_ptr<OpenSocketContext>& socketContext,
                                                 const boost::system::error_code& error, size_t bytesTransferred) {
  try {
    if (error) {
      // A socket whose read failed is never read again: its stream is gone or
      // out of step, whatever the error.
      if (!IsOrdinaryEnd(error)) {
        QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "ConnectionHandlerTaskEndedWrapper got error %d",
                error.value());
      }
      EndSocket(socketContext);
      return;
    }
    if (bytesTransferred != sizeof(socketContext->RequestHeader)) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "%s",
              "bytesTransferred != sizeof(socketContext->RequestHeader)");
      EndSocket(socketContext);
      return;
    }
    if (!socketContext->RequestHeader.RequestHeader.IsCorrect()) {
      // What follows cannot be told apart from a payload: the stream is out of
      // step.
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error,
              "Request header with a wrong signature, closing the connection");
      EndSocket(socketContext);
      return;
    }
    const CallOutcome outcome = ConnectionHandler(socketContext);
    if (outcome.EndsSocket) {
      EndSocket(socketContext);
      return;
    }
    if (outcome.Code != 0) {
      QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "ConnectionHandlerTaskEndedWrapper got error %d",
              outcome.Code);
    }
    ReadNextHeader(socketContext);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Serving a request failed");
    EndSocket(socketContext);
  } catch (...) {
    EndSocket(socketContext);
  }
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
  if (!SendErrorResponse(socketContext, code)) return {code, true};
  if (code == QorDataStructs::QorRemotingInvalidRequest) return {};
  return {code, false};
}

bool RemoteServer::SendErrorResponse(const std::shared_ptr<OpenSocketContext>& socketContext, int64_t code) {
  try {
    NonOwningDataBuffer response;
    // Packed fields are copied out: a reference may not bind to them.
    const int32_t operation = socketContext->RequestHeader.Operation;
    response.PushOwnedDataBlock<ResponseHeaderCommon>(socketContext->RequestHeader.SessionId, operation, code,
                                                      uint64_t{0});
    SendExactly(response, socketContext->Socket);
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
  const auto& sessionId = socketContext->SessionId;
  try {
    std::lock_guard lock(_finishedSessionsMutex);
    if (_finishedSessions.insert(sessionId).second && !_stopping) {
      try {
        _callsWrapper->HandleSocketDisconnected(socketContext);
      } catch (const std::exception& e) {
        QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "HandleSocketDisconnected failed");
      } catch (...) {
        QOR_LOG(LogService::QorRemoteService, LogSeverity::Error, "HandleSocketDisconnected failed");
      }
    }
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(LogService::QorRemoteService, LogSeverity::Error, e, "Reporting a session's end failed");
  }

  bool noSessionsLeft = false;
  {
    std::lock_guard lock(_sessionsMutex);
    // Closed under the lock, so that a stop never shuts down a descriptor
    // that was closed (and perhaps reused) meanwhile.
    CloseQuietly(*socketContext->Socket);
    const auto session = _sessions.find(sessionId);
    if (session != _sessions.end()) {
      session->second->Sockets.erase(socketContext->SocketId);
      if (session->second->Sockets.empty()) {
        _sessions.erase(session);
        std::lock_guard finishedLock(_finishedSessionsMutex);
        _finishedSessions.erase(sessionId);
        noSessionsLeft = _sessions.empty();
      }
    }
  }
  if (noSessionsLeft) _sessionsChanged.notify_all();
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
  std::lock_guard acceptorLock(_acceptorMutex);
  _acceptor.reset();
}

void RemoteServer::CloseAllSockets() {
  std::lock_guard lock(_sessionsMutex);
  for (const auto& [sessionId, session] : _sessions) {
    for (const auto& [socketId, socketContext] : session->Sockets) {
      // Only the connection is ended here: the socket object belongs to the
      // io thread serving it, whose read then completes and closes it. The
      // descriptor is still open, as sockets are closed under this lock.
      ::shutdown(socketContext->Socket->native_handle(), SHUT_RDWR);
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
