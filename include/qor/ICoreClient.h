#pragma once
// ICoreClient: what the host volume library calls in qor_core_client. The
// object comes from CreateCoreClient (CoreClientExports.h) and goes back to
// DestroyCoreClient; the 62 slots below are in table order, which is part of
// the library's interface.
//
// Shared state: the object carries nothing of its own. The instances (u8 ids,
// each a built-in server of this process or a connection to a remote
// qor_server), the worker pool, the record processor, the log callback and
// the persist threshold belong to the process, so every object sees the same
// ones, and destroying an object stops none of them (qor_shutdown does).
//
// Life: qor_initialize first (worker pool of 128 threads with 256 KiB stacks,
// record processor);
// then qor_connect or qor_start_builtin_server per instance id; operations;
// qor_shutdown at the end, after which qor_initialize may start over.
//
// Results: host statuses (HostStatus.h) unless a slot says otherwise. Slots
// that name an unknown id return QorHostStatus::NoSuchInstance (0x800000).
// qor_cleanup_remote_resources, qor_update_configuration and
// qor_is_clean_shutdown return the storage error code itself (QorErrorCodes)
// for a known id. An operation that fails with a communication error on a
// remote instance reconnects once (same client id) and is repeated once.
//
// Asynchronous record slots (11 to 20): they check their pointers
// (InvalidParameter), call `callback` at once on the calling thread for a
// count of 0, look the id up, post a task and return 0. The task writes one
// status per record and the aggregate status, then always calls
// callback(context) on a pool thread. The host's arrays must stay valid until
// then. A callback (and the log callback) runs on that thread's 256 KiB
// stack: one that needs more hands its work to a thread of its own. Without qor_initialize (or after qor_shutdown)
// these slots return InvalidOperation at once and post nothing.
//
// The record reads (13, 14, 16, 17) give a record the server answers with 5
// QorRecordInPendingCache, which answers writes and matches only, the status
// OtherError: nothing was delivered for it. When the reported stored sizes
// of the records a raw read (14) read do not add up to exactly the bytes the
// server returned, one of them is wrong and which one is unknown: every one
// of them gets RecordNotFound. The host may cut the data by the sizes of the
// records with status 0: they add up to the data length.
//
// Threads: any slot may be called from any thread. Instances are added and
// removed under the process's registry lock, operations run beside each
// other.
//
// Exceptions: the slots catch nothing; a failed internal assertion (for
// example qor_connect on an id that holds a built-in server) or a failure of
// the random-number source leaves the slot as an exception. Pool tasks never
// throw: their failures reach the host as statuses.

#include "qor/QorRecordKey.h"
#include "qor/QorRecordMetadata.h"
#include "qor/SimpleFileChunk.h"

#include <cstdint>

// Opaque objects of the outside libraries the slots pass through.
extern "C" {
struct QorCryptoContext;
struct IxoRecord;
}

// Records the host and the core client exchange through the service and
// simple-file slots.
namespace QorCoreClient {
struct HostStatistics;
struct HostResizeProgress;
struct HostRecordMetadata;
struct SimpleFileHandle;
}  // namespace QorCoreClient

using QorHostCompletionCallback = void (*)(void* context);
using QorHostProgressCallback = void (*)(void* context, double percent);
using QorHostLogCallback = void (*)(void* context, uint32_t level, const char* text);

class ICoreClient {
 public:
  // 0. Reads QOR_CALCULATE_SHA256, QOR_DETECT_COLLISIONS_ON_DEDUP,
  // QOR_COMPRESSION_ALGORITHM and QOR_COMPRESSION_LEVEL, creates the pool
  // and the record processor. 1 on success, 0 when the processor could not
  // be made (the pool then runs without it). Once initialised, a further
  // call changes nothing and returns whether the processor exists.
  virtual uint32_t qor_initialize() = 0;
  // 1. Replaces the log callback (lines whose level ANDed with `levelMask`
  // is not 0 reach callback(context, level, text)); a null callback turns
  // logging off. What the callback throws costs its line and nothing else.
  // Returns 1.
  virtual uint32_t qor_set_log_callback(uint32_t levelMask, QorHostLogCallback callback, void* context) = 0;
  // 2. Connects `id` to the qor_server at host:port with `connections`
  // sockets, replacing (disconnecting) a remote connection of that id; the
  // new one has a new client id. 0, or ConnectFailed (the id is then
  // unknown).
  virtual uint64_t qor_connect(uint8_t id, const char* host, uint32_t port, uint32_t connections) = 0;
  // 3. Starts an in-process server for `id` with the JSON configuration,
  // stopping a built-in server of that id first. The start's status.
  virtual uint64_t qor_start_builtin_server(uint8_t id, const char* jsonConfiguration) = 0;
  // 4. Stops or disconnects `id` and forgets it. Always 0.
  virtual uint64_t qor_remove_instance(uint8_t id) = 0;
  // 5, 6, 8. The storage operation on `id`: its error code, not a status.
  virtual uint64_t qor_cleanup_remote_resources(uint8_t id) = 0;
  virtual uint64_t qor_update_configuration(uint8_t id, const char* jsonConfiguration) = 0;
  // 7. Stops every instance, then the pool (tasks already queued still run
  // and call back) and the record processor. Returns 0 once every queued
  // task has called back; so it must not be called from a completion
  // callback, which runs on the pool.
  virtual uint64_t qor_shutdown() = 0;
  virtual uint64_t qor_is_clean_shutdown(uint8_t id, uint8_t* clean) = 0;
  // 9, 10. Report progress 100 to `progress` and return 0.
  virtual uint64_t qor_noop_progress_9(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       QorHostProgressCallback progress, void* context) = 0;
  virtual uint64_t qor_noop_progress_10(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        QorHostProgressCallback progress, void* context) = 0;

  // 11 to 20: asynchronous record operations (see above). `ignored` is not
  // read. Record ids are u64, keys 48 bytes, metadata 61 bytes per record.
  virtual uint64_t qor_write_records(uint8_t id, const void* data, uint64_t* recordIds, uint32_t flags,
                                     uint32_t recordSize, uint32_t count, const QorCryptoContext* crypto,
                                     QorHostCompletionCallback callback, void* context, void* ignored,
                                     uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_write_raw_records(uint8_t id, const void* data, uint64_t* recordIds,
                                         const QorDataStructs::QorRecordMetadata* metadata, uint32_t count,
                                         QorHostCompletionCallback callback, void* context, void* ignored,
                                         uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_read_records(uint8_t id, void* data, const uint64_t* recordIds, uint32_t recordSize,
                                    uint32_t count, const QorCryptoContext* crypto, QorHostCompletionCallback callback,
                                    void* context, void* ignored, uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_read_raw_records(uint8_t id, void* data, const uint64_t* recordIds,
                                        QorDataStructs::QorRecordMetadata* metadata, int32_t* dataLength,
                                        uint32_t recordSize, int32_t count, QorHostCompletionCallback callback,
                                        void* context, void* ignored, uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_delete_records(uint8_t id, const uint64_t* recordIds, uint32_t count,
                                      QorHostCompletionCallback callback, void* context, void* ignored,
                                      uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_read_keys(uint8_t id, const uint64_t* recordIds, QorDataStructs::QorRecordKey* keys,
                                 uint32_t count, QorHostCompletionCallback callback, void* context, void* ignored,
                                 uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_read_metadata(uint8_t id, const uint64_t* recordIds, QorCoreClient::HostRecordMetadata* metadata,
                                     uint32_t count, QorHostCompletionCallback callback, void* context, void* ignored,
                                     uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_match_keys(uint8_t id, uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys,
                                  uint32_t count, QorHostCompletionCallback callback, void* context, void* ignored,
                                  uint64_t* aggregate, uint64_t* statuses) = 0;
  // `keys` is passed through and may be null.
  virtual uint64_t qor_increment_refs(uint8_t id, const uint64_t* recordIds, const QorDataStructs::QorRecordKey* keys,
                                      uint32_t count, QorHostCompletionCallback callback, void* context, void* ignored,
                                      uint64_t* aggregate, uint64_t* statuses) = 0;
  virtual uint64_t qor_match_keys_increment_refs(uint8_t id, uint64_t* recordIds,
                                                 const QorDataStructs::QorRecordKey* keys, uint32_t count,
                                                 QorHostCompletionCallback callback, void* context, void* ignored,
                                                 uint64_t* aggregate, uint64_t* statuses) = 0;

  // 21 to 49: service operations, forwarders to ixo and slots that do
  // nothing.
  virtual uint32_t qor_noop_true_21() = 0;
  virtual uint32_t qor_noop_true_22() = 0;
  virtual uint64_t qor_get_statistics(uint8_t id, QorCoreClient::HostStatistics* statistics) = 0;
  virtual uint32_t qor_noop_false_24() = 0;
  virtual uint32_t qor_determine_unbuffered_access_size(const char* path) = 0;
  virtual uint32_t qor_noop_false_26() = 0;
  virtual uint32_t qor_noop_false_27() = 0;
  // 28. Commits what the instance's write session stored (Flush of its
  // client id). Fails with the status of 50 when the instance was connected
  // again (after a lost connection, or by qor_connect) while records written
  // since its last successful flush were uncommitted: a restarted server has
  // lost them, and the reconnect would hide that. The host must then write
  // those records again; that failure clears the mark, so the next flush
  // after the rewrite can succeed. A write still running when a flush starts
  // is not covered by it.
  virtual uint64_t qor_flush(uint8_t id) = 0;
  virtual uint64_t qor_persist_dedupe_cache() = 0;
  virtual uint32_t qor_get_dedupe_cache_properties() = 0;
  virtual uint32_t qor_get_persist_threshold() = 0;
  virtual uint32_t qor_set_persist_threshold(uint32_t threshold) = 0;
  virtual uint64_t qor_start_resizing_builtin_dedupe_cache(uint8_t id, uint64_t newSize) = 0;
  virtual uint64_t qor_get_resize_dedupe_cache_progress(uint8_t id, QorCoreClient::HostResizeProgress* progress) = 0;
  virtual uint32_t qor_noop_false_35() = 0;
  virtual uint32_t qor_noop_false_36() = 0;
  virtual uint32_t qor_noop_false_37() = 0;
  virtual uint64_t qor_noop_progress_38(uint64_t, uint64_t, uint64_t, QorHostProgressCallback progress,
                                        void* context) = 0;
  virtual QorCryptoContext* qor_create_crypto_context(const void* key, uint32_t keySize, uint32_t options) = 0;
  virtual void qor_destroy_crypto_context(QorCryptoContext* context) = 0;
  virtual int32_t qor_aes256_rekey(QorCryptoContext** context, const uint8_t* key) = 0;
  virtual int32_t qor_generate_md5_key(const char* text, uint8_t* md5) = 0;
  virtual uint64_t qor_check_integrity(uint8_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       QorHostProgressCallback progress, void* context) = 0;
  virtual uint64_t qor_noop_progress_44(uint64_t, QorHostProgressCallback progress, void* context) = 0;
  virtual void* qor_zero_info_45(void* record) = 0;
  virtual uint32_t qor_noop_false_46() = 0;
  virtual int32_t qor_compute_records_metadata(const IxoRecord* records, void* keys, uint32_t count) = 0;
  virtual int32_t qor_read_records_data(const char* path, const uint64_t* recordIndexes, uint32_t count, void* buffer,
                                        uint64_t* statuses, uint32_t recordSize) = 0;
  virtual int32_t qor_determine_fs_sizes(const char* path, uint32_t recordSize, uint64_t* totalBytes,
                                         uint64_t* usedBytes, uint64_t* freeBytes, uint64_t* blockSize,
                                         uint64_t* recordCount, uint64_t* flags) = 0;

  // 50 to 61: simple files. Each writes its host status to `status`.
  virtual QorCoreClient::SimpleFileHandle* qor_create_simple_file(uint8_t id, uint64_t initialSize,
                                                                  uint64_t* status) = 0;
  virtual QorCoreClient::SimpleFileHandle* qor_create_simple_file_with_backing_local_file(uint8_t id,
                                                                                          uint64_t initialSize,
                                                                                          uint64_t* status) = 0;
  virtual QorCoreClient::SimpleFileHandle* qor_open_simple_file(uint8_t id, uint64_t fileId, uint64_t* status) = 0;
  virtual QorCoreClient::SimpleFileHandle* qor_open_simple_file_with_backing_local_file(uint8_t id, uint64_t fileId,
                                                                                        uint64_t* status) = 0;
  virtual uint32_t qor_close_simple_file(QorCoreClient::SimpleFileHandle* handle, uint64_t* status) = 0;
  virtual uint64_t qor_get_simple_file_size(const QorCoreClient::SimpleFileHandle* handle, uint64_t* status) = 0;
  virtual uint32_t qor_delete_simple_file(uint8_t id, uint64_t fileId, uint64_t* status) = 0;
  virtual uint32_t qor_read_simple_file_chunked(const QorCoreClient::SimpleFileHandle* handle, void* buffer,
                                                const QorCore::SimpleFileChunk* chunks, uint32_t count,
                                                QorHostCompletionCallback callback, void* context, void* ignored,
                                                uint64_t* status) = 0;
  virtual uint32_t qor_read_simple_file(const QorCoreClient::SimpleFileHandle* handle, void* buffer, uint64_t offset,
                                        uint32_t length, QorHostCompletionCallback callback, void* context,
                                        void* ignored, uint64_t* status) = 0;
  virtual uint32_t qor_write_simple_file_chunked(const QorCoreClient::SimpleFileHandle* handle, const void* buffer,
                                                 const QorCore::SimpleFileChunk* chunks, uint32_t count,
                                                 QorHostCompletionCallback callback, void* context, void* ignored,
                                                 uint64_t* status) = 0;
  virtual uint32_t qor_write_simple_file(const QorCoreClient::SimpleFileHandle* handle, const void* buffer,
                                         uint64_t offset, uint32_t length, QorHostCompletionCallback callback,
                                         void* context, void* ignored, uint64_t* status) = 0;
  virtual uint32_t qor_flush_simple_file(const QorCoreClient::SimpleFileHandle* handle, uint64_t* status) = 0;

 protected:
  // Objects are destroyed by DestroyCoreClient only.
  ~ICoreClient() = default;
};
