#include "server/pipeline/writing/WriteDataBatch.h"

namespace QorCore {

WriteDataBatch::WriteDataBatch(uint64_t recordCount, uint64_t itemCount)
    : pending_(itemCount), result_(std::make_shared<ExecutionQueueItems::WriteDataResult>()) {
  result_->RecordIds.assign(recordCount, QorDataStructs::gEmptyRecordId);
}

void WriteDataBatch::FinishItem(std::exception_ptr error) noexcept {
  AbandonItems(1, std::move(error));
}

void WriteDataBatch::AbandonItems(uint64_t count, std::exception_ptr error) noexcept {
  std::lock_guard lock(mutex_);
  pending_ = count < pending_ ? pending_ - count : 0;
  if (error) error_ = std::move(error);
  if (pending_ == 0) condition_.notify_all();
}

void WriteDataBatch::Wait() {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return pending_ == 0; });
}

std::exception_ptr WriteDataBatch::GetError() {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace QorCore
