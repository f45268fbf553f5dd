#pragma once
// Hostile peers for listener tests: sockets that greet a listener and then
// stall mid-payload, and sockets that drip their payload a byte at a time,
// while fresh clients keep asking to be served. Used against the storage
// port, the lock server and the inter-instance listener alike.

#include "server/remoting/tests/RemotingTestSupport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace RemotingTest {

class StalledPeers {
 public:
  using Clock = std::chrono::steady_clock;

  // `count` sockets stalled after half of a `payloadSize`-byte payload of
  // `operation`, and `count` more that send the header and then one payload
  // byte every `dripInterval`; all greet with `serviceId`.
  StalledPeers(int port, size_t count, int32_t operation, uint64_t payloadSize, uint8_t serviceId,
               std::chrono::milliseconds dripInterval)
      : opened_(Clock::now()) {
    const auto session = SessionOf(serviceId);
    const Wire::RequestHeaderCommon header(session, operation, serviceId, payloadSize);
    const std::vector<uint8_t> half(static_cast<size_t>(payloadSize / 2), 0x33);
    for (size_t i = 0; i < 2 * count; ++i) {
      auto socket = std::make_unique<RawSocket>(port);
      EXPECT_EQ(socket->Handshake(session, serviceId), std::optional<uint64_t>(0));
      EXPECT_TRUE(socket->SendValue(header));
      if (i < count) {
        EXPECT_TRUE(socket->Send(half.data(), half.size()));
      } else {
        dripping_.push_back(socket->Fd());
      }
      sockets_.push_back(std::move(socket));
    }
    closedAt_.assign(sockets_.size(), std::nullopt);
    drip_ = std::thread([this, dripInterval] {
      while (!stop_) {
        for (const int fd : dripping_) {
          const uint8_t byte = 0x44;
          ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, dripInterval, [this] { return stop_.load(); });
      }
    });
  }
  ~StalledPeers() {
    stop_ = true;
    wake_.notify_all();
    drip_.join();
  }
  StalledPeers(const StalledPeers&) = delete;
  StalledPeers& operator=(const StalledPeers&) = delete;

  size_t Count() const { return sockets_.size(); }

  // Notes the sockets the listener has closed since the last look; returns
  // how many are closed in all.
  size_t Look() {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      if (closedAt_[i]) continue;
      pollfd waiting{sockets_[i]->Fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0) continue;
      uint8_t byte = 0;
      const ssize_t received = ::recv(sockets_[i]->Fd(), &byte, 1, MSG_DONTWAIT);
      if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closedAt_[i] = Clock::now() - opened_;
      }
    }
    return static_cast<size_t>(std::count_if(closedAt_.begin(), closedAt_.end(), [](const auto& at) { return at; }));
  }

  // The soonest and the latest close, after the sockets were opened.
  Clock::duration FirstClose() const { return Extreme(true); }
  Clock::duration LastClose() const { return Extreme(false); }

  // Runs `probe` (a fresh client served, or not) until every stalled socket
  // is closed or `limit` has passed; returns the longest probe.
  Clock::duration ProbeUntilAllClosed(const std::function<bool()>& probe, Clock::duration limit,
                                      int* probes = nullptr) {
    Clock::duration longest{};
    while (Look() < Count() && Clock::now() - opened_ < limit) {
      const auto started = Clock::now();
      EXPECT_TRUE(probe()) << "a fresh client was not served";
      longest = std::max(longest, Clock::now() - started);
      if (probes != nullptr) ++*probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return longest;
  }

 private:
  Clock::duration Extreme(bool first) const {
    std::optional<Clock::duration> found;
    for (const auto& at : closedAt_) {
      if (!at) continue;
      if (!found || (first ? *at < *found : *at > *found)) found = at;
    }
    return found.value_or(Clock::duration::max());
  }

  const Clock::time_point opened_;
  std::vector<std::unique_ptr<RawSocket>> sockets_;
  std::vector<int> dripping_;
  std::vector<std::optional<Clock::duration>> closedAt_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread drip_;
};

// A fresh client of `port`: its handshake, then a request of `operation`
// without payload answered with any reply header, each within `patience`.
inline bool FreshClientIsAnswered(int port, int32_t operation, uint8_t serviceId = 7) {
  RawSocket socket(port);
  if (!socket.Connected()) return false;
  const auto session = SessionOf(200);
  if (socket.Handshake(session, serviceId) != std::optional<uint64_t>(0)) return false;
  if (!socket.SendValue(Wire::RequestHeaderCommon(session, operation, serviceId, 0))) return false;
  const auto header = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
  return header.has_value() && header->ResponseHeader.IsCorrect();
}

}  // namespace RemotingTest
