#pragma once
// The exports of qor_remote_client: storage API handles over TCP to a storage
// server in another process (or on another machine), and the library's own
// log file. A handle from Connect works with every export of qor_api_client
// as an in-process server does: each operation becomes one request on one
// socket of the handle's session, borrowed for the exchange (calls beyond the
// socket count wait for a socket). A failed exchange returns 50 and drops its
// socket; a session whose sockets have all failed fails its calls at once.
// Replies are checked before they are used: one that does not fit the call
// (wrong signature or operation, a size or count beyond what the call sent
// or asked for) fails the call with 50 as well.
//
// Every export returns a 64-bit QorErrorCodes value (0 = success) and lets no
// exception out: a RemotingException becomes 50, another QorException its own
// code, std::bad_alloc 122 (memory ran out), a failed memory mapping 123,
// another std::exception 10, anything else 9; every failure but the last kind
// is logged once InitLogging installed the logger.
//
// Thread safety: any thread; separate handles are independent, and one handle
// may be used from several threads at once. Disconnect must not run while
// other calls use the handle.
//
// Language: compiles as C11 and as C++ (see qor/ApiClientExports.h); the
// logging settings are QorRemoteClientLoggingSettings in both.

#include "qor/QorErrorCodes.h"
#include "qor/StorageApiHandle.h"

#ifdef __cplusplus
#include "qor/IStorageApi.h"

#include <cstddef>
#include <cstdint>

#define QOR_REMOTE_CLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace QorRemoteClient {

// What InitLogging installs: 28 packed bytes.
#pragma pack(push, 1)
struct LoggingSettings {
  // NUL-terminated UTF-16: the log directory (created when missing) and the
  // file-name pattern inside it, with boost.log's placeholders, e.g.
  // u"qor_remote_%Y-%m-%d.%N.log".
  const char16_t* LogDirectory = nullptr;
  const char16_t* FileNamePattern = nullptr;
  // A new file after this many bytes; at most MaxFiles files are kept, so the
  // directory holds at most RotationSize * MaxFiles bytes of logs.
  uint64_t RotationSize = 0;
  uint16_t MaxFiles = 0;
  // Records below it are dropped: 0 trace, 1 debug, 2 info, 3 warning,
  // 4 error, 5 fatal.
  uint16_t MinimalSeverity = 0;
};
#pragma pack(pop)
static_assert(sizeof(LoggingSettings) == 28);
static_assert(offsetof(LoggingSettings, FileNamePattern) == 8);
static_assert(offsetof(LoggingSettings, RotationSize) == 16);
static_assert(offsetof(LoggingSettings, MaxFiles) == 24);
static_assert(offsetof(LoggingSettings, MinimalSeverity) == 26);

}  // namespace QorRemoteClient

typedef QorRemoteClient::LoggingSettings QorRemoteClientLoggingSettings;
#else
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>

#define QOR_REMOTE_CLIENT_EXPORT __attribute__((visibility("default"))) extern

#pragma pack(push, 1)
typedef struct QorRemoteClientLoggingSettings {
  const char16_t* LogDirectory;
  const char16_t* FileNamePattern;
  uint64_t RotationSize;
  uint16_t MaxFiles;
  uint16_t MinimalSeverity;
} QorRemoteClientLoggingSettings;
#pragma pack(pop)
_Static_assert(sizeof(QorRemoteClientLoggingSettings) == 28, "QorRemoteClientLoggingSettings");
#endif

// Opens a session of `connectionsCount` sockets (1 to 1024) to `host` (a name
// or an IPv4 address) on `port` and stores its handle in `*handle`, which the
// caller owns until Disconnect. A host that does not resolve, a count or port
// out of range or a null argument → 8; a connection or handshake failure →
// 50. On failure `*handle` is left untouched and nothing stays open.
QOR_REMOTE_CLIENT_EXPORT uint64_t Connect(const char* host, int32_t port, int32_t connectionsCount,
                                          QorStorageApi** handle);
// Closes the handle's session (waiting for calls still in flight to give
// their sockets back) and frees it. Null → 0; a pointer that is not a live
// handle of this library's Connect (another kind of handle, or one
// disconnected already) → 8, untouched.
QOR_REMOTE_CLIENT_EXPORT uint64_t Disconnect(QorStorageApi* handle);
// Asks the server's process to stop; 0 once the server answered, whatever it
// answered; 50 when the request or its answer did not get through; 8 for a
// pointer that is not a live handle of Connect. The handle stays valid until
// Disconnect.
QOR_REMOTE_CLIENT_EXPORT uint64_t StopInstance(QorStorageApi* handle);
// Installs the library's logger, replacing an earlier one, and writes
// "Initialized remote client logging to write logs at <directory>" at debug
// severity. A null settings record or string, a RotationSize or MaxFiles of 0
// → 8; a directory that cannot be created or written → 14. On failure the
// logger in place stays.
QOR_REMOTE_CLIENT_EXPORT uint64_t InitLogging(const QorRemoteClientLoggingSettings* settings);
