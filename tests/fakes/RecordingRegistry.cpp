#include "tests/fakes/RecordingRegistry.h"

namespace QorTest {

RecordingRegistry::RecordingRegistry(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

void RecordingRegistry::AddObject(const QorCore::IFileSystemObject& object) {
  if (BeforeAdd) BeforeAdd();
  std::lock_guard lock(mutex_);
  names_.push_back(object.GetName());
  durable_ = names_.size();
}

uint64_t RecordingRegistry::AddObjectUnsynced(const QorCore::IFileSystemObject& object) {
  if (BeforeAdd) BeforeAdd();
  std::lock_guard lock(mutex_);
  names_.push_back(object.GetName());
  return names_.size();
}

void RecordingRegistry::MakeDurable(uint64_t mark) {
  if (mark == 0) return;
  if (BeforeMakeDurable) BeforeMakeDurable(mark);
  std::lock_guard lock(mutex_);
  if (mark > durable_) durable_ = mark;
}

std::vector<std::string> RecordingRegistry::DurableNames() {
  std::lock_guard lock(mutex_);
  return std::vector<std::string>(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(durable_));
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
