#pragma once
// One ordered record of the calls that several recording fakes (and a test's
// own stand-ins) make, so that a test can check the order across services.
//
// Thread-safe: any thread may add while another reads.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Every call so far, in the order added.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // How often exactly `call` was added.
  size_t Count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace QorTest
