// The simple-file exports of qor_api_client.

#include "clients/api/ExecuteWithErrorHandling.h"
#include "clients/api/OutArray.h"
#include "clients/api/RequestContext.h"
#include "qor/ApiClientExports.h"

#include <algorithm>
#include <vector>

using QorApiClient::ExecuteWithErrorHandling;
using QorApiClient::MakeCallerInfo;
using QorApiClient::OutArraysPresent;
using QorDataStructs::Uuid;

namespace {

// Calls when the handle and the file id (and, for the exports that take one,
// the client id) exist.
template <typename Call>
uint64_t SimpleFileCall(QorApi::IStorageApi* handle, const uint64_t* fileId, Call&& call) {
  // `fileId` is an input for most exports and the output of the two that create a file. Null is
  // refused in both cases because the lambdas dereference it.
  if (handle == nullptr || fileId == nullptr) return QorDataStructs::QorInvalidParameter;
  return ExecuteWithErrorHandling(call);
}

template <typename Call>
uint64_t SimpleFileCallerCall(QorApi::IStorageApi* handle, const Uuid* clientId, const uint64_t* fileId,
                              Call&& call) {
  // Checked ahead of SimpleFileCall because the lambda below dereferences `clientId` while
  // building the caller record.
  if (clientId == nullptr) return QorDataStructs::QorInvalidParameter;
  // The caller record is a temporary that lives until `call` returns, so the operation may use the
  // reference during the call but must not keep it. Building it inside the lambda also puts it
  // under the error handling.
  return SimpleFileCall(handle, fileId, [&] { return call(MakeCallerInfo(*clientId)); });
}

// The chunk descriptors as the operation takes them: a vector of their copy.
// Chunks of any bytes need the buffer they are read into or written from.
template <typename Call>
uint64_t SimpleFileChunkedCall(QorApi::IStorageApi* handle, const uint64_t* fileId,
                               const QorCore::SimpleFileChunk* chunks, uint64_t chunksCount, const uint8_t* data,
                               Call&& call) {
  // Must come before the scan below, which walks `chunks`. Null with a count of 0 passes: the scan
  // and the copy then work on an empty range.
  if (chunks == nullptr && chunksCount != 0) return QorDataStructs::QorInvalidParameter;
  // Whether data is needed depends on the sizes and not on the number of chunks. Two chunks of
  // size 0 may come with null data; one of 20 bytes among them makes null an invalid parameter.
  if (data == nullptr && std::any_of(chunks, chunks + chunksCount,
                                     [](const QorCore::SimpleFileChunk& chunk) { return chunk.Size != 0; })) {
    return QorDataStructs::QorInvalidParameter;
  }
  return SimpleFileCall(handle, fileId, [&] {
    // Copied inside the frame, so a failed allocation returns 122. The vector lives until `call`
    // returns.
    const std::vector<QorCore::SimpleFileChunk> copied(chunks, chunks + chunksCount);
    return call(copied);
  });
}

}  // namespace

uint64_t CreateSimpleFile(QorApi::IStorageApi* handle, const Uuid* clientId, uint64_t initialSize, uint64_t* fileId) {
  return SimpleFileCallerCall(handle, clientId, fileId, [&](const QorDataStructs::CallerInfo& caller) {
    // The new id is written straight to the caller's variable, with no temporary in between.
    return handle->CreateSimpleFile(initialSize, caller, *fileId);
  });
}

uint64_t CreateSimpleFileWithBackingLocalFile(QorApi::IStorageApi* handle, const Uuid* clientId, uint64_t initialSize,
                                              uint64_t* fileId) {
  return SimpleFileCallerCall(handle, clientId, fileId, [&](const QorDataStructs::CallerInfo& caller) {
    return handle->CreateSimpleFileWithBackingLocalFile(initialSize, caller, *fileId);
  });
}

uint64_t OpenSimpleFile(QorApi::IStorageApi* handle, const Uuid* clientId, const uint64_t* fileId) {
  return SimpleFileCallerCall(handle, clientId, fileId, [&](const QorDataStructs::CallerInfo& caller) {
    // From here on `fileId` is input: it points to const and its value is what the operation
    // receives.
    return handle->OpenSimpleFile(*fileId, caller);
  });
}

uint64_t OpenSimpleFileWithBackingLocalFile(QorApi::IStorageApi* handle, const Uuid* clientId,
                                            const uint64_t* fileId) {
  return SimpleFileCallerCall(handle, clientId, fileId, [&](const QorDataStructs::CallerInfo& caller) {
    return handle->OpenSimpleFileWithBackingLocalFile(*fileId, caller);
  });
}

uint64_t CloseSimpleFile(QorApi::IStorageApi* handle, const Uuid* clientId, const uint64_t* fileId) {
  return SimpleFileCallerCall(handle, clientId, fileId, [&](const QorDataStructs::CallerInfo& caller) {
    return handle->CloseSimpleFile(*fileId, caller);
  });
}

// The second parameter holds the place of the client id that other exports take. It is unnamed and
// unread, so null or a pointer to something else makes no difference. The calls below that go
// without a caller record have it too.
uint64_t DeleteSimpleFile(QorApi::IStorageApi* handle, const void*, const uint64_t* fileId) {
  return SimpleFileCall(handle, fileId, [&] { return handle->DeleteSimpleFile(*fileId); });
}

uint64_t FlushSimpleFile(QorApi::IStorageApi* handle, const void*, const uint64_t* fileId) {
  return SimpleFileCall(handle, fileId, [&] { return handle->FlushSimpleFile(*fileId); });
}

uint64_t GetSimpleFileSize(QorApi::IStorageApi* handle, const void*, const uint64_t* fileId, uint64_t* size) {
  // SimpleFileCall knows nothing of `size`, so it is checked here before the lambda dereferences
  // it.
  if (size == nullptr) return QorDataStructs::QorInvalidParameter;
  return SimpleFileCall(handle, fileId, [&] { return handle->GetSimpleFileSize(*fileId, *size); });
}

uint64_t ReadSimpleFile(QorApi::IStorageApi* handle, const void*, const uint64_t* fileId, uint64_t offset,
                        int32_t length, uint8_t* data) {
  // The sign is tested first because the cast would turn -1 into 2^64 - 1. A length of 0 is valid
  // and may come with null data.
  if (length < 0 || !OutArraysPresent(static_cast<uint64_t>(length), data)) return QorDataStructs::QorInvalidParameter;
  return SimpleFileCall(handle, fileId, [&] {
    // The bytes go directly into the caller's buffer, so `data` must have room for `length` bytes.
    return handle->ReadSimpleFile(*fileId, offset, static_cast<uint32_t>(length), data);
  });
}

uint64_t WriteSimpleFile(QorApi::IStorageApi* handle, const void*, const uint64_t* fileId, uint64_t offset,
                         int32_t length, const uint8_t* data) {
  // The same rule as for reading, with `data` as the source.
  if (length < 0 || !OutArraysPresent(static_cast<uint64_t>(length), data)) return QorDataStructs::QorInvalidParameter;
  return SimpleFileCall(handle, fileId, [&] {
    return handle->WriteSimpleFile(*fileId, offset, static_cast<uint32_t>(length), data);
  });
}

uint64_t ReadSimpleFileChunked(QorApi::IStorageApi* handle, const void*, const uint64_t* fileId,
                               const QorCore::SimpleFileChunk* chunks, uint64_t chunksCount, uint8_t* data) {
  // The helper takes `data` as const for its null check alone. The lambda writes through the
  // export's own non-const pointer, which is why the helper does not pass the buffer on.
  return SimpleFileChunkedCall(handle, fileId, chunks, chunksCount, data,
                               [&](const std::vector<QorCore::SimpleFileChunk>& copied) {
                                 return handle->ReadSimpleFileChunked(*fileId, copied, data);
                               });
}

uint64_t WriteSimpleFileChunked(QorApi::IStorageApi* handle, const void*, const uint64_t* fileId,
                                const QorCore::SimpleFileChunk* chunks, uint64_t chunksCount, const uint8_t* data) {
  return SimpleFileChunkedCall(handle, fileId, chunks, chunksCount, data,
                               [&](const std::vector<QorCore::SimpleFileChunk>& copied) {
                                 // The operation gets the copied descriptors but the caller's own
                                 // data, which is not copied and must stay unchanged during the
                                 // call.
                                 return handle->WriteSimpleFileChunked(*fileId, copied, data);
                               });
}
