#pragma once
// A scripted stand-in for a Redis server on 127.0.0.1, for answers a real
// server never gives (wrong element counts, malformed SCAN replies): every
// command it receives is recorded and answered with the next RESP text of
// its script; the last text answers every command after it. One connection
// at a time. A text may hold kLater: what follows it is sent apart, a moment
// after what precedes it (a packet of its own that arrives late). With a
// trickle delay every answer goes out one byte at a time, that delay apart
// (an instance on a failing link that never quite stops answering). With an
// answer pace the k-th answer goes out no earlier than k paces after the
// first command came, and nothing is read while an answer waits (an instance
// that runs its commands one at a time at a steady pace). Given answers by
// command name instead, each command gets the text of its name.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace RedisTest {

class FakeRespServer {
 public:
  static inline const std::string kLater{"\0later\0", 7};

  explicit FakeRespServer(std::vector<std::string> replies,
                          std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
      : replies_(std::move(replies)), trickle_(trickle) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the fake redis server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  explicit FakeRespServer(std::map<std::string, std::string> answersByName)
      : FakeRespServer(std::vector<std::string>{}) {
    std::lock_guard lock(mutex_);
    byName_ = std::move(answersByName);
  }

  ~FakeRespServer() {
    Stop();
    ::close(listener_);
  }

  // Ends the answer being sent and closes its connection; no later one is
  // served.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  FakeRespServer(const FakeRespServer&) = delete;
  FakeRespServer& operator=(const FakeRespServer&) = delete;

  uint16_t Port() const { return port_; }

  void SetAnswerPace(std::chrono::microseconds pace) { answerPace_ = pace.count(); }

  // How many answers have been sent whole, late parts included.
  size_t AnswersSent() const { return answersSent_.load(); }

  std::vector<std::vector<std::string>> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  bool Readable(int socket) {
    pollfd descriptor{socket, POLLIN, 0};
    return ::poll(&descriptor, 1, 20) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listener_)) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      // As Redis does: an answer goes out at once, not held back for the
      // acknowledgement of the one before.
      const int noDelay = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
      std::string buffer;
      std::chrono::steady_clock::time_point nextAnswer{};
      while (!stop_) {
        if (auto command = Parse(buffer)) {
          std::string reply;
          {
            std::lock_guard lock(mutex_);
            commands_.push_back(*command);
            reply = replies_.empty() ? "+OK\r\n" : replies_[std::min(next_, replies_.size() - 1)];
            if (const auto named = byName_.find(command->empty() ? std::string() : command->front());
                named != byName_.end()) {
              reply = named->second;
            }
            ++next_;
          }
          if (const int64_t pace = answerPace_.load(); pace > 0) {
            // A late wake-up shortens the next wait: the pace holds on a busy machine.
            const auto now = std::chrono::steady_clock::now();
            if (nextAnswer == std::chrono::steady_clock::time_point{}) nextAnswer = now;
            nextAnswer += std::chrono::microseconds(pace);
            std::this_thread::sleep_until(nextAnswer);
          }
          if (!Send(connection, reply)) break;
          ++answersSent_;
          continue;
        }
        if (!Readable(connection)) continue;
        char chunk[4096];
        const ssize_t received = ::recv(connection, chunk, sizeof(chunk), 0);
        if (received <= 0) break;
        buffer.append(chunk, static_cast<size_t>(received));
      }
      ::close(connection);
    }
  }

  bool Send(int connection, const std::string& reply) {
    size_t at = 0;
    for (;;) {
      const size_t later = reply.find(kLater, at);
      const std::string part = reply.substr(at, later == std::string::npos ? std::string::npos : later - at);
      if (!SendPart(connection, part)) return false;
      if (later == std::string::npos) return true;
      at = later + kLater.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool SendPart(int connection, const std::string& part) {
    if (trickle_.count() == 0) return part.empty() || ::send(connection, part.data(), part.size(), MSG_NOSIGNAL) >= 0;
    for (const char byte : part) {
      if (stop_ || ::send(connection, &byte, 1, MSG_NOSIGNAL) < 0) return false;
      std::this_thread::sleep_for(trickle_);
    }
    return true;
  }

  // Takes one complete command ("*N" of "$len" bulk strings) off the front.
  static std::optional<std::vector<std::string>> Parse(std::string& buffer) {
    size_t at = 0;
    auto line = [&buffer, &at]() -> std::optional<std::string> {
      const size_t end = buffer.find("\r\n", at);
      if (end == std::string::npos) return std::nullopt;
      std::string text = buffer.substr(at, end - at);
      at = end + 2;
      return text;
    };
    const auto header = line();
    if (!header || header->empty() || (*header)[0] != '*') return std::nullopt;
    const size_t count = std::stoul(header->substr(1));
    std::vector<std::string> arguments;
    for (size_t i = 0; i < count; ++i) {
      const auto size = line();
      if (!size) return std::nullopt;
      const size_t length = std::stoul(size->substr(1));
      if (buffer.size() < at + length + 2) return std::nullopt;
      arguments.push_back(buffer.substr(at, length));
      at += length + 2;
    }
    buffer.erase(0, at);
    return arguments;
  }

  std::vector<std::string> replies_;
  const std::chrono::milliseconds trickle_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
  std::map<std::string, std::string> byName_;
  size_t next_ = 0;
  std::atomic<size_t> answersSent_{0};
  std::atomic<int64_t> answerPace_{0};
  std::thread thread_;
};

}  // namespace RedisTest
