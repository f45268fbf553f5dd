// The deduped-file, directory and custom-metadata exports of qor_api_client.

#include "clients/api/BoundedText.h"
#include "clients/api/ExecuteWithErrorHandling.h"
#include "clients/api/OutArray.h"
#include "clients/api/RequestContext.h"
#include "qor/ApiClientExports.h"

#include <cstring>
#include <string>
#include <vector>

using QorApiClient::CopyToOutArray;
using QorApiClient::ExecuteWithErrorHandling;
using QorApiClient::MakeRequestContext;
using QorApiClient::OutArraysPresent;
using QorApiClient::TextWithin;
using QorDataStructs::DedupedFileHandle;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::Uuid;

namespace {

using DedupedEntry = QorDataStructs::DedupedFileSystemEntry;

// Calls with the caller's request context once the handle and client id
// exist.
template <typename Call>
uint64_t DedupedCall(QorApi::IStorageApi* handle, const Uuid* clientId, Call&& call) {
  // Both pointers are tested before the lambda runs, because it dereferences clientId and the
  // calls passed in dereference handle. The exports check their other arguments before they get
  // here, and a bad one gives the same QorInvalidParameter.
  if (handle == nullptr || clientId == nullptr) return QorDataStructs::QorInvalidParameter;
  return ExecuteWithErrorHandling([&] { return call(MakeRequestContext(*clientId)); });
}

// The entry a metadata path names: the path in its 255-byte name, every other
// field zero. False when the path does not fit.
bool DedupedEntryOfPath(const char* path, DedupedEntry& entry) {
  // On failure `entry` is left as it was, so callers must not use it after a false return.
  const auto text = TextWithin(path, DedupedEntry::NameCapacity);
  if (!text) return false;
  // The copy below leaves out the terminator. TextWithin guarantees that the text is at least one
  // byte shorter than the capacity, so the zeroed name ends it.
  entry = DedupedEntry{};
  std::memcpy(entry.Name, text->data(), text->size());
  return true;
}

// A copy of an optional 32-byte record in `copy`, or null for none.
const uint8_t* DedupedOptionalRecord(const uint8_t* parameters, uint8_t (&copy)[32]) {
  // Null stays null, so the storage call can tell "no record" from a record of zeros. Otherwise
  // the result points into the caller's `copy` array and is valid only as long as that array is.
  if (parameters == nullptr) return nullptr;
  std::memcpy(copy, parameters, sizeof(copy));
  return copy;
}

// Common body of the two open exports, which differ only in `mode`. The name is checked for its
// terminator here and then passed on as the caller's own pointer.
uint64_t DedupedOpen(QorApi::IStorageApi* handle, const Uuid* clientId, const char* name,
                     QorDataStructs::DedupedFileInfo* info, int32_t mode) {
  if (!TextWithin(name, QorApiClient::DedupedFileNameCapacity) || info == nullptr) {
    return QorDataStructs::QorInvalidParameter;
  }
  // The context goes unused: opening and creating identify the client through MakeCallerInfo
  // instead, while the calls on an open file take the context.
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext&) {
    return handle->OpenDedupedFile(name, QorApiClient::MakeCallerInfo(*clientId), *info, mode);
  });
}

// A directory operation on a path that fits 4096 bytes.
template <typename Call>
uint64_t DedupedDirectoryCall(QorApi::IStorageApi* handle, const Uuid* clientId, const char* path, Call&& call) {
  // The view points into the caller's string and the lambda uses it by reference. That works
  // because the lambda runs before this function returns.
  const auto text = TextWithin(path, QorApiClient::DirectoryPathCapacity);
  if (!text) return QorDataStructs::QorInvalidParameter;
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    // The operation gets a full-size field with zeros after the path, not the caller's pointer,
    // which may have fewer readable bytes. The path is at most capacity - 1 bytes, so a terminator
    // always remains. The field lives only for the duration of the call.
    char field[QorApiClient::DirectoryPathCapacity] = {};
    std::memcpy(field, text->data(), text->size());
    return call(context, static_cast<const char*>(field));
  });
}

// The names as the operations take them: a vector of their 255-byte copies.
bool DedupedNamesValid(const QorDataStructs::DedupedFileName* names, uint64_t count) {
  // Null is accepted for a count of 0: adding 0 to a null pointer is defined in C++, so the
  // callers' copy from `names` to `names + count` is then just an empty vector.
  return names != nullptr || count == 0;
}

}  // namespace

uint64_t CreateDedupedFile(QorApi::IStorageApi* handle, const Uuid* clientId, const char* name,
                           DedupedFileHandle* file, uint64_t blockCount, uint64_t fileSize, int32_t format,
                           int32_t blockSize) {
  if (!TextWithin(name, QorApiClient::DedupedFileNameCapacity) || file == nullptr) {
    return QorDataStructs::QorInvalidParameter;
  }
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext&) {
    // Request takes its arguments in another order than this export, and the compiler would not
    // notice two swapped integers. A call with blockCount 1, fileSize 100 and blockSize 4096
    // becomes Request(format, 4096, 100, 1).
    const auto request = QorDataStructs::DedupedFileInfo::Request(
        static_cast<uint32_t>(format), static_cast<uint32_t>(blockSize), fileSize, blockCount);
    return handle->CreateDedupedFile(name, request, QorApiClient::MakeCallerInfo(*clientId), *file);
  });
}

uint64_t CreateDedupedFileChild(QorApi::IStorageApi* handle, const Uuid* clientId, DedupedFileHandle parent,
                                const char* childName, DedupedFileHandle* child) {
  // The child's name has the same limit as a top-level file name. The parent handle is passed on
  // as given.
  if (!TextWithin(childName, QorApiClient::DedupedFileNameCapacity) || child == nullptr) {
    return QorDataStructs::QorInvalidParameter;
  }
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext&) {
    return handle->CreateDedupedFileChild(QorApiClient::MakeCallerInfo(*clientId), parent, childName, *child);
  });
}

uint64_t OpenDedupedFile(QorApi::IStorageApi* handle, const Uuid* clientId, const char* name,
                         QorDataStructs::DedupedFileInfo* info) {
  // Mode 1 here and mode 2 in the read-only export are all that tells the two apart.
  return DedupedOpen(handle, clientId, name, info, 1);
}

uint64_t OpenDedupedFileReadOnly(QorApi::IStorageApi* handle, const Uuid* clientId, const char* name,
                                 QorDataStructs::DedupedFileInfo* info) {
  return DedupedOpen(handle, clientId, name, info, 2);
}

uint64_t FlushDedupedFile(QorApi::IStorageApi* handle, const Uuid* clientId, DedupedFileHandle file) {
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    // Flush and close take the file first and the context second; the other file operations that
    // take a context place it differently.
    return handle->FlushDedupedFile(file, context);
  });
}

uint64_t CloseDedupedFile(QorApi::IStorageApi* handle, const Uuid* clientId, DedupedFileHandle file) {
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    return handle->CloseDedupedFile(file, context);
  });
}

uint64_t SetDedupedFileSize(QorApi::IStorageApi* handle, const Uuid* clientId, DedupedFileHandle file,
                            uint64_t size) {
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    return handle->SetDedupedFileSize(context, file, size);
  });
}

uint64_t WriteRawDataInDedupedFile(QorApi::IStorageApi* handle, const Uuid* clientId, const uint8_t* data,
                                   const QorDataStructs::RecordDataDescriptor* layout,
                                   const QorDataStructs::QorRecordMetadata* metadata, int32_t count,
                                   uint64_t requestTag, DedupedFileHandle file, uint64_t chunksCount,
                                   const QorDataStructs::ChunkDescriptor* chunks, int32_t dataSize, uint8_t dedupe,
                                   uint64_t* errors, int32_t option, const uint8_t* parameters) {
  // The signed counts are tested before they are cast: a count of -1 would otherwise become
  // 18446744073709551615. `layout` and `parameters` are left out of the test, and callers such as
  // the small-file benchmark pass null for both.
  if (count < 0 || dataSize < 0 || option < 0 || !OutArraysPresent(static_cast<uint64_t>(count), metadata, errors) ||
      !OutArraysPresent(static_cast<uint64_t>(dataSize), data) || !OutArraysPresent(chunksCount, chunks)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    // Declared outside the inner lambda so that the copied record outlives the storage call that
    // reads it.
    uint8_t copy[32];
    const uint8_t* optional = DedupedOptionalRecord(parameters, copy);
    std::vector<QorErrorCodes> codes;
    // The inner wrapper turns the storage call into a plain result code, so control comes back
    // here to copy the record codes out before that result is returned. Returning the call
    // directly would skip the copy. The other exports with out-arrays follow the same pattern.
    const uint64_t result = ExecuteWithErrorHandling([&] {
      return handle->WriteRawDataInDedupedFile(context, data, layout, metadata, static_cast<uint64_t>(count),
                                               requestTag, file, chunksCount, chunks,
                                               static_cast<uint32_t>(dataSize), dedupe, codes,
                                               static_cast<uint32_t>(option), optional);
    });
    // Runs whatever `result` is, so the caller has two things to look at: the return value for the
    // call and `errors` for the records.
    CopyToOutArray(codes, errors, static_cast<uint64_t>(count));
    return result;
  });
}

uint64_t MatchKeysIncRefsInDedupedFile(QorApi::IStorageApi* handle, const Uuid* clientId,
                                       const QorDataStructs::QorRecordKey* keys, uint64_t count, uint64_t requestTag,
                                       int32_t option, DedupedFileHandle file, uint64_t chunksCount,
                                       const QorDataStructs::ChunkDescriptor* chunks, uint64_t* errors) {
  // `keys` is input and `errors` is output, but both hold `count` elements and so share one test.
  // The chunks have a count of their own.
  if (!OutArraysPresent(count, keys, errors) || !OutArraysPresent(chunksCount, chunks)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    std::vector<QorErrorCodes> codes;
    const uint64_t result = ExecuteWithErrorHandling([&] {
      return handle->MatchKeysIncRefsInDedupedFile(keys, count, requestTag, static_cast<uint32_t>(option), file,
                                                   chunksCount, chunks, context, codes);
    });
    // The codes pass through a vector because the storage interface fills vectors while the export
    // has a plain array of `count` elements.
    CopyToOutArray(codes, errors, count);
    return result;
  });
}

uint64_t ReadRawDataInDedupedFile(QorApi::IStorageApi* handle, const Uuid* clientId, DedupedFileHandle file,
                                  uint64_t chunksCount, const QorDataStructs::ChunkDescriptor* chunks, int32_t option,
                                  int32_t count, uint8_t* data, QorDataStructs::QorRecordMetadata* metadata,
                                  int32_t* dataLength, uint64_t* errors) {
  // `option` is the number of bytes per record, so `data` has to hold count x option bytes: 8
  // records of 4096 need 32768. Both factors are non-negative 32-bit values, so the 64-bit product
  // cannot overflow. `dataLength` is required even when nothing is asked for.
  if (count < 0 || option < 0 || dataLength == nullptr ||
      !OutArraysPresent(static_cast<uint64_t>(count), metadata, errors) ||
      !OutArraysPresent(static_cast<uint64_t>(count) * static_cast<uint64_t>(option), data) ||
      !OutArraysPresent(chunksCount, chunks)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    std::vector<QorDataStructs::QorRecordMetadata> records;
    std::vector<QorErrorCodes> codes;
    // Starts at 0 so that `dataLength` gets a defined value even if the call fails before setting
    // it.
    uint64_t bytes = 0;
    const uint64_t result = ExecuteWithErrorHandling([&] {
      // `data` is the caller's own buffer, handed straight to the storage call with no copy in
      // between. Metadata and codes go through vectors and are copied out below.
      return handle->ReadRawDataInDedupedFile(context, static_cast<uint32_t>(option), static_cast<uint64_t>(count),
                                              records, data, bytes, file, chunksCount, chunks, codes);
    });
    *dataLength = static_cast<int32_t>(static_cast<uint32_t>(bytes));
    CopyToOutArray(records, metadata, static_cast<uint64_t>(count));
    CopyToOutArray(codes, errors, static_cast<uint64_t>(count));
    return result;
  });
}

uint64_t GetDedupedFilesInfo(QorApi::IStorageApi* handle, const Uuid* clientId,
                             const QorDataStructs::DedupedFileName* names, uint64_t* errors,
                             QorDataStructs::DedupedFileInfo* infos, uint64_t count) {
  if (!DedupedNamesValid(names, count) || !OutArraysPresent(count, errors, infos)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    // Copied only once the handle and client id are known to be there. The storage call takes a
    // vector, while the export receives a pointer and a count.
    const std::vector<QorDataStructs::DedupedFileName> copied(names, names + count);
    std::vector<QorErrorCodes> codes;
    std::vector<QorDataStructs::DedupedFileInfo> found;
    const uint64_t result =
        ExecuteWithErrorHandling([&] { return handle->GetDedupedFilesInfo(context, copied, codes, found); });
    // Codes and infos are copied separately, each limited to `count`, and also when the call as a
    // whole reports an error.
    CopyToOutArray(codes, errors, count);
    CopyToOutArray(found, infos, count);
    return result;
  });
}

uint64_t DeleteDedupedFiles(QorApi::IStorageApi* handle, const Uuid* clientId,
                            const QorDataStructs::DedupedFileName* names, uint64_t* errors, uint64_t count) {
  // The return value covers the call as a whole; the outcome for the individual names is in
  // `errors`, which therefore has to hold `count` codes.
  if (!DedupedNamesValid(names, count) || !OutArraysPresent(count, errors)) return QorDataStructs::QorInvalidParameter;
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    const std::vector<QorDataStructs::DedupedFileName> copied(names, names + count);
    std::vector<QorErrorCodes> codes;
    const uint64_t result = ExecuteWithErrorHandling([&] { return handle->DeleteDedupedFiles(context, copied, codes); });
    CopyToOutArray(codes, errors, count);
    return result;
  });
}

uint64_t ListDedupeFiles(QorApi::IStorageApi* handle, const Uuid* clientId, const char* path, uint8_t listFiles,
                         uint8_t listDirectories, uint8_t recursive, uint64_t maxCount, uint64_t* cursor,
                         uint64_t* count, DedupedEntry* entries) {
  const auto directory = TextWithin(path, QorApiClient::DirectoryPathCapacity);
  // This tests whether the path fits, not whether it has any text: an empty path is accepted and
  // reaches the storage call as an empty string.
  if (!directory || cursor == nullptr || count == nullptr || !OutArraysPresent(maxCount, entries)) {
    return QorDataStructs::QorInvalidParameter;
  }
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    const std::string text(*directory);
    std::vector<DedupedEntry> listed;
    const uint64_t result = ExecuteWithErrorHandling([&] {
      // `*cursor` is the caller's variable itself, with no local in between, whereas the entries
      // are collected in `listed` and copied out afterwards.
      return handle->ListDedupeFiles(context, text, listFiles, listDirectories, recursive, maxCount, *cursor, listed);
    });
    *count = CopyToOutArray(listed, entries, maxCount);
    // `*count` has been set by now even if the listing failed, so callers should look at the
    // result before they rely on it.
    return result;
  });
}

uint64_t CreateDirectoryA(QorApi::IStorageApi* handle, const Uuid* clientId, const char* path) {
  return DedupedDirectoryCall(handle, clientId, path, [&](const QorApi::RequestContext& context, const char* field) {
    // `field` is the zero-filled copy made by DedupedDirectoryCall, so this call does not depend
    // on how large the caller's buffer is.
    return handle->CreateDirectoryA(context, field);
  });
}

uint64_t DeleteDirectory(QorApi::IStorageApi* handle, const Uuid* clientId, const char* path) {
  return DedupedDirectoryCall(handle, clientId, path, [&](const QorApi::RequestContext& context, const char* field) {
    return handle->DeleteDirectory(context, field);
  });
}

uint64_t GetCustomMetadata(QorApi::IStorageApi* handle, const Uuid* clientId, const char* path, void* metadata) {
  DedupedEntry entry;
  // The path test also fills `entry`, so it has to come before the call. The lambda holds `entry`
  // by reference, which is fine because it runs before this function returns.
  if (!DedupedEntryOfPath(path, entry) || metadata == nullptr) return QorDataStructs::QorInvalidParameter;
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    // The untyped pointer is taken to be a CustomMetadataBlock. No size comes with it, so the
    // caller must supply memory at least as large as that block and suitably aligned for it.
    auto& block = *static_cast<QorApi::IStorageApi::CustomMetadataBlock*>(metadata);
    return handle->GetCustomMetadata(context, entry, block);
  });
}

uint64_t GetMetadataValue(QorApi::IStorageApi* handle, const Uuid* clientId, const char* key, const char* path,
                          char* value) {
  DedupedEntry entry;
  const auto keyText = TextWithin(key, QorApiClient::MetadataKeyCapacity);
  // The tests run left to right: `entry` is filled only when the key fits, and the lambda is
  // reached only when all three have passed.
  if (!keyText || !DedupedEntryOfPath(path, entry) || value == nullptr) return QorDataStructs::QorInvalidParameter;
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    const std::string name(*keyText);
    std::string found;
    const uint64_t result =
        ExecuteWithErrorHandling([&] { return handle->GetMetadataValue(name, context, entry, found); });
    // A value that does not fit with its terminator is cut without changing the result code. If
    // the call finds nothing, `found` is still empty and the caller gets an empty string, not old
    // buffer content.
    QorApiClient::CopyTextOut(found, value, QorApiClient::MetadataValueCapacity);
    return result;
  });
}

uint64_t SetMetadataValue(QorApi::IStorageApi* handle, const Uuid* clientId, const char* key, const char* value,
                          const char* path) {
  DedupedEntry entry;
  const auto keyText = TextWithin(key, QorApiClient::MetadataKeyCapacity);
  // A value that is too long is refused here, where GetMetadataValue would cut it. The limit is
  // the same in both, so a value accepted here also fits when it is read back.
  const auto valueText = TextWithin(value, QorApiClient::MetadataValueCapacity);
  if (!keyText || !valueText || !DedupedEntryOfPath(path, entry)) return QorDataStructs::QorInvalidParameter;
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    // The views have no terminator of their own and point into the caller's memory, so the storage
    // call is given strings made from them.
    return handle->SetMetadataValue(std::string(*keyText), std::string(*valueText), context, entry);
  });
}

uint64_t DeleteMetadataValue(QorApi::IStorageApi* handle, const Uuid* clientId, const char* key, const char* path) {
  DedupedEntry entry;
  const auto keyText = TextWithin(key, QorApiClient::MetadataKeyCapacity);
  // Key and path are checked just as for reading and writing a value, so a pair accepted by
  // SetMetadataValue is accepted here too.
  if (!keyText || !DedupedEntryOfPath(path, entry)) return QorDataStructs::QorInvalidParameter;
  return DedupedCall(handle, clientId, [&](const QorApi::RequestContext& context) {
    return handle->DeleteMetadataValue(std::string(*keyText), context, entry);
  });
}
