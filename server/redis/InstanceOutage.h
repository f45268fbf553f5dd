#pragma once
// What the connections to one Redis instance know about its outages. Every
// connection to the instance shares one (the dedupe cache client factory
// hands the same object to all the clients it makes), so that the first
// command that gave up tells the others not to wait again.
//
// An instance is down from the moment a command or a connect gave up on it
// (it gave no usable answer for the whole give-up time) until the next usable
// answer. Both changes are logged once: "Redis instance %s:%d gave no answer
// for %d ms: lookups count as not found and puts are skipped until it answers
// again" (warning) and "Redis instance %s:%d answers again" (info), service
// DedupeCacheService.
//
// Thread safety: any thread; the state is one atomic flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace Redis {

class InstanceOutage {
 public:
  InstanceOutage() = default;
  InstanceOutage(const InstanceOutage&) = delete;
  InstanceOutage& operator=(const InstanceOutage&) = delete;

  bool IsDown() const { return down_.load(); }
  // A command or connect gave up after `waited`; logs when the outage begins.
  void GaveUp(const std::string& host, uint16_t port, std::chrono::milliseconds waited);
  // A usable answer; logs when an outage ends.
  void Answered(const std::string& host, uint16_t port);

 private:
  std::atomic<bool> down_{false};
};

}  // namespace Redis
