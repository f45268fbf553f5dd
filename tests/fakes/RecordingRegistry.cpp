/*
 * Keeps added names in a list under a mutex and sends removals to the call log instead.
 */
#include "tests/fakes/RecordingRegistry.h"

namespace QorTest {

RecordingRegistry::RecordingRegistry(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

void RecordingRegistry::AddObject(const QorCore::IFileSystemObject& object) {
  // Runs before the lock is taken, so the hook may call Names(); if it throws, no name is
  // recorded.
  if (BeforeAdd) BeforeAdd();
  std::lock_guard lock(mutex_);
  names_.push_back(object.GetName());
}

void RecordingRegistry::RemoveObject(const QorCore::IFileSystemObject& object) {
  if (!log_) return;
  log_->Add("registry remove " + object.GetName() + " " + std::to_string(object.GetTime()) + " " +
            std::to_string(static_cast<int32_t>(object.GetType())));
}

std::vector<std::string> RecordingRegistry::Names() {
  std::lock_guard lock(mutex_);
  return names_;
}

}  // namespace QorTest
