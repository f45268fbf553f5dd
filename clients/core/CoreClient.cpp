#include "clients/core/CoreClient.h"

#include "clients/core/CoreClientState.h"
#include "clients/core/EnvironmentSettings.h"
#include "clients/core/HostStatusConversion.h"
#include "clients/core/InstanceConnections.h"
#include "clients/core/ReconnectingCall.h"
#include "clients/core/RecordOperationFrame.h"
#include "clients/core/RecordReadPipeline.h"
#include "clients/core/RecordWritePipeline.h"
#include "include/qor/CoreClientHostRecords.h"
#include "include/qor/ApiClientExports.h"
#include "include/qor/HostStatus.h"
#include "include/qor/QorErrorCodes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace QorCoreClient {

namespace {

// An operation on a named instance: 0x800000 for an unknown id, else the
// operation's error code after the reconnect rules.
uint64_t CallOnInstance(uint8_t id, const InstanceOperation& operation) {
  auto& registry = CoreClientState::Instance().Registry;
  uint64_t status = 0;
  if (registry.FindLocked(id, status) == nullptr) return status;
  return ExecuteWithReconnect(registry, id, operation);
}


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
// with the reconnect rules.
uint64_t PostFlatCall(const RecordSlotCall& call, InstanceOperation operation) {
  auto& state = CoreClientState::Instance();
  const uint8_t id = call.InstanceId;
  return PostRecordOperation(state, call,
                             [&state, id, operation = std::move(operation)](const DescriptorPtr&, const QorDataProcessor*) {
                               return ExecuteWithReconnect(state.Registry, id, operation);
                             });
}

const QorDataStructs::QorRecordId* AsIds(const uint64_t* ids) {
  return reinterpret_cast<const QorDataStructs::QorRecordId*>(ids);
}

QorDataStructs::QorRecordId* AsIds(uint64_t* ids) { return reinterpret_cast<QorDataStructs::QorRecordId*>(ids); }

}  // namespace

uint32_t CoreClient::qor_initialize() {
  auto& state = CoreClientState::Instance();
  const CoreClientSettings settings = ReadCoreClientSettings([](const char* name) { return std::getenv(name); });
  return state.Runtime.Initialize(settings, std::max(1u, std::thread::hardware_concurrency()));
}

uint32_t CoreClient::qor_set_log_callback(uint32_t levelMask, QorHostLogCallback callback, void* context) {
  CoreClientState::Instance().Log.Set(levelMask, callback, context);
  return 1;
}

uint64_t CoreClient::qor_connect(uint8_t id, const char* host, uint32_t port, uint32_t connections) {
  if (host == nullptr) return QorHostStatus::InvalidParameter;
  auto& registry = CoreClientState::Instance().Registry;
  const auto hold = registry.Lock().LockExclusive();
  const uint64_t result = ConnectInternal(registry, id, host, port, connections, QorDataStructs::Uuid{});
  return result != QorDataStructs::QorNoError ? QorHostStatus::ConnectFailed : QorHostStatus::Success;
}

uint64_t CoreClient::qor_start_builtin_server(uint8_t id, const char* jsonConfiguration) {
  if (jsonConfiguration == nullptr) return QorHostStatus::InvalidParameter;
  return HostStatusFromErrorCode(StartBuiltinServerLocked(CoreClientState::Instance().Registry, id, jsonConfiguration));
}

uint64_t CoreClient::qor_remove_instance(uint8_t id) {
  RemoveInstanceLocked(CoreClientState::Instance().Registry, id);
  return QorHostStatus::Success;
}

uint64_t CoreClient::qor_cleanup_remote_resources(uint8_t id) {
  return CallOnInstance(
      id, [](const QorConnectioneDescriptor& descriptor) { return CleanupRemoteResources(descriptor.StorageApi); });
}

uint64_t CoreClient::qor_update_configuration(uint8_t id, const char* jsonConfiguration) {
  return CallOnInstance(id, [jsonConfiguration](const QorConnectioneDescriptor& descriptor) {
    return UpdateConfiguration(descriptor.StorageApi, jsonConfiguration);
  });
}

uint64_t CoreClient::qor_shutdown() {
  auto& state = CoreClientState::Instance();
  // The write hold ends before the join: queued tasks take read holds.
  RemoveAllInstancesLocked(state.Registry);
  state.Runtime.Shutdown();
  return QorHostStatus::Success;
}

uint64_t CoreClient::qor_is_clean_shutdown(uint8_t id, uint8_t* clean) {
  return CallOnInstance(id, [clean](const QorConnectioneDescriptor& descriptor) {
    return IsCleanShutdown(descriptor.StorageApi, clean);
  });
}

uint64_t CoreClient::qor_noop_progress_9(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, QorHostProgressCallback,
                                         void*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_noop_progress_10(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, QorHostProgressCallback,
                                          void*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_write_records(uint8_t id, const void* data, uint64_t* recordIds, uint32_t flags,
                                       uint32_t recordSize, uint32_t count, const QorCryptoContext* crypto,
                                       QorHostCompletionCallback callback, void* context, void*, uint64_t* aggregate,
                                       uint64_t* statuses) {
  auto& state = CoreClientState::Instance();
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = data != nullptr && recordIds != nullptr && recordSize != 0;
  call.NeedsProcessor = true;
  WriteBatch batch{id, static_cast<const uint8_t*>(data), recordIds, statuses, flags, recordSize, count, crypto};
  return PostRecordOperation(state, call, [&state, batch](const DescriptorPtr&, const QorDataProcessor* processor) {
    return RecordWritePipeline(state.Registry, state.Log, processor, state.Runtime.Settings()).Write(batch);
  });
}

uint64_t CoreClient::qor_write_raw_records(uint8_t id, const void* data, uint64_t* recordIds,
                                           const QorDataStructs::QorRecordMetadata* metadata, uint32_t count,
                                           QorHostCompletionCallback callback, void* context, void*,
                                           uint64_t* aggregate, uint64_t* statuses) {
  auto& state = CoreClientState::Instance();
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = data != nullptr && recordIds != nullptr && metadata != nullptr;
  const auto* bytes = static_cast<const uint8_t*>(data);
  return PostRecordOperation(
      state, call, [&state, id, bytes, recordIds, metadata, count, statuses](const DescriptorPtr&, const QorDataProcessor*) {
        return RecordWritePipeline(state.Registry, state.Log, nullptr, state.Runtime.Settings())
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
  call.LooksUpInstance = false;
  ReadBatch batch{id, static_cast<uint8_t*>(data), recordIds, statuses, recordSize, count, crypto};
  return PostRecordOperation(state, call, [&state, batch](const DescriptorPtr&, const QorDataProcessor* processor) {
    return RecordReadPipeline(state.Registry, processor).Read(batch);
  });
}

uint64_t CoreClient::qor_read_raw_records(uint8_t id, void* data, const uint64_t* recordIds,
                                          QorDataStructs::QorRecordMetadata* metadata, int32_t* dataLength,
                                          uint32_t recordSize, int32_t count, QorHostCompletionCallback callback,
                                          void* context, void*, uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count < 0 ? 0 : static_cast<uint32_t>(count), callback, context, aggregate,
                                 statuses);
  call.ArgumentsValid = data != nullptr && recordIds != nullptr && metadata != nullptr && dataLength != nullptr &&
                        count >= 0;
  auto* bytes = static_cast<uint8_t*>(data);
  return PostFlatCall(call, [=](const QorConnectioneDescriptor& d) {
    return ReadRawRecords(d.StorageApi, &d.ClientId, static_cast<int32_t>(recordSize), count, AsIds(recordIds), bytes,
                          metadata, dataLength, statuses);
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
        const auto hold = registry.Lock().LockShared();
        uint64_t status = 0;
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
    return ReadKeys(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), AsIds(recordIds), keys, statuses);
  });
}

uint64_t CoreClient::qor_read_metadata(uint8_t id, const uint64_t* recordIds, QorCoreClient::HostRecordMetadata* metadata,
                                       uint32_t count, QorHostCompletionCallback callback, void* context, void*,
                                       uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr && metadata != nullptr;
  return PostRecordOperation(
      CoreClientState::Instance(), call, [=](const DescriptorPtr&, const QorDataProcessor*) -> uint64_t {
        std::vector<QorDataStructs::QorRecordRawMetadata> stored(count);
        const uint64_t code =
            ExecuteWithReconnect(CoreClientState::Instance().Registry, id, [&](const QorConnectioneDescriptor& d) {
              return ReadMetadata(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), AsIds(recordIds),
                                  stored.data(), statuses);
            });
        if (code != QorDataStructs::QorNoError) return code;
        for (uint32_t i = 0; i < count; ++i) {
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
    ClearNotFoundStatuses(count, statuses);
    return code;
  });
}

uint64_t CoreClient::qor_increment_refs(uint8_t id, const uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys,
                                        uint32_t count, QorHostCompletionCallback callback, void* context, void*,
                                        uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr;
  return PostFlatCall(call, [=](const QorConnectioneDescriptor& d) {
    return IncrementRefs(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), AsIds(recordIds), keys, statuses);
  });
}

uint64_t CoreClient::qor_match_keys_increment_refs(uint8_t id, uint64_t* recordIds,
                                                   const QorDataStructs::QorRecordKey* keys, uint32_t count,
                                                   QorHostCompletionCallback callback, void* context, void*,
                                                   uint64_t* aggregate, uint64_t* statuses) {
  RecordSlotCall call = MakeCall(id, count, callback, context, aggregate, statuses);
  call.ArgumentsValid = recordIds != nullptr && keys != nullptr;
  return PostFlatCall(call, [=](const QorConnectioneDescriptor& d) {
    const uint64_t code =
        MatchKeysIncrementRefs(d.StorageApi, &d.ClientId, static_cast<int32_t>(count), keys, AsIds(recordIds), statuses);
    ClearNotFoundStatuses(count, statuses);
    return code;
  });
}

uint32_t CoreClient::qor_noop_true_21() { return 0; }

uint32_t CoreClient::qor_noop_true_22() { return 0; }

uint64_t CoreClient::qor_get_statistics(uint8_t, QorCoreClient::HostStatistics*) {
  return QorHostStatus::InvalidOperation;
}

uint32_t CoreClient::qor_noop_false_24() { return 0; }

uint32_t CoreClient::qor_determine_unbuffered_access_size(const char*) { return 0; }

uint32_t CoreClient::qor_noop_false_26() { return 0; }

uint32_t CoreClient::qor_noop_false_27() { return 0; }

uint64_t CoreClient::qor_flush(uint8_t) { return QorHostStatus::InvalidOperation; }

uint64_t CoreClient::qor_persist_dedupe_cache() { return QorHostStatus::InvalidOperation; }

uint32_t CoreClient::qor_get_dedupe_cache_properties() { return 0; }

uint32_t CoreClient::qor_get_persist_threshold() { return 0; }

uint32_t CoreClient::qor_set_persist_threshold(uint32_t) { return 0; }

uint64_t CoreClient::qor_start_resizing_builtin_dedupe_cache(uint8_t, uint64_t) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_get_resize_dedupe_cache_progress(uint8_t, QorCoreClient::HostResizeProgress*) {
  return QorHostStatus::InvalidOperation;
}

uint32_t CoreClient::qor_noop_false_35() { return 0; }

uint32_t CoreClient::qor_noop_false_36() { return 0; }

uint32_t CoreClient::qor_noop_false_37() { return 0; }

uint64_t CoreClient::qor_noop_progress_38(uint64_t, uint64_t, uint64_t, QorHostProgressCallback, void*) {
  return QorHostStatus::InvalidOperation;
}

QorCryptoContext* CoreClient::qor_create_crypto_context(const void*, uint32_t, uint32_t) { return nullptr; }

void CoreClient::qor_destroy_crypto_context(QorCryptoContext*) {}

int32_t CoreClient::qor_aes256_rekey(QorCryptoContext**, const uint8_t*) { return ENOSYS; }

int32_t CoreClient::qor_generate_md5_key(const char*, uint8_t*) { return ENOSYS; }

uint64_t CoreClient::qor_check_integrity(uint8_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         QorHostProgressCallback, void*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_noop_progress_44(uint64_t, QorHostProgressCallback, void*) {
  return QorHostStatus::InvalidOperation;
}

void* CoreClient::qor_zero_info_45(void*) { return nullptr; }

uint32_t CoreClient::qor_noop_false_46() { return 0; }

int32_t CoreClient::qor_compute_records_metadata(const IxoRecord*, void*, uint32_t) { return ENOSYS; }

int32_t CoreClient::qor_read_records_data(const char*, const uint64_t*, uint32_t, void*, uint64_t*, uint32_t) {
  return ENOSYS;
}

int32_t CoreClient::qor_determine_fs_sizes(const char*, uint32_t, uint64_t*, uint64_t*, uint64_t*, uint64_t*, uint64_t*,
                                           uint64_t*) {
  return ENOSYS;
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_create_simple_file(uint8_t, uint64_t, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return nullptr;
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_create_simple_file_with_backing_local_file(uint8_t, uint64_t,
                                                                                            uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return nullptr;
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_open_simple_file(uint8_t, uint64_t, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return nullptr;
}

QorCoreClient::SimpleFileHandle* CoreClient::qor_open_simple_file_with_backing_local_file(uint8_t, uint64_t,
                                                                                          uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return nullptr;
}

uint32_t CoreClient::qor_close_simple_file(QorCoreClient::SimpleFileHandle*, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}

uint64_t CoreClient::qor_get_simple_file_size(const QorCoreClient::SimpleFileHandle*, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}

uint32_t CoreClient::qor_delete_simple_file(uint8_t, uint64_t, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}

uint32_t CoreClient::qor_read_simple_file_chunked(const QorCoreClient::SimpleFileHandle*, void*,
                                                  const QorCore::SimpleFileChunk*, uint32_t, QorHostCompletionCallback,
                                                  void*, void*, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}

uint32_t CoreClient::qor_read_simple_file(const QorCoreClient::SimpleFileHandle*, void*, uint64_t, uint32_t,
                                          QorHostCompletionCallback, void*, void*, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}

uint32_t CoreClient::qor_write_simple_file_chunked(const QorCoreClient::SimpleFileHandle*, const void*,
                                                   const QorCore::SimpleFileChunk*, uint32_t, QorHostCompletionCallback,
                                                   void*, void*, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}

uint32_t CoreClient::qor_write_simple_file(const QorCoreClient::SimpleFileHandle*, const void*, uint64_t, uint32_t,
                                           QorHostCompletionCallback, void*, void*, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}

uint32_t CoreClient::qor_flush_simple_file(const QorCoreClient::SimpleFileHandle*, uint64_t* status) {
  if (status != nullptr) *status = QorHostStatus::InvalidOperation;
  return 0;
}
}  // namespace QorCoreClient
