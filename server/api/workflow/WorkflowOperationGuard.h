#pragma once
// What every operation of the workflow facade (WorkflowExecutionService, whose
// operation families sit in separate source files) shares: how a failure
// becomes the code in the error slot and a log record, the refusal of a
// service this server does not have, and the shaping of per-record outputs.
// Internal to the facade.
//
// Thread safety: stateless; any thread.

#include "server/api/workflow/IWorkflowExecutionService.h"
#include "server/foundation/errors/ErrorCodeOf.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace QorCore {

// How an operation reports a failure it turns into its error code.
enum class WesFailureKind {
  Logged,      // under "WorkflowExecutionService", with the code
  SimpleFile,  // under "SimpleFileService": "<operation> has failed"
  FileSystem,  // under "DedupedFileService"
  LogFile,     // under "QorRemoteService"
  Silent,      // not at all
};

// The log record of a failure of `operation`, as `kind` says; nothing when
// no logger takes errors. Call inside the catch block that classified it.
void WesLogFailure(WesFailureKind kind, const char* operation, const QorMisc::Failure& failure);

// Runs `work`; whatever escapes it becomes the code in the error slot, logged
// as `kind` says. Returns the code (QorNoError when `work` returned).
template <typename Work>
QorDataStructs::QorErrorCodes WesRunGuarded(WesFailureKind kind, const char* operation,
                                            QorDataStructs::QorErrorCodes* error, Work&& work) {
  try {
    work();
    return QorDataStructs::QorNoError;
  } catch (...) {
    const QorMisc::Failure failure = QorMisc::ClassifyCurrentFailure();
    WesLogFailure(kind, operation, failure);
    *error = failure.Code;
    return failure.Code;
  }
}

// An operation whose service this server does not have: throws
// InvalidOperationException (7), "<what> is not available".
[[noreturn]] void WesUnavailable(const char* what);

// The service a configuration may leave out (null), or that refusal.
template <typename T>
T& WesRequire(T* service, const char* what) {
  if (service == nullptr) WesUnavailable(what);
  return *service;
}

// The per-record errors of a batch: one QorNoError per record. Outputs are
// cleared rather than resized, so that what a caller's vectors held from an
// earlier call never passes for a result of this one (a failure fills by what
// this call wrote).
void WesSizeErrors(IWorkflowExecutionService::ErrorVector& errors, uint64_t count);

template <typename T>
void WesClearOutput(std::vector<T>& output, uint64_t count) {
  output.assign(static_cast<size_t>(count), T{});
}

// A batch's array of ids or keys, or the buffer its records are read into: a
// null one holds (or has room for) no record, so with a non-zero count it is
// refused (ArgumentException naming `name`, 8) before anything reads it. A
// null array of no records is an empty batch.
void WesRequireBatch(const void* array, uint64_t count, const char* name);

// Every record of a failed batch gets the code.
void WesFillAll(IWorkflowExecutionService::ErrorVector& errors, uint64_t count, QorDataStructs::QorErrorCodes code);

// What WesUnavailable names.
inline constexpr const char* kWesSimpleFiles = "Simple file service";
inline constexpr const char* kWesDedupedFiles = "Deduped file service";

}  // namespace QorCore
