#pragma once
// The server's data processing service (see IDataProcessingService). Owns its
// own DataCompressor, built from the pipeline settings given at construction,
// and the "DataProcessing" execution queue with its private thread pool.
//
// Destruction stops the queue: later calls throw
// QorMisc::InvalidOperationException, and it waits until every item already
// posted has run and its caller has been woken, then drops the queue and the
// adapter. No caller may still be inside an operation once the destructor
// returns.

#include "server/config/ExecutionQueueSize.h"
#include "server/foundation/concurrency/ExecutionQueue.h"
#include "server/datastores/validation/DataCompressor.h"
#include "server/pipeline/processing/IDataProcessingService.h"

#include <memory>

namespace QorCore {

class DataProcessingService final : public IDataProcessingService {
 public:
  // `queueSize`: the configured size of queue 0; `pipelineSettings`: the
  // configured "CompressionAlgorithm".
  DataProcessingService(const QorMisc::ExecutionQueueSize& queueSize,
                        const Compression::AlgorithmDescription& pipelineSettings);
  ~DataProcessingService() override;
  DataProcessingService(const DataProcessingService&) = delete;
  DataProcessingService& operator=(const DataProcessingService&) = delete;

  std::shared_ptr<ExecutionQueueItems::CalculateDedupeKeysResult> CalculateDedupeKeys(
      std::shared_ptr<ExecutionQueueItems::CalculateDedupeKeys> item) override;
  std::shared_ptr<ExecutionQueueItems::CompressEncryptDataResult> CompressEncryptData(
      std::shared_ptr<ExecutionQueueItems::CompressEncryptData> item) override;
  std::shared_ptr<ExecutionQueueItems::DecompressDecryptDataResult> DecompressDecryptData(
      std::shared_ptr<ExecutionQueueItems::DecompressDecryptData> item) override;
  std::shared_ptr<ExecutionQueueItems::ValidateChecksumsResult> ValidateChecksums(
      std::shared_ptr<ExecutionQueueItems::ValidateChecksums> item) override;

 private:
  using Queue = QorMisc::ExecutionQueue<ExecutionQueueItems::DataProcessingServiceItem,
                                        ExecutionQueueItems::DataProcessingServiceItem>;

  // Posts `item` with `worker` and waits for the outcome.
  template <typename TResult>
  std::shared_ptr<TResult> Run(std::shared_ptr<ExecutionQueueItems::DataProcessingServiceItem> item,
                               Queue::Processor worker);

  std::shared_ptr<ExecutionQueueItems::DataProcessingServiceItem> CalculateDedupeKeysInternal(
      const ExecutionQueueItems::DataProcessingServiceItem& item) const;
  std::shared_ptr<ExecutionQueueItems::DataProcessingServiceItem> CompressEncryptDataInternal(
      const ExecutionQueueItems::DataProcessingServiceItem& item) const;
  std::shared_ptr<ExecutionQueueItems::DataProcessingServiceItem> DecompressDecryptDataInternal(
      const ExecutionQueueItems::DataProcessingServiceItem& item) const;
  std::shared_ptr<ExecutionQueueItems::DataProcessingServiceItem> ValidateChecksumsInternal(
      const ExecutionQueueItems::DataProcessingServiceItem& item) const;

  std::unique_ptr<DataCompressor> compressor_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace QorCore
