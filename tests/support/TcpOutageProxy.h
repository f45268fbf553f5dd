#pragma once
// A TCP forwarder from a port of 127.0.0.1 to a server, for tests of an
// outage of that server (the cloud storage emulator, say) that must be
// exact about which requests got through.
//
// While it forwards, every connection made to Port() is passed on to the
// server. Cut() makes the server unreachable from that moment on: new
// connections are refused, and a connection that sends anything more is
// closed without a byte of it passed on, so a request is either sent whole
// before the cut (and its answer still comes back) or not at all. Restore()
// forwards again on the same port, which stays reserved meanwhile.
//
// Thread-safe. The destructor closes every connection and joins its threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace QorTest {

class TcpOutageProxy {
 public:
  // Throws std::runtime_error when no port can be had.
  TcpOutageProxy(std::string targetHost, uint16_t targetPort);
  ~TcpOutageProxy();
  TcpOutageProxy(const TcpOutageProxy&) = delete;
  TcpOutageProxy& operator=(const TcpOutageProxy&) = delete;

  uint16_t Port() const { return port_; }
  // Returns once new connections are refused.
  void Cut();
  // Returns once new connections are accepted again.
  void Restore();
  // Cut(), and every connection ends now, whatever is under way on it: the
  // server sees its end, and a client waiting for an answer gets none.
  void Sever();
  // The bytes passed on to the server so far, over every connection.
  uint64_t ForwardedToServer() const { return forwarded_.load(); }
  // The bytes passed back to the clients so far.
  uint64_t ForwardedToClients() const { return returned_.load(); }
  bool IsCut() const { return cut_.load(); }

 private:
  struct Connection {
    int Client = -1;
    int Server = -1;
    std::thread Thread;
    std::atomic<bool> Done{false};
  };

  int MakeListener() const;
  void AcceptLoop();
  void Forward(Connection& connection);
  void Wake();
  void ReapDone();

  const std::string targetHost_;
  const uint16_t targetPort_;
  uint16_t port_ = 0;
  // Bound, never listening: keeps the port ours while the listener is gone.
  int holder_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> cut_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> returned_{0};
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the listener the accept thread serves (-1 while cut),
  // the state the accept thread has put in place, and the connections.
  int listener_ = -1;
  bool wantListening_ = true;
  bool listening_ = false;
  std::list<Connection> connections_;
  std::thread acceptThread_;
};

}  // namespace QorTest
