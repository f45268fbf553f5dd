#pragma once
// The completion state of one batch's WriteData items: the raw-record writer
// creates it with the batch's record count and the number of items it will
// post, and waits on it; the data writing service finishes it item by item
// from its workers. The batch result holds one record id per record of the
// batch, empty until the item that wrote the record copies its id to every
// position where the record occurs.
//
// Every item finishes the batch exactly once (FinishItem). The last error
// handed in is the one the batch keeps, as it was captured: the exception
// the item threw.
//
// Thread safety: FinishItem and Wait from any thread. Items write the result's
// ids without a lock: every position belongs to exactly one record of one
// item, so their writes never overlap; the result is read after Wait.

#include "qor/QorRecordId.h"
#include "server/foundation/errors/Assert.h"
#include "server/workitems/WriteData.h"
#include "server/workitems/records/DedupedRecord.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace QorCore {

class WriteDataBatch {
 public:
  WriteDataBatch(uint64_t recordCount, uint64_t itemCount);
  WriteDataBatch(const WriteDataBatch&) = delete;
  WriteDataBatch& operator=(const WriteDataBatch&) = delete;

  // Copies the item's ids (one per record of the item, in item order) to
  // every position of each record. A position that already holds an id fails
  // the assertion "_recordIds[pos].Record == QorDataStructs::gEmptyRecordId.Record"
  // and stops the copy; ids copied before stay.
  template <typename T>
  void InsertWrittenRecordIds(const DedupedRecord<T>* records, uint64_t recordCount,
                              const std::vector<QorDataStructs::QorRecordId>& itemRecordIds) {
    QOR_ASSERT(itemRecordIds.size() == recordCount);
    std::vector<QorDataStructs::QorRecordId>& _recordIds = result_->RecordIds;
    for (uint64_t i = 0; i < recordCount; ++i) {
      for (uint64_t pos : records[i].Positions) {
        QOR_ASSERT(pos < _recordIds.size());
        QOR_ASSERT(_recordIds[pos].Record == QorDataStructs::gEmptyRecordId.Record &&
                   "_recordIds[pos].Record == QorDataStructs::gEmptyRecordId.Record");
        _recordIds[pos] = itemRecordIds[i];
      }
    }
  }

  // One item is done, with its failure or without (null). Never throws.
  void FinishItem(std::exception_ptr error) noexcept;
  // Gives up `count` items that will never run (they could not be posted).
  void AbandonItems(uint64_t count, std::exception_ptr error) noexcept;
  // Waits until every item has finished.
  void Wait();
  // After Wait: the error of the last failing item, or null.
  std::exception_ptr GetError();
  // After Wait: one id per record of the batch, empty where nothing was
  // written.
  const std::vector<QorDataStructs::QorRecordId>& GetRecordIds() const { return result_->RecordIds; }

 private:
  std::condition_variable condition_;
  std::mutex mutex_;
  uint64_t pending_;
  std::shared_ptr<ExecutionQueueItems::WriteDataResult> result_;
  std::exception_ptr error_;
};

}  // namespace QorCore
