#include "clients/core/CoreClient.h"

#include "clients/core/CoreClientState.h"
#include "clients/core/EnvironmentSettings.h"
#include "clients/core/HostStatusConversion.h"
#include "clients/core/InstanceConnections.h"
#include "clients/core/ReconnectingCall.h"
#include "include/qor/ApiClientExports.h"
#include "include/qor/HostStatus.h"
#include "include/qor/QorErrorCodes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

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

uint64_t CoreClient::qor_write_records(uint8_t, const void*, uint64_t*, uint32_t, uint32_t, uint32_t,
                                       const QorCryptoContext*, QorHostCompletionCallback, void*, void*, uint64_t*,
                                       uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_write_raw_records(uint8_t, const void*, uint64_t*, const QorDataStructs::QorRecordMetadata*,
                                           uint32_t, QorHostCompletionCallback, void*, void*, uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_read_records(uint8_t, void*, const uint64_t*, uint32_t, uint32_t, const QorCryptoContext*,
                                      QorHostCompletionCallback, void*, void*, uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_read_raw_records(uint8_t, void*, const uint64_t*, QorDataStructs::QorRecordMetadata*, int32_t*,
                                          uint32_t, int32_t, QorHostCompletionCallback, void*, void*, uint64_t*,
                                          uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_delete_records(uint8_t, const uint64_t*, uint32_t, QorHostCompletionCallback, void*, void*,
                                        uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_read_keys(uint8_t, const uint64_t*, QorDataStructs::QorRecordKey*, uint32_t,
                                   QorHostCompletionCallback, void*, void*, uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_read_metadata(uint8_t, const uint64_t*, QorCoreClient::HostRecordMetadata*, uint32_t,
                                       QorHostCompletionCallback, void*, void*, uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_match_keys(uint8_t, uint64_t*, const QorDataStructs::QorRecordKey*, uint32_t,
                                    QorHostCompletionCallback, void*, void*, uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_increment_refs(uint8_t, const uint64_t*, const QorDataStructs::QorRecordKey*, uint32_t,
                                        QorHostCompletionCallback, void*, void*, uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
}

uint64_t CoreClient::qor_match_keys_increment_refs(uint8_t, uint64_t*, const QorDataStructs::QorRecordKey*, uint32_t,
                                                   QorHostCompletionCallback, void*, void*, uint64_t*, uint64_t*) {
  return QorHostStatus::InvalidOperation;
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
