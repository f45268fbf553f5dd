/*
 * Runs four record operations on one execution queue, all through the same DataCompressor. Each
 * public method pairs its item with a lambda calling the matching Internal method and hands both
 * to Run, which blocks and then casts the outcome to the result type. The Internal methods execute
 * as the queue's workers: they cast the item back, let the compressor fill a new result, and turn
 * a PipelineException into a DataProcessingException. The two writing-side operations also throw
 * when a single record failed, while restore and validation return the per-record errors.
 */
#include "server/pipeline/processing/DataProcessingService.h"

#include "platform/dataprocessor/PipelineException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/pipeline/processing/DataProcessingException.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace QorCore {

namespace {

using namespace ExecutionQueueItems;
using QorDataStructs::QorErrorCodes;

// An empty list counts as no failure, so a batch for which the compressor reports no errors
// passes.
bool AnyFailed(const std::vector<QorErrorCodes>& errors) {
  return std::any_of(errors.begin(), errors.end(), [](QorErrorCodes code) { return code != QorDataStructs::QorNoError; });
}

}  // namespace

// Members are initialised in declaration order, so the compressor exists before the queue that
// runs work on it.
DataProcessingService::DataProcessingService(const QorMisc::ExecutionQueueSize& queueSize,
                                             const Compression::AlgorithmDescription& pipelineSettings)
    : compressor_(std::make_unique<DataCompressor>(&pipelineSettings)),
      queue_(std::make_unique<Queue>(queueSize.Size, static_cast<QorMisc::ExecutionQueueType>(queueSize.QueueType))) {}

// The order matters: the workers use compressor_ through the captured `this`, so the queue has to
// be gone before the compressor is freed.
DataProcessingService::~DataProcessingService() {
  queue_->Stop();
  queue_.reset();
  compressor_.reset();
}

// Shared tail of the public methods. TResult must be the class that the worker creates, because
// the queue only knows the common base type.
template <typename TResult>
std::shared_ptr<TResult> DataProcessingService::Run(std::shared_ptr<DataProcessingServiceItem> item,
                                                    Queue::Processor worker) {
  auto outcome = queue_->PushAndWait(std::move(item), std::move(worker));
  auto result = std::dynamic_pointer_cast<TResult>(outcome);
  // The cast gives null both for an empty outcome and for a result of another class, so callers
  // never receive a null pointer.
  if (!result) throw std::runtime_error("data processing returned no result");
  return result;
}

std::shared_ptr<CalculateDedupeKeysResult> DataProcessingService::CalculateDedupeKeys(
    std::shared_ptr<ExecutionQueueItems::CalculateDedupeKeys> item) {
  return Run<CalculateDedupeKeysResult>(std::move(item),
                                        [this](const DataProcessingServiceItem& i) { return CalculateDedupeKeysInternal(i); });
}

std::shared_ptr<CompressEncryptDataResult> DataProcessingService::CompressEncryptData(
    std::shared_ptr<ExecutionQueueItems::CompressEncryptData> item) {
  return Run<CompressEncryptDataResult>(std::move(item),
                                        [this](const DataProcessingServiceItem& i) { return CompressEncryptDataInternal(i); });
}

std::shared_ptr<DecompressDecryptDataResult> DataProcessingService::DecompressDecryptData(
    std::shared_ptr<ExecutionQueueItems::DecompressDecryptData> item) {
  return Run<DecompressDecryptDataResult>(
      std::move(item), [this](const DataProcessingServiceItem& i) { return DecompressDecryptDataInternal(i); });
}

std::shared_ptr<ValidateChecksumsResult> DataProcessingService::ValidateChecksums(
    std::shared_ptr<ExecutionQueueItems::ValidateChecksums> item) {
  return Run<ValidateChecksumsResult>(std::move(item),
                                      [this](const DataProcessingServiceItem& i) { return ValidateChecksumsInternal(i); });
}

std::shared_ptr<DataProcessingServiceItem> DataProcessingService::CalculateDedupeKeysInternal(
    const DataProcessingServiceItem& item) const {
  // A reference cast throws std::bad_cast on an item of another class. It stands outside the try,
  // so that failure is neither logged here nor given a code.
  const auto& request = dynamic_cast<const ExecutionQueueItems::CalculateDedupeKeys&>(item);
  auto result = std::make_shared<CalculateDedupeKeysResult>();
  try {
    compressor_->CalculateDedupeKeys(request.Records, request.Count, request.RecordSize, request.ProcessingFlags,
                                     request.Key.data(), result->RecordKeys, result->Errors);
  } catch (const Exceptions::PipelineException& e) {
    // Only the library's own exception is translated; any other type leaves this method unchanged.
    QOR_LOG_EXCEPTION(QorLogger::LogService::DataProcessingService, QorLogger::LogSeverity::Error, e, "");
    throw DataProcessingException(QorDataStructs::QorCalculateDedupeKeysFailed, e);
  }
  // One failed record among 100 discards the keys of the other 99, since the throw drops the
  // result.
  if (AnyFailed(result->Errors)) throw DataProcessingException(QorDataStructs::QorCalculateDedupeKeysFailed);
  return result;
}

std::shared_ptr<DataProcessingServiceItem> DataProcessingService::CompressEncryptDataInternal(
    const DataProcessingServiceItem& item) const {
  const auto& request = dynamic_cast<const ExecutionQueueItems::CompressEncryptData&>(item);
  auto result = std::make_shared<CompressEncryptDataResult>();
  try {
    compressor_->ProcessRecordsForWrite(request.Records, request.Count, request.RecordSize, request.ProcessingFlags,
                                        request.Key.data(), result->ProcessedData, result->Metadata, result->Errors);
  } catch (const Exceptions::PipelineException& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::DataProcessingService, QorLogger::LogSeverity::Error, e, "");
    throw DataProcessingException(QorDataStructs::QorCompressEncryptDataFailed, e);
  }
  // Checked after the call because single-record failures arrive in Errors, not as an exception;
  // processed data and metadata are dropped with the result.
  if (AnyFailed(result->Errors)) throw DataProcessingException(QorDataStructs::QorCompressEncryptDataFailed);
  return result;
}

std::shared_ptr<DataProcessingServiceItem> DataProcessingService::DecompressDecryptDataInternal(
    const DataProcessingServiceItem& item) const {
  const auto& request = dynamic_cast<const ExecutionQueueItems::DecompressDecryptData&>(item);
  auto result = std::make_shared<DecompressDecryptDataResult>();
  // Receives metadata the compressor writes while reading; it is local to this call and not handed
  // to the caller.
  std::vector<QorDataStructs::QorRecordMetadata> scratch;
  try {
    compressor_->ProcessRecordsForRead(request.ProcessedData, request.Metadata, scratch, request.Count,
                                       request.RecordSize, request.Key.data(), result->RestoredData, result->Errors);
  } catch (const Exceptions::PipelineException& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::DataProcessingService, QorLogger::LogSeverity::Error, e, "");
    throw DataProcessingException(QorDataStructs::QorCompressEncryptDataFailed, e);
  }
  // Errors is deliberately not tested with AnyFailed: with one bad record among 100, the caller
  // still gets the result and must check each code before using that record's data.
  return result;
}

std::shared_ptr<DataProcessingServiceItem> DataProcessingService::ValidateChecksumsInternal(
    const DataProcessingServiceItem& item) const {
  const auto& request = dynamic_cast<const ExecutionQueueItems::ValidateChecksums&>(item);
  auto result = std::make_shared<ValidateChecksumsResult>();
  try {
    compressor_->ValidateChecksums(request.ProcessedData, request.Metadata, request.Count, request.RecordSize,
                                   request.Key.data(), result->Errors);
  } catch (const Exceptions::PipelineException& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::DataProcessingService, QorLogger::LogSeverity::Error, e, "");
    // A refused validation carries the same code as a refused compression or restore, so the code
    // alone does not tell a caller which of the three failed.
    throw DataProcessingException(QorDataStructs::QorCompressEncryptDataFailed, e);
  }
  // Returning normally does not mean that the checksums matched; the outcome is in Errors.
  return result;
}

}  // namespace QorCore
