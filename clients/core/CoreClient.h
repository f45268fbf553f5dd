/*
 * Declares the object through which a host reaches the core client, one override for each slot of
 * the interface. Calls that name an instance pass a one-byte id, which is looked up in the
 * process-wide registry, so a call made through one object affects what the others see. Record
 * calls take arrays with one entry per record plus a completion callback, while simple-file calls
 * work on a handle obtained from a create or open call. Crypto contexts are likewise created
 * first, passed to the record calls and destroyed last.
 */
#pragma once
// The core client object: the table of ICoreClient's 62 slots over the
// process's shared state (CoreClientState). It holds no data, so any number
// of objects may exist and each sees the same instances. Contracts of the
// slots: include/qor/ICoreClient.h.
//
// The record slots (11 to 20) run on RecordWritePipeline,
// RecordReadPipeline and the asynchronous frame (RecordOperationFrame); the
// service and simple-file slots are synchronous and call the flat API on the
// id's current descriptor through ExecuteWithReconnect.

#include "qor/ICoreClient.h"

namespace QorCoreClient {

// Each slot's position comes from ICoreClient, so reordering the lines here changes nothing for a
// host, while override turns a signature that drifts from the interface into a compile error.
// Because the class is final, DestroyCoreClient can delete through this exact type.
class CoreClient final : public ICoreClient {
 public:
  uint32_t qor_initialize() override;
  uint32_t qor_set_log_callback(uint32_t levelMask, QorHostLogCallback callback, void* context) override;
  // The registry holds one descriptor per id, so a connection and a built-in server cannot both be
  // registered under the same id.
  uint64_t qor_connect(uint8_t id, const char* host, uint32_t port, uint32_t connections) override;
  uint64_t qor_start_builtin_server(uint8_t id, const char* jsonConfiguration) override;
  // Descriptors are shared pointers, so an operation that already holds a copy keeps its
  // descriptor alive after the registry entry is gone.
  uint64_t qor_remove_instance(uint8_t id) override;
  uint64_t qor_cleanup_remote_resources(uint8_t id) override;
  uint64_t qor_update_configuration(uint8_t id, const char* jsonConfiguration) override;
  // Takes no id: it acts on the state of the whole process, so other CoreClient objects are
  // affected as well.
  uint64_t qor_shutdown() override;
  uint64_t qor_is_clean_shutdown(uint8_t id, uint8_t* clean) override;
  // The number in such a name is the slot's zero-based position, with qor_initialize as 0; it has
  // to stay in step with the interface.
  uint64_t qor_noop_progress_9(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, QorHostProgressCallback progress,
                               void* context) override;
  uint64_t qor_noop_progress_10(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, QorHostProgressCallback progress,
                                void* context) override;
  // recordIds is writable here, whereas reads and deletes take it as const input. Sizes built from
  // recordSize and count need 64-bit arithmetic: 1 MiB records times 4096 is 2^32, which no longer
  // fits in uint32_t.
  uint64_t qor_write_records(uint8_t id, const void* data, uint64_t* recordIds, uint32_t flags, uint32_t recordSize,
                             uint32_t count, const QorCryptoContext* crypto, QorHostCompletionCallback callback,
                             void* context, void* ignored, uint64_t* aggregate, uint64_t* statuses) override;
  // With no recordSize and no crypto context in the signature, metadata is the only per-record
  // description the call receives.
  uint64_t qor_write_raw_records(uint8_t id, const void* data, uint64_t* recordIds,
                                 const QorDataStructs::QorRecordMetadata* metadata, uint32_t count,
                                 QorHostCompletionCallback callback, void* context, void* ignored, uint64_t* aggregate,
                                 uint64_t* statuses) override;
  uint64_t qor_read_records(uint8_t id, void* data, const uint64_t* recordIds, uint32_t recordSize, uint32_t count,
                            const QorCryptoContext* crypto, QorHostCompletionCallback callback, void* context,
                            void* ignored, uint64_t* aggregate, uint64_t* statuses) override;
  // count is signed here, unlike in the neighbouring record calls, so an unsigned count above
  // 2147483647 arrives as a negative number.
  uint64_t qor_read_raw_records(uint8_t id, void* data, const uint64_t* recordIds,
                                QorDataStructs::QorRecordMetadata* metadata, int32_t* dataLength, uint32_t recordSize,
                                int32_t count, QorHostCompletionCallback callback, void* context, void* ignored,
                                uint64_t* aggregate, uint64_t* statuses) override;
  uint64_t qor_delete_records(uint8_t id, const uint64_t* recordIds, uint32_t count, QorHostCompletionCallback callback,
                              void* context, void* ignored, uint64_t* aggregate, uint64_t* statuses) override;
  uint64_t qor_read_keys(uint8_t id, const uint64_t* recordIds, QorDataStructs::QorRecordKey* keys, uint32_t count,
                         QorHostCompletionCallback callback, void* context, void* ignored, uint64_t* aggregate,
                         uint64_t* statuses) override;
  // Results use the host's own layout, which HostRecordMetadata::FromStored builds from a stored
  // record, and not the raw stored layout.
  uint64_t qor_read_metadata(uint8_t id, const uint64_t* recordIds, QorCoreClient::HostRecordMetadata* metadata,
                             uint32_t count, QorHostCompletionCallback callback, void* context, void* ignored,
                             uint64_t* aggregate, uint64_t* statuses) override;
  // The mirror image of qor_read_keys: keys are the const input and recordIds is the writable
  // array.
  uint64_t qor_match_keys(uint8_t id, uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys, uint32_t count,
                          QorHostCompletionCallback callback, void* context, void* ignored, uint64_t* aggregate,
                          uint64_t* statuses) override;
  // Both arrays are const input, so the caller must already know the record ids;
  // qor_match_keys_increment_refs serves callers that hold only keys.
  uint64_t qor_increment_refs(uint8_t id, const uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys,
                              uint32_t count, QorHostCompletionCallback callback, void* context, void* ignored,
                              uint64_t* aggregate, uint64_t* statuses) override;
  uint64_t qor_match_keys_increment_refs(uint8_t id, uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys,
                                         uint32_t count, QorHostCompletionCallback callback, void* context,
                                         void* ignored, uint64_t* aggregate, uint64_t* statuses) override;
  uint32_t qor_noop_true_21() override;
  uint32_t qor_noop_true_22() override;
  // HostStatistics::FillFrom defines how the host's figures are derived from a statistics
  // snapshot.
  uint64_t qor_get_statistics(uint8_t id, QorCoreClient::HostStatistics* statistics) override;
  uint32_t qor_noop_false_24() override;
  uint32_t qor_determine_unbuffered_access_size(const char* path) override;
  uint32_t qor_noop_false_26() override;
  uint32_t qor_noop_false_27() override;
  // Works on one instance, while qor_persist_dedupe_cache below takes no id.
  uint64_t qor_flush(uint8_t id) override;
  uint64_t qor_persist_dedupe_cache() override;
  uint32_t qor_get_dedupe_cache_properties() override;
  uint32_t qor_get_persist_threshold() override;
  // The threshold is one atomic in CoreClientState that starts at 500. A value set through one
  // object is therefore what qor_get_persist_threshold returns through another.
  uint32_t qor_set_persist_threshold(uint32_t threshold) override;
  uint64_t qor_start_resizing_builtin_dedupe_cache(uint8_t id, uint64_t newSize) override;
  // Companion of qor_start_resizing_builtin_dedupe_cache for the same id. HostResizeProgress
  // carries both the counters and a status of its own, so a caller can compare ProcessedSlots with
  // TotalSlots.
  uint64_t qor_get_resize_dedupe_cache_progress(uint8_t id, QorCoreClient::HostResizeProgress* progress) override;
  uint32_t qor_noop_false_35() override;
  uint32_t qor_noop_false_36() override;
  uint32_t qor_noop_false_37() override;
  uint64_t qor_noop_progress_38(uint64_t, uint64_t, uint64_t, QorHostProgressCallback progress, void* context) override;
  // The caller owns the returned context and hands it back through qor_destroy_crypto_context. It
  // must outlive any record operation still using it, including one whose completion callback has
  // not yet run.
  QorCryptoContext* qor_create_crypto_context(const void* key, uint32_t keySize, uint32_t options) override;
  void qor_destroy_crypto_context(QorCryptoContext* context) override;
  // Takes the address of the caller's pointer, so the context may be replaced; other copies of the
  // old pointer should not be relied on afterwards. No key size is passed, and an AES-256 key is
  // 32 bytes.
  int32_t qor_aes256_rekey(QorCryptoContext** context, const uint8_t* key) override;
  // No output length is passed; an MD5 digest takes 16 bytes.
  int32_t qor_generate_md5_key(const char* text, uint8_t* md5) override;
  uint64_t qor_check_integrity(uint8_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               QorHostProgressCallback progress, void* context) override;
  uint64_t qor_noop_progress_44(uint64_t, QorHostProgressCallback progress, void* context) override;
  void* qor_zero_info_45(void* record) override;
  uint32_t qor_noop_false_46() override;
  int32_t qor_compute_records_metadata(const IxoRecord* records, void* keys, uint32_t count) override;
  // Addressed by path and record index instead of instance id, so there is no id to look up in the
  // registry.
  int32_t qor_read_records_data(const char* path, const uint64_t* recordIndexes, uint32_t count, void* buffer,
                                uint64_t* statuses, uint32_t recordSize) override;
  int32_t qor_determine_fs_sizes(const char* path, uint32_t recordSize, uint64_t* totalBytes, uint64_t* usedBytes,
                                 uint64_t* freeBytes, uint64_t* blockSize, uint64_t* recordCount,
                                 uint64_t* flags) override;
  // The handle is the return value, so the outcome travels separately through status, unlike the
  // instance calls above that return their 64-bit status directly.
  QorCoreClient::SimpleFileHandle* qor_create_simple_file(uint8_t id, uint64_t initialSize, uint64_t* status) override;
  QorCoreClient::SimpleFileHandle* qor_create_simple_file_with_backing_local_file(uint8_t id, uint64_t initialSize,
                                                                                  uint64_t* status) override;
  QorCoreClient::SimpleFileHandle* qor_open_simple_file(uint8_t id, uint64_t fileId, uint64_t* status) override;
  QorCoreClient::SimpleFileHandle* qor_open_simple_file_with_backing_local_file(uint8_t id, uint64_t fileId,
                                                                                uint64_t* status) override;
  // The only call that takes the handle as non-const: closing ends its use, and it must not be
  // passed to another call afterwards.
  uint32_t qor_close_simple_file(QorCoreClient::SimpleFileHandle* handle, uint64_t* status) override;
  uint64_t qor_get_simple_file_size(const QorCoreClient::SimpleFileHandle* handle, uint64_t* status) override;
  // Identifies the file by instance and file id, so no open handle is needed.
  uint32_t qor_delete_simple_file(uint8_t id, uint64_t fileId, uint64_t* status) override;
  uint32_t qor_read_simple_file_chunked(const QorCoreClient::SimpleFileHandle* handle, void* buffer,
                                        const QorCore::SimpleFileChunk* chunks, uint32_t count,
                                        QorHostCompletionCallback callback, void* context, void* ignored,
                                        uint64_t* status) override;
  // offset is 64-bit but length is 32-bit, so one call covers at most 4 GiB minus one byte. A 6
  // GiB range needs at least two calls, with offset advanced by the length already read.
  uint32_t qor_read_simple_file(const QorCoreClient::SimpleFileHandle* handle, void* buffer, uint64_t offset,
                                uint32_t length, QorHostCompletionCallback callback, void* context, void* ignored,
                                uint64_t* status) override;
  uint32_t qor_write_simple_file_chunked(const QorCoreClient::SimpleFileHandle* handle, const void* buffer,
                                         const QorCore::SimpleFileChunk* chunks, uint32_t count,
                                         QorHostCompletionCallback callback, void* context, void* ignored,
                                         uint64_t* status) override;
  // The same limit on length applies as for qor_read_simple_file.
  uint32_t qor_write_simple_file(const QorCoreClient::SimpleFileHandle* handle, const void* buffer, uint64_t offset,
                                 uint32_t length, QorHostCompletionCallback callback, void* context, void* ignored,
                                 uint64_t* status) override;
  uint32_t qor_flush_simple_file(const QorCoreClient::SimpleFileHandle* handle, uint64_t* status) override;
};

}  // namespace QorCoreClient
