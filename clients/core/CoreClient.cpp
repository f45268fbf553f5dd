/*
 * Exposes the storage client to the host as flat calls that share one CoreClientState with the
 * registry of instances, the runtime, the buffers and the log. Record calls are packed into a
 * RecordSlotCall and given to PostRecordOperation with a task, and results go to the host's
 * aggregate and status arrays. Service and simple-file calls run on the caller's thread and mostly
 * answer with a host status. Server work generally names an instance by id, not by a kept
 * descriptor, so it follows a reconnect; ExecuteWithReconnect is the usual way there. Shutdown
 * removes the instances first, then stops the runtime, then clears the buffers.
 */
#include "clients/core/CoreClient.h"

#include "clients/core/CoreClientState.h"
#include "clients/core/EnvironmentSettings.h"
#include "clients/core/HostStatusConversion.h"
#include "clients/core/InstanceConnections.h"
#include "clients/core/ReconnectingCall.h"
#include "clients/core/RecordOperationFrame.h"
#include "clients/core/RecordReadPipeline.h"
#include "clients/core/RecordWritePipeline.h"
#include "qor/CoreClientHostRecords.h"
#include "qor/ApiClientExports.h"
#include "qor/HostStatus.h"
#include "qor/QorErrorCodes.h"
#include "platform/dataprocessor/DataProcessorApi.h"
#include "platform/hostvolume/HostVolumeApi.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

namespace QorCoreClient {

namespace {

// An operation on a named instance: 0x800000 for an unknown id, else the
// operation's error code after the reconnect rules.
uint64_t CallOnInstance(uint8_t id, const InstanceOperation& operation) {
  // The lookup only proves that the id is known, and the descriptor it finds is dropped.
  // ExecuteWithReconnect gets the id instead, so the operation runs on the descriptor that is
  // current at that moment.
  auto& registry = CoreClientState::Instance().Registry;
  uint64_t status = 0;
  if (registry.FindLocked(id, status) == nullptr) return status;
  return ExecuteWithReconnect(registry, id, operation);
}


// Fills what the record entry points have in common. The caller must still set ArgumentsValid, and
// NeedsProcessor or LooksUpInstance where the defaults don't fit, before the call is posted.
RecordSlotCall MakeCall(uint8_t id, uint32_t count, QorHostCompletionCallback callback, void* context,
                        uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call;
  call.InstanceId = id;
  call.Count = count;
  call.Callback = callback;
  call.Context = context;
  call.Aggregate = aggregate;
  call.Statuses = statuses;
  return call;
}

// A record slot whose task is one flat call on the id's current descriptor,
// with the reconnect rules; `storing` for a call that may store what only a
// flush makes durable.
uint64_t PostFlatCall(const RecordSlotCall& call, InstanceOperation operation, bool storing = false) {
  auto& state = CoreClientState::Instance();
  const uint8_t id = call.InstanceId;
  // The operation is moved into the task because the task may run after this function has
  // returned, when a reference to the parameter would dangle. The task ignores the descriptor it
  // is offered and goes by the id, so a reconnect between posting and running is picked up.
  return PostRecordOperation(state, call,
                             [&state, id, storing, operation = std::move(operation)](const DescriptorPtr&,
                                                                                      const QorDataProcessor*) {
                               return storing ? ExecuteStoringWithReconnect(state.Registry, id, operation)
                                              : ExecuteWithReconnect(state.Registry, id, operation);
                             });
}

// Reinterprets the host's array in place instead of copying it, which holds only while QorRecordId
// has the size and layout of a uint64_t.
const QorDataStructs::QorRecordId* AsIds(const uint64_t* ids) {
  return reinterpret_cast<const QorDataStructs::QorRecordId*>(ids);
}

// The writable form lets a server call put its ids straight into the host's array, so no step to
// copy them back is needed.
QorDataStructs::QorRecordId* AsIds(uint64_t* ids) { return reinterpret_cast<QorDataStructs::QorRecordId*>(ids); }

// After a key match (not-found codes cleared): the host stores its block
// under a matched id and reads it back by it, and an id a read takes for
// none would give zeros with success. A match answered with 0 or 5 and such
// an id (other than the empty id of a key not stored) gets an empty id and
// 52 QorRemotingInvalidResponse, which no sound server makes necessary.
void RefuseUnreadableMatchIds(uint32_t count, uint64_t* recordIds, uint64_t* errorCodes) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t code = errorCodes[i];
    // Both codes say that the key was matched, so the id has to be usable in both cases. Code 0
    // with id 0 stays as it is (key not stored), code 0 with an unreadable id becomes id 0 with
    // code 52, and an entry with another error code is not touched.
    const bool matched = code == QorDataStructs::QorNoError || code == QorDataStructs::QorRecordInPendingCache;
    if (matched && recordIds[i] != 0 && !RecordReadPipeline::IsReadable(recordIds[i])) {
      recordIds[i] = 0;
      errorCodes[i] = QorDataStructs::QorRemotingInvalidResponse;
    }
  }
}

// A synchronous service call: 0x800000 unmapped for an unknown id, else the
// host status of the operation's code.
uint64_t CallOnInstanceMapped(uint8_t id, const InstanceOperation& operation) {
  auto& registry = CoreClientState::Instance().Registry;
  uint64_t status = 0;
  // What FindLocked leaves in status is already a host status, so it goes back as it is; only
  // codes of the operation itself go through the conversion.
  if (registry.FindLocked(id, status) == nullptr) return status;
  return HostStatusFromErrorCode(ExecuteWithReconnect(registry, id, operation));
}

// Shared by the entry points that take a progress callback but have no work to do. The single
// report of 100 is made on the caller's thread before the return, so a host that waits for the end
// of progress gets it.
uint64_t ReportDone(QorHostProgressCallback progress, void* context) {
  if (progress != nullptr) progress(context, 100.0);
  return QorHostStatus::Success;
}

// Create and open: a handle on the id's descriptor once the call succeeded.
SimpleFileHandle* OpenSimpleFileOn(uint8_t id, uint64_t* status,
                                   const std::function<uint64_t(const QorConnectioneDescriptor&, uint64_t&)>& call) {
  // Without a place for the status a failure could not be told, so nothing is sent to the server.
  if (status == nullptr) return nullptr;
  // Filled through the reference given to the call. That is sound because CallOnInstanceMapped
  // returns only when the operation is over.
  uint64_t fileId = 0;
  *status = CallOnInstanceMapped(id, [&](const QorConnectioneDescriptor& d) { return call(d, fileId); });
  if (*status != QorHostStatus::Success) return nullptr;
  // Allocated only after the server call succeeded, so a failure leaves nothing to free. The host
  // owns the handle from here on, and a successful qor_close_simple_file deletes it.
  auto* handle = new SimpleFileHandle{};
  // The handle keeps the instance id and no descriptor, so later calls on the file use the
  // connection the id has by then.
  handle->InstanceId = id;
  handle->Mode = SimpleFileHandle::WriteMode;
  handle->FileId = fileId;
  return handle;
}

// A call on an open file's instance; true when its status is 0.
bool SimpleFileCall(const SimpleFileHandle* handle, uint64_t* status, const InstanceOperation& operation) {
  // Checked before the handle, because a bad handle is reported through status. The operation may
  // dereference the handle without a check of its own, as it doesn't run for a null one.
  if (status == nullptr) return false;
  if (handle == nullptr) {
    *status = QorHostStatus::InvalidParameter;
    return false;
  }
  *status = CallOnInstanceMapped(handle->InstanceId, operation);
  return *status == QorHostStatus::Success;
}

using ChunkedOperation = std::function<uint64_t(const QorConnectioneDescriptor&, const uint64_t* fileId,
                                                const std::vector<QorCore::SimpleFileChunk>& chunks)>;

// Reads and writes: the host's descriptors copied (their 12 significant
// bytes), the call, and the callback on this thread after a success.
uint32_t ChunkedSimpleFileCall(const SimpleFileHandle* handle, const void* buffer,
                               const QorCore::SimpleFileChunk* chunks, uint32_t count,
                               QorHostCompletionCallback callback, void* context, uint64_t* status,
                               const ChunkedOperation& operation) {
  if (status == nullptr) return 0;
  // A null chunk list is accepted only together with a count of 0, which gives an empty list
  // below. The buffer has to be given even then.
  if (handle == nullptr || buffer == nullptr || (chunks == nullptr && count != 0)) {
    *status = QorHostStatus::InvalidParameter;
    return 0;
  }
  // The copy lives until the call is over, so a repeat after a reconnect sends the same list as
  // the first attempt.
  std::vector<QorCore::SimpleFileChunk> copied(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    // Four bytes are read at the place of Size, so whatever the host left behind them never gets
    // into the length. The copied chunk is then built afresh from the offset and this length.
    std::memcpy(&length, reinterpret_cast<const uint8_t*>(&chunks[i]) + offsetof(QorCore::SimpleFileChunk, Size),
                sizeof(length));
    copied[i] = QorCore::SimpleFileChunk{chunks[i].Offset, length};
  }
  // A local copy gives the operation an address to pass on that stays valid and unchanged through
  // each attempt.
  const uint64_t fileId = handle->FileId;
  if (!SimpleFileCall(handle, status,
                      [&](const QorConnectioneDescriptor& d) { return operation(d, &fileId, copied); })) {
    return 0;
  }
  // The callback runs only on success and before the return. After a failure the host must go by
  // the return value 0 and the status, since no callback will come.
  if (callback != nullptr) callback(context);
  return 1;
}

}  // namespace

uint32_t CoreClient::qor_initialize() {
  auto& state = CoreClientState::Instance();
  // The environment is reached through a lookup function, so the settings code itself doesn't
  // depend on getenv.
  const CoreClientSettings settings = ReadCoreClientSettings([](const char* name) { return std::getenv(name); });
  // hardware_concurrency may return 0 when the number is unknown; the lower bound turns that into
  // 1, while 16 stays 16.
  return state.Runtime.Initialize(settings, std::max(1u, std::thread::hardware_concurrency()));
}

uint32_t CoreClient::qor_set_log_callback(uint32_t levelMask, QorHostLogCallback callback, void* context) {
  CoreClientState::Instance().Log.Set(levelMask, callback, context);
  return 1;
}

uint64_t CoreClient::qor_connect(uint8_t id, const char* host, uint32_t port, uint32_t connections) {
  if (host == nullptr) return QorHostStatus::InvalidParameter;
  auto& registry = CoreClientState::Instance().Registry;
  // The exclusive hold covers the whole connect, so code that takes a hold on the registry, such
  // as a running delete, never meets a half-made instance. In return such calls wait until the
  // connect has ended.
  const auto hold = registry.Lock().LockExclusive();
  const uint64_t result = ConnectInternal(registry, id, host, port, connections, QorDataStructs::Uuid{});
  // Any error code becomes the one status ConnectFailed, so the host can't tell the causes apart
  // from the return value.
  return result != QorDataStructs::QorNoError ? QorHostStatus::ConnectFailed : QorHostStatus::Success;
}

uint64_t CoreClient::qor_start_builtin_server(uint8_t id, const char* jsonConfiguration) {
  if (jsonConfiguration == nullptr) return QorHostStatus::InvalidParameter;
  // Unlike qor_connect, this takes no hold here and converts the error code, so different causes
  // can reach the host as different statuses.
  return HostStatusFromErrorCode(StartBuiltinServerLocked(CoreClientState::Instance().Registry, id, jsonConfiguration));
}

uint64_t CoreClient::qor_remove_instance(uint8_t id) {
  // The outcome of the removal is not looked at, so the host gets Success for an id that isn't
  // registered as well.
  RemoveInstanceLocked(CoreClientState::Instance().Registry, id);
  return QorHostStatus::Success;
}

uint64_t CoreClient::qor_cleanup_remote_resources(uint8_t id) {
  // Goes through CallOnInstance and not the mapped variant, so the host receives the operation's
  // own error code here, not a converted host status.
  return CallOnInstance(
      id, [](const QorConnectioneDescriptor& descriptor) { return CleanupRemoteResources(descriptor.StorageApi); });
}

uint64_t CoreClient::qor_update_configuration(uint8_t id, const char* jsonConfiguration) {
  // The text is captured by pointer and not copied, which is enough because the operation ends
  // before this function returns.
  return CallOnInstance(id, [jsonConfiguration](const QorConnectioneDescriptor& descriptor) {
    return UpdateConfiguration(descriptor.StorageApi, jsonConfiguration);
  });
}

uint64_t CoreClient::qor_shutdown() {
  auto& state = CoreClientState::Instance();
  // The write hold ends before the join: queued tasks take read holds.
  RemoveAllInstancesLocked(state.Registry);
  // Joins the workers, so after this line no queued record task is still running.
  state.Runtime.Shutdown();
  // Comes last because the read and write pipelines work with these buffers; clearing them before
  // the join could take memory from a running task.
  state.Buffers.Clear();
  return QorHostStatus::Success;
}

uint64_t CoreClient::qor_is_clean_shutdown(uint8_t id, uint8_t* clean) {
  return CallOnInstance(id, [clean](const QorConnectioneDescriptor& descriptor) {
    return IsCleanShutdown(descriptor.StorageApi, clean);
  });
}

// The unnamed arguments are ignored, the instance id among them, so an unknown id gets Success
// too.
uint64_t CoreClient::qor_noop_progress_9(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         QorHostProgressCallback progress, void* context) {
  return ReportDone(progress, context);
}

uint64_t CoreClient::qor_noop_progress_10(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          QorHostProgressCallback progress, void* context) {
  return ReportDone(progress, context);
}

uint64_t CoreClient::qor_write_records(uint8_t id, const void* data, uint64_t* recordIds, uint32_t flags,
                                       uint32_t recordSize, uint32_t count, const QorCryptoContext* crypto,
                                       QorHostCompletionCallback callback, void* context, void*, uint64_t* aggregate,
                                       uint64_t* statuses) {
  auto& state = CoreClientState::Instance();
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  // Bad arguments are only marked here and not answered with an early return, so the refusal goes
  // through PostRecordOperation like any other outcome. A record size of 0 counts as bad.
  call.ArgumentsValid = data != nullptr && recordIds != nullptr && recordSize != 0;
  // Asks for the data processor that the task below is handed and passes on to the pipeline.
  call.NeedsProcessor = true;
  // The batch is captured by value, but it holds the host's own pointers: data, ids, statuses and
  // the crypto context must stay valid until the operation has completed, not just until this
  // function returns.
  WriteBatch batch{id, static_cast<const uint8_t*>(data), recordIds, statuses, flags, recordSize, count, crypto};
  return PostRecordOperation(state, call, [&state, batch](const DescriptorPtr&, const QorDataProcessor* processor) {
    // A pipeline is built for each task, while the registry, buffers and in-flight record it
    // refers to are shared by all of them. It gets the registry and finds the instance by the id
    // in the batch.
    return RecordWritePipeline(state.Registry, state.Log, state.Runtime, state.Buffers, state.InFlight, processor).Write(batch);
  });
}

uint64_t CoreClient::qor_write_raw_records(uint8_t id, const void* data, uint64_t* recordIds,
                                           const QorDataStructs::QorRecordMetadata* metadata, uint32_t count,
                                           QorHostCompletionCallback callback, void* context, void*,
                                           uint64_t* aggregate, uint64_t* statuses) {
  auto& state = CoreClientState::Instance();
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  // Metadata takes the place of the record size, which this call doesn't have, so it is required
  // just like the data and the ids.
  call.ArgumentsValid = data != nullptr && recordIds != nullptr && metadata != nullptr;
  const auto* bytes = static_cast<const uint8_t*>(data);
  return PostRecordOperation(
      state, call,
      [&state, id, bytes, recordIds, metadata, count, statuses](const DescriptorPtr&, const QorDataProcessor*) {
        // No processor is requested or passed: the blocks go out with the metadata the host
        // supplied, and no crypto context is involved.
        return RecordWritePipeline(state.Registry, state.Log, state.Runtime, state.Buffers, state.InFlight, nullptr)
            .WriteRaw(id, bytes, metadata, count, recordIds, statuses);
      });
}

uint64_t CoreClient::qor_read_records(uint8_t id, void* data, const uint64_t* recordIds, uint32_t recordSize,
                                      uint32_t count, const QorCryptoContext* crypto,
                                      QorHostCompletionCallback callback, void* context, void*, uint64_t* aggregate,
                                      uint64_t* statuses) {
  auto& state = CoreClientState::Instance();
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = data != nullptr && recordIds != nullptr;
  call.NeedsProcessor = true;
  // The pipeline receives the registry and the id, so it can find the instance itself and the
  // posting step is told not to. The descriptor offered to the task is ignored here.
  call.LooksUpInstance = false;
  // As with writes, the batch is a copy that contains the host's pointers, so the target buffer,
  // ids, statuses and crypto context must outlive the task.
  ReadBatch batch{id, static_cast<uint8_t*>(data), recordIds, statuses, recordSize, count, crypto};
  return PostRecordOperation(state, call, [&state, batch](const DescriptorPtr&, const QorDataProcessor* processor) {
    return RecordReadPipeline(state.Registry, state.Runtime, state.Buffers, processor).Read(batch);
  });
}

uint64_t CoreClient::qor_read_raw_records(uint8_t id, void* data, const uint64_t* recordIds,
                                          QorDataStructs::QorRecordMetadata* metadata, int32_t* dataLength,
                                          uint32_t recordSize, int32_t count, QorHostCompletionCallback callback,
                                          void* context, void*, uint64_t* aggregate, uint64_t* statuses) {
  // The host's count is signed. Cast directly, -1 would become 4294967295 slots; it is posted as 0
  // instead, and the count check below marks the arguments as bad.
  RecordSlotCall call = MakeCall(id, count < 0 ? 0 : static_cast<uint32_t>(count), callback, context, aggregate,
                                 statuses);
  call.ArgumentsValid = data != nullptr && recordIds != nullptr && metadata != nullptr && dataLength != nullptr &&
                        count >= 0;
  auto* bytes = static_cast<uint8_t*>(data);
  // The capture copies pointers, not arrays. The checks after the server call are part of the
  // operation, so they apply to the results of the attempt that fills the host's arrays.
  return PostFlatCall(call, [=](const QorConnectioneDescriptor& d) {
    const uint64_t code = ReadRawRecords(d.StorageApi, &d.ClientId, static_cast<int32_t>(recordSize), count,
                                         AsIds(recordIds), bytes, metadata, dataLength, statuses);
    // When the call as a whole failed, the per-record results and the length are not evaluated.
    if (code != QorDataStructs::QorNoError) return code;
    // Has to come before the placing step, which goes by the statuses this may change. In that
    // step a negative dataLength counts as 0 returned bytes.
    RefusePendingCacheReadCodes(static_cast<uint32_t>(count), statuses);
    // The host cuts the packed bytes by the sizes of the records that
    // succeeded: those must add up to what the server returned.
    PlaceReadRecords(static_cast<size_t>(count), metadata, static_cast<uint64_t>(std::max(*dataLength, 0)), statuses);
    return code;
  });
}

uint64_t CoreClient::qor_delete_records(uint8_t id, const uint64_t* recordIds, uint32_t count,
                                        QorHostCompletionCallback callback, void* context, void*, uint64_t* aggregate,
                                        uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr;
  return PostRecordOperation(
      CoreClientState::Instance(), call, [=](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t {
        // Deleting is not repeated after a communication error: a delete the
        // server applied before the connection broke would drop a second
        // reference. It still runs on the id's current descriptor, under a
        // read hold, so a handle a reconnect or removal freed is never used.
        auto& registry = CoreClientState::Instance().Registry;
        // Held until DeleteRecords has returned, so anything that needs the exclusive hold, such
        // as qor_connect, waits for the delete to end.
        const auto hold = registry.Lock().LockShared();
        uint64_t status = 0;
        // Uses Find because the hold is already taken above; code that comes without a hold uses
        // FindLocked.
        const auto current = registry.Find(id, status);
        if (current == nullptr) return status;
        return DeleteRecords(current->StorageApi, &current->ClientId, static_cast<int32_t>(count), AsIds(recordIds),
                             statuses);
      });
}

uint64_t CoreClient::qor_read_keys(uint8_t id, const uint64_t* recordIds, QorDataStructs::QorRecordKey* keys,
                                   uint32_t count, QorHostCompletionCallback callback, void* context, void*,
                                   uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr && keys != nullptr;
  return PostFlatCall(call, [=](const QorConnectioneDescriptor& d) {
    const uint64_t code =
        ReadKeys(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), AsIds(recordIds), keys, statuses);
    // Runs whatever the overall code is, so the statuses are adjusted even when the call reports
    // an error.
    RefusePendingCacheReadCodes(count, statuses);
    return code;
  });
}

uint64_t CoreClient::qor_read_metadata(uint8_t id, const uint64_t* recordIds, QorCoreClient::HostRecordMetadata* metadata,
                                       uint32_t count, QorHostCompletionCallback callback, void* context, void*,
                                       uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr && metadata != nullptr;
  return PostRecordOperation(
      CoreClientState::Instance(), call, [=](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t {
        // The server call writes the stored layout, which differs from the host's, so it needs an
        // array of its own. The task owns it, and its size is fixed by count before the first
        // attempt.
        std::vector<QorDataStructs::QorRecordRawMetadata> stored(count);
        const uint64_t code =
            ExecuteWithReconnect(CoreClientState::Instance().Registry, id, [&](const QorConnectioneDescriptor& d) {
              return ReadMetadata(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), AsIds(recordIds),
                                  stored.data(), statuses);
            });
        // The conversion stays outside the reconnect call, so it runs once on the final result.
        // After an overall error the host's metadata is left alone.
        if (code != QorDataStructs::QorNoError) return code;
        RefusePendingCacheReadCodes(count, statuses);
        for (uint32_t i = 0; i < count; ++i) {
          // Entries of failed records are not written. If records 0 and 2 succeed and record 1
          // fails, metadata[1] keeps what the host had in it, so the host must check the status
          // before it uses an entry.
          if (statuses[i] == QorDataStructs::QorNoError) metadata[i] = HostRecordMetadata::FromStored(stored[i]);
        }
        return code;
      });
}

uint64_t CoreClient::qor_match_keys(uint8_t id, uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys,
                                    uint32_t count, QorHostCompletionCallback callback, void* context, void*,
                                    uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr && keys != nullptr;
  return PostFlatCall(call, [=](const QorConnectioneDescriptor& d) {
    const uint64_t code =
        MatchKeys(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), keys, AsIds(recordIds), statuses);
    // The order matters. Once cleared, a key that isn't stored looks like a success, and the host
    // recognises it by its empty id. The next check leaves id 0 alone but refuses an unreadable
    // id, which it would skip if the not-found code were still there.
    ClearNotFoundStatuses(count, statuses);
    RefuseUnreadableMatchIds(count, recordIds, statuses);
    return code;
  });
}

uint64_t CoreClient::qor_increment_refs(uint8_t id, const uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys,
                                        uint32_t count, QorHostCompletionCallback callback, void* context, void*,
                                        uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  // Keys are not checked because they are optional here; a null pointer is passed on to
  // IncrementRefs as it is.
  call.ArgumentsValid = recordIds != nullptr;
  // Posted as a storing call: an added reference is lost with the server if it goes down before a
  // flush, just like a written record.
  return PostFlatCall(
      call,
      [=](const QorConnectioneDescriptor& d) {
        return IncrementRefs(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), AsIds(recordIds), keys, statuses);
      },
      true);
}

uint64_t CoreClient::qor_match_keys_increment_refs(uint8_t id, uint64_t* recordIds,
                                                   const QorDataStructs::QorRecordKey* keys, uint32_t count,
                                                   QorHostCompletionCallback callback, void* context, void*,
                                                   uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr && keys != nullptr;
  // One server request both finds the keys and adds the references. Because of the second part it
  // is posted as storing, while the plain qor_match_keys is not.
  return PostFlatCall(
      call,
      [=](const QorConnectioneDescriptor& d) {
        const uint64_t code = MatchKeysIncrementRefs(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), keys,
                                                     AsIds(recordIds), statuses);
        // Same order as in qor_match_keys, for the same reason: the id check must see the statuses
        // with the not-found codes already cleared.
        ClearNotFoundStatuses(count, statuses);
        RefuseUnreadableMatchIds(count, recordIds, statuses);
        return code;
      },
      true);
}

// This and the other fixed-answer entry points touch no shared state, so they don't depend on an
// instance or on initialization.
uint32_t CoreClient::qor_noop_true_21() { return 1; }

uint32_t CoreClient::qor_noop_true_22() { return 1; }

uint64_t CoreClient::qor_get_statistics(uint8_t id, QorCoreClient::HostStatistics* statistics) {
  if (statistics == nullptr) return QorHostStatus::InvalidParameter;
  return CallOnInstanceMapped(id, [statistics](const QorConnectioneDescriptor& d) {
    // Both structures are local to the attempt, so a repeat starts from zeros. The space
    // information is required by GetStatistics but is not passed to the host.
    QorMisc::StatisticsSnapshot snapshot{};
    QorMisc::SpaceInfo space{};
    const uint64_t code = GetStatistics(d.StorageApi, &snapshot, &space);
    // The host's structure is written only after success; otherwise it keeps its former content.
    if (code == QorDataStructs::QorNoError) statistics->FillFrom(snapshot);
    return code;
  });
}

uint32_t CoreClient::qor_noop_false_24() { return 0; }

uint32_t CoreClient::qor_determine_unbuffered_access_size(const char* path) {
  return ixo_determine_unbuffered_access_size(path);
}

uint32_t CoreClient::qor_noop_false_26() { return 0; }

uint32_t CoreClient::qor_noop_false_27() { return 0; }

uint64_t CoreClient::qor_flush(uint8_t id) {
  auto& state = CoreClientState::Instance();
  auto& registry = state.Registry;
  uint64_t status = 0;
  if (registry.FindLocked(id, status) == nullptr) return status;
  // Lives outside the operation so that, after a repeat, FlushEnded gets the start of the last
  // attempt and not of the one that broke off.
  uint64_t start = 0;
  const uint64_t code = ExecuteWithReconnect(registry, id, [&](const QorConnectioneDescriptor& d) {
    // Each attempt takes its own start: a repeat on a new connection covers
    // only what was stored before it.
    start = registry.Unflushed().FlushStarting(id);
    // Flush demands a place for the session statistics; the host has no parameter for them, so
    // they are dropped.
    QorDataStructs::WriteSessionStats scratch{};
    return Flush(d.StorageApi, &d.ClientId, 0, &scratch);
  });
  // No descriptor (a reconnect failed): no flush ran, so nothing is settled;
  // a loss marked stays for the flush that reaches a server.
  if (code == QorHostStatus::NoSuchInstance) return HostStatusFromErrorCode(code);
  // A true result means that records may have been lost since the last flush. The host then gets a
  // communication error even if the flush itself succeeded, because a plain Success would tell it
  // that everything written before is durable.
  if (registry.Unflushed().FlushEnded(id, start, code == QorDataStructs::QorNoError)) {
    state.Log.Log(1, [id] {
      // to_string promotes the uint8_t to int, so id 65 is logged as 65 and not as a letter.
      return "Flush of instance " + std::to_string(id) +
             " failed: the connection was made again after records were written since the last flush, so they may "
             "have been lost with the server and must be written again";
    });
    return HostStatusFromErrorCode(QorDataStructs::QorRemotingGeneralCommunicationError);
  }
  return HostStatusFromErrorCode(code);
}

uint64_t CoreClient::qor_persist_dedupe_cache() {
  auto& state = CoreClientState::Instance();
  // Read once, so all instances of this pass are judged by the same value even if the host sets
  // another one meanwhile.
  const uint64_t threshold = state.PersistThreshold.load();
  // Works on a snapshot, so adding or removing instances doesn't disturb the loop. Only the id is
  // taken from each descriptor; the call itself finds the current one.
  for (const auto& descriptor : state.Registry.Snapshot()) {
    const uint64_t code =
        ExecuteWithReconnect(state.Registry, descriptor->InstanceId, [threshold](const QorConnectioneDescriptor& d) {
          QorDataStructs::DedupeCacheProperties properties{};
          const uint64_t result = GetDedupeCacheProperties(d.StorageApi, &d.ClientId, &properties);
          if (result != QorDataStructs::QorNoError) return result;
          // The threshold is in ten-thousandths of the buckets, multiplied out to avoid a
          // division. With threshold 50 and 1000000 buckets, 5000 changed ones give 50000000 on
          // both sides and nothing is persisted; 5001 are enough. With no buckets, 0 <= 0 skips
          // the persist too.
          if (properties.ChangedBucketsCount * 10000 <= threshold * properties.BucketsCount) {
            return uint64_t{QorDataStructs::QorNoError};
          }
          return PersistDedupeCache(d.StorageApi);
        });
    // The first failure ends the pass, so instances later in the snapshot are not handled in this
    // call.
    if (code != QorDataStructs::QorNoError) return HostStatusFromErrorCode(code);
  }
  return QorHostStatus::Success;
}

uint32_t CoreClient::qor_get_dedupe_cache_properties() {
  auto& state = CoreClientState::Instance();
  const auto descriptors = state.Registry.Snapshot();
  // Without an instance there is nothing to ask, and the host gets 0, the same value as for a
  // cache with no changes.
  if (descriptors.empty()) return 0;
  QorDataStructs::DedupeCacheProperties properties{};
  // Only the first instance of the snapshot is asked, and the error code is not returned. The
  // structure is zeroed before each attempt, so a call that fills in nothing gives 0.
  ExecuteWithReconnect(state.Registry, descriptors.front()->InstanceId, [&](const QorConnectioneDescriptor& d) {
    properties = QorDataStructs::DedupeCacheProperties{};
    return GetDedupeCacheProperties(d.StorageApi, &d.ClientId, &properties);
  });
  // Keeps the low 32 bits of the count, as the return type has room for no more.
  return static_cast<uint32_t>(properties.ChangedBucketsCount);
}

uint32_t CoreClient::qor_get_persist_threshold() { return CoreClientState::Instance().PersistThreshold.load(); }

// Takes effect with the next qor_persist_dedupe_cache. At 0 a single changed bucket is enough to
// persist, and at 10000 not even a cache with every bucket changed is persisted, because the
// comparison there includes equality.
uint32_t CoreClient::qor_set_persist_threshold(uint32_t threshold) {
  CoreClientState::Instance().PersistThreshold.store(threshold);
  return 1;
}

uint64_t CoreClient::qor_start_resizing_builtin_dedupe_cache(uint8_t id, uint64_t newSize) {
  // The answer covers only the start of the resizing; its course is asked for with
  // qor_get_resize_dedupe_cache_progress.
  return CallOnInstanceMapped(id, [newSize](const QorConnectioneDescriptor& d) {
    return StartResizingBuiltInDedupeCache(d.StorageApi, &d.ClientId, newSize);
  });
}

uint64_t CoreClient::qor_get_resize_dedupe_cache_progress(uint8_t id, QorCoreClient::HostResizeProgress* progress) {
  if (progress == nullptr) return QorHostStatus::InvalidParameter;
  QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse answer{};
  const uint64_t status = CallOnInstanceMapped(id, [&answer](const QorConnectioneDescriptor& d) {
    // A repeat must not mix its answer with what a broken attempt left behind.
    answer = {};
    return GetResizeDedupeCacheProgress(d.StorageApi, &d.ClientId, &answer);
  });
  // Done even when the call failed, so the host's structure always gets defined content, built
  // from zeros if no answer came. There are two results: the returned status is that of the
  // request, while the converted ErrorCode inside the answer is that of the resizing.
  progress->FillFrom(answer, HostStatusFromErrorCode(static_cast<uint64_t>(answer.ErrorCode)));
  return status;
}

uint32_t CoreClient::qor_noop_false_35() { return 0; }

uint32_t CoreClient::qor_noop_false_36() { return 0; }

uint32_t CoreClient::qor_noop_false_37() { return 0; }

uint64_t CoreClient::qor_noop_progress_38(uint64_t, uint64_t, uint64_t, QorHostProgressCallback progress,
                                          void* context) {
  return ReportDone(progress, context);
}

QorCryptoContext* CoreClient::qor_create_crypto_context(const void* key, uint32_t keySize, uint32_t options) {
  QorCryptoContext* context = nullptr;
  if (CreateCryptoContext(key, &context, keySize, options) != 0) {
    // A failed creation may still have set the pointer; that context is released here because the
    // host only gets null and could not free it.
    if (context != nullptr) DestroyCryptoContext(context);
    return nullptr;
  }
  // Now owned by the host, which gives it back through qor_destroy_crypto_context. It must not do
  // so while a posted read or write still uses it.
  return context;
}

void CoreClient::qor_destroy_crypto_context(QorCryptoContext* context) {
  if (context != nullptr) DestroyCryptoContext(context);
}

int32_t CoreClient::qor_aes256_rekey(QorCryptoContext** context, const uint8_t* key) {
  // Takes the address of the host's pointer, so the platform call is able to replace the context
  // and not just its content.
  return ixo_aes256_rekey(context, key);
}

int32_t CoreClient::qor_generate_md5_key(const char* text, uint8_t* md5) { return ixo_generate_md5_key(text, md5); }

// Starts the check on the server and then blocks the calling thread until the server reports the
// end or a call fails. The six unnamed numbers are ignored, so the host can't narrow the check
// with them.
uint64_t CoreClient::qor_check_integrity(uint8_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         QorHostProgressCallback progress, void* context) {
  auto& registry = CoreClientState::Instance().Registry;
  uint64_t status = 0;
  if (registry.FindLocked(id, status) == nullptr) return status;
  status = HostStatusFromErrorCode(ExecuteWithReconnect(
      registry, id, [](const QorConnectioneDescriptor& d) { return StartIntegrityCheck(d.StorageApi); }));
  if (status != QorHostStatus::Success) return status;
  // There is no time limit and no way to cancel from the host's side. A failed poll returns its
  // status at once and sends nothing to the server to end the check.
  for (;;) {
    uint64_t total = 0;
    uint64_t done = 0;
    uint8_t finished = 0;
    int32_t flags = 0;
    status = HostStatusFromErrorCode(ExecuteWithReconnect(registry, id, [&](const QorConnectioneDescriptor& d) {
      // Reset for each attempt, so values of a broken one don't count, above all a finished flag
      // that would end the loop.
      total = done = 0;
      finished = 0;
      flags = 0;
      return GetIntegrityCheckProgress(d.StorageApi, &d.ClientId, &total, &done, &finished, &flags);
    }));
    if (status != QorHostStatus::Success) return status;
    if (finished != 0) {
      // Bit 1 of the flags gives IntegrityDamage and bit 2 adds RecordNotFound by OR. Flags 3
      // therefore return both combined, and flags 2 return RecordNotFound alone because Success is
      // 0.
      uint64_t result = (flags & 1) != 0 ? QorHostStatus::IntegrityDamage : QorHostStatus::Success;
      if ((flags & 2) != 0) result |= QorHostStatus::RecordNotFound;
      // Reported for damaged results as well: 100 says that the check has ended, not that it found
      // nothing.
      if (progress != nullptr) progress(context, 100.0);
      return result;
    }
    if (progress != nullptr) {
      // As long as the total is 0 the progress is 0.0, which avoids a division by zero. 25 done of
      // 200 gives 12.5.
      progress(context, total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0);
    }
    // The wait comes after the poll, so a check that is already finished at the first poll returns
    // without delay.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

uint64_t CoreClient::qor_noop_progress_44(uint64_t, QorHostProgressCallback progress, void* context) {
  return ReportDone(progress, context);
}

void* CoreClient::qor_zero_info_45(void* record) {
  // The record must have at least 20 writable bytes. The pointer comes back unchanged, so null in
  // gives null out.
  if (record != nullptr) std::memset(record, 0, 20);
  return record;
}

uint32_t CoreClient::qor_noop_false_46() { return 0; }

int32_t CoreClient::qor_compute_records_metadata(const IxoRecord* records, void* keys, uint32_t count) {
  // Like the two calls below, this works without an instance and returns the platform library's
  // result unconverted, so it is not a host status.
  return ixo_compute_records_metada(records, keys, count);
}

int32_t CoreClient::qor_read_records_data(const char* path, const uint64_t* recordIndexes, uint32_t count,
                                          void* buffer, uint64_t* statuses, uint32_t recordSize) {
  return ixo_read_records_data(path, recordIndexes, count, buffer, statuses, recordSize);
}

int32_t CoreClient::qor_determine_fs_sizes(const char* path, uint32_t recordSize, uint64_t* totalBytes,
                                           uint64_t* usedBytes, uint64_t* freeBytes, uint64_t* blockSize,
                                           uint64_t* recordCount, uint64_t* flags) {
  return ixo_determine_fs_sizes(path, recordSize, totalBytes, usedBytes, freeBytes, blockSize, recordCount, flags);
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_create_simple_file(uint8_t id, uint64_t initialSize,
                                                                    uint64_t* status) {
  // The new file's id is written into OpenSimpleFileOn's local variable, from where it reaches the
  // handle.
  return OpenSimpleFileOn(id, status, [initialSize](const QorConnectioneDescriptor& d, uint64_t& fileId) {
    return CreateSimpleFile(d.StorageApi, &d.ClientId, initialSize, &fileId);
  });
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_create_simple_file_with_backing_local_file(uint8_t id,
                                                                                            uint64_t initialSize,
                                                                                            uint64_t* status) {
  return OpenSimpleFileOn(id, status, [initialSize](const QorConnectioneDescriptor& d, uint64_t& fileId) {
    return CreateSimpleFileWithBackingLocalFile(d.StorageApi, &d.ClientId, initialSize, &fileId);
  });
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_open_simple_file(uint8_t id, uint64_t fileId, uint64_t* status) {
  return OpenSimpleFileOn(id, status, [fileId](const QorConnectioneDescriptor& d, uint64_t& opened) {
    // Set inside the operation, so a repeat asks for the requested id again even if the earlier
    // attempt changed the variable through the pointer.
    opened = fileId;
    return OpenSimpleFile(d.StorageApi, &d.ClientId, &opened);
  });
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_open_simple_file_with_backing_local_file(uint8_t id, uint64_t fileId,
                                                                                          uint64_t* status) {
  return OpenSimpleFileOn(id, status, [fileId](const QorConnectioneDescriptor& d, uint64_t& opened) {
    // Same as in qor_open_simple_file: each attempt starts from the id the host asked for, and the
    // handle keeps what is there after the call.
    opened = fileId;
    return OpenSimpleFileWithBackingLocalFile(d.StorageApi, &d.ClientId, &opened);
  });
}

uint32_t CoreClient::qor_close_simple_file(QorCoreClient::SimpleFileHandle* handle, uint64_t* status) {
  // If the server call fails, the handle is not freed: it stays with the host, which can try the
  // close again.
  if (!SimpleFileCall(handle, status, [handle](const QorConnectioneDescriptor& d) {
        const uint64_t fileId = handle->FileId;
        return CloseSimpleFile(d.StorageApi, &d.ClientId, &fileId);
      })) {
    return 0;
  }
  // The host's pointer is invalid from here on and must not be used or closed a second time.
  delete handle;
  return 1;
}

uint64_t CoreClient::qor_get_simple_file_size(const QorCoreClient::SimpleFileHandle* handle, uint64_t* status) {
  uint64_t size = 0;
  // A return value of 0 can mean an empty file or a failure; only the status tells them apart.
  if (!SimpleFileCall(handle, status, [handle, &size](const QorConnectioneDescriptor& d) {
        const uint64_t fileId = handle->FileId;
        size = 0;
        return GetSimpleFileSize(d.StorageApi, &d.ClientId, &fileId, &size);
      })) {
    return 0;
  }
  return size;
}

uint32_t CoreClient::qor_delete_simple_file(uint8_t id, uint64_t fileId, uint64_t* status) {
  // Takes the instance and file id directly, so the file needn't be open here. Handles the host
  // may still have for it are neither looked for nor freed.
  if (status == nullptr) return 0;
  *status = CallOnInstanceMapped(
      id, [fileId](const QorConnectioneDescriptor& d) { return DeleteSimpleFile(d.StorageApi, &d.ClientId, &fileId); });
  return *status == QorHostStatus::Success ? 1 : 0;
}

uint32_t CoreClient::qor_read_simple_file_chunked(const QorCoreClient::SimpleFileHandle* handle, void* buffer,
                                                  const QorCore::SimpleFileChunk* chunks, uint32_t count,
                                                  QorHostCompletionCallback callback, void* context, void*,
                                                  uint64_t* status) {
  // Capturing by reference is enough because the whole read, with its repeats and the callback,
  // takes place before this function returns.
  return ChunkedSimpleFileCall(handle, buffer, chunks, count, callback, context, status,
                               [&](const QorConnectioneDescriptor& d, const uint64_t* fileId,
                                   const std::vector<QorCore::SimpleFileChunk>& copied) {
                                 return ReadSimpleFileChunked(d.StorageApi, &d.ClientId, fileId, copied.data(),
                                                              copied.size(), static_cast<uint8_t*>(buffer));
                               });
}

uint32_t CoreClient::qor_read_simple_file(const QorCoreClient::SimpleFileHandle* handle, void* buffer,
                                          uint64_t offset, uint32_t length, QorHostCompletionCallback callback,
                                          void* context, void* ignored, uint64_t* status) {
  // One range becomes a list of one: offset 4096 and length 512 give the chunk {4096, 512} with
  // count 1. The local may go away on return because the call is synchronous.
  const QorCore::SimpleFileChunk chunk{offset, length};
  return qor_read_simple_file_chunked(handle, buffer, &chunk, 1, callback, context, ignored, status);
}

uint32_t CoreClient::qor_write_simple_file_chunked(const QorCoreClient::SimpleFileHandle* handle, const void* buffer,
                                                   const QorCore::SimpleFileChunk* chunks, uint32_t count,
                                                   QorHostCompletionCallback callback, void* context, void*,
                                                   uint64_t* status) {
  // A repeat after a reconnect sends the same bytes to the same offsets. These writes don't use
  // the storing variant; a file's data is flushed with qor_flush_simple_file.
  return ChunkedSimpleFileCall(handle, buffer, chunks, count, callback, context, status,
                               [&](const QorConnectioneDescriptor& d, const uint64_t* fileId,
                                   const std::vector<QorCore::SimpleFileChunk>& copied) {
                                 return WriteSimpleFileChunked(d.StorageApi, &d.ClientId, fileId, copied.data(),
                                                               copied.size(), static_cast<const uint8_t*>(buffer));
                               });
}

uint32_t CoreClient::qor_write_simple_file(const QorCoreClient::SimpleFileHandle* handle, const void* buffer,
                                           uint64_t offset, uint32_t length, QorHostCompletionCallback callback,
                                           void* context, void* ignored, uint64_t* status) {
  // Wrapped the same way as in qor_read_simple_file, so the argument checks and the callback rule
  // of the chunked write apply here too.
  const QorCore::SimpleFileChunk chunk{offset, length};
  return qor_write_simple_file_chunked(handle, buffer, &chunk, 1, callback, context, ignored, status);
}

uint32_t CoreClient::qor_flush_simple_file(const QorCoreClient::SimpleFileHandle* handle, uint64_t* status) {
  // Flushes this one file and leaves the handle open and usable, whatever the result is.
  return SimpleFileCall(handle, status, [handle](const QorConnectioneDescriptor& d) {
    const uint64_t fileId = handle->FileId;
    return FlushSimpleFile(d.StorageApi, &d.ClientId, &fileId);
  }) ? 1 : 0;
}
}  // namespace QorCoreClient
