#pragma once
// Scope guards: run a stored action when the guard goes out of scope, on a
// normal exit or while unwinding.
//
// OnScopeExit swallows every failure of its action (an empty action included);
// OnScopeExitRethrowing lets it out of its destructor, so use it only where no
// other exception can be in flight. Both belong to one thread's scope.

#include <functional>
#include <memory>

namespace QorMisc {

class OnScopeExit {
 public:
  explicit OnScopeExit(const std::function<void()>& action)
      : action_(std::make_unique<std::function<void()>>(action)) {}
  ~OnScopeExit() noexcept {
    try {
      if (action_) (*action_)();
    } catch (...) {
    }
    try {
      action_.reset();
    } catch (...) {
    }
  }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  std::unique_ptr<std::function<void()>> action_;
};

class OnScopeExitRethrowing {
 public:
  explicit OnScopeExitRethrowing(const std::function<void()>& action)
      : action_(std::make_unique<std::function<void()>>(action)) {}
  // An empty action raises std::bad_function_call.
  ~OnScopeExitRethrowing() noexcept(false) {
    // The action is freed before its exception leaves, by the unique pointer
    // being moved into this scope.
    auto action = std::move(action_);
    if (action) (*action)();
  }
  OnScopeExitRethrowing(const OnScopeExitRethrowing&) = delete;
  OnScopeExitRethrowing& operator=(const OnScopeExitRethrowing&) = delete;

 private:
  std::unique_ptr<std::function<void()>> action_;
};

}  // namespace QorMisc
