#pragma once
// The exports of qor_local_server that start and stop in-process storage
// servers (the allocator exports are in server/foundation/memory). Every
// export catches everything and returns a 64-bit QorErrorCodes value; no
// exception crosses the library boundary.
//
// Start functions: the first start of a process (and every start after one
// whose set-up failed) loads the storage plug-ins from the "plugins" folder
// next to the host's executable; every start then selects the plug-in its
// configuration names (storage type 2: "Azure", else "Filesystem"), takes a
// reference on the process's 64-thread global pool, assembles a server and
// writes it to `server`, which the caller owns until it hands it to
// StopServer. A failed start returns the failure's code (a QorException its
// own, another standard exception 10, anything else 9), logs it when a logger
// exists, gives its pool reference back and leaves `server` untouched. A null
// path, text or out-pointer is refused with 8.
//
// StopServer shuts a server down (its orderly shutdown) and drops its pool
// reference; the last server of the process destroys the pool. A null
// pointer does nothing and returns 0; a pointer that is not a running server
// of this library (stopped already, or never started) is refused with 8 and
// not touched. A shutdown that could not finish cleanly (a step that the next
// start relies on failed, for example on a full disk) still stops and
// releases the server, and returns the code of the first such failure; the
// next start then treats the stop as a crash. Short of that, a failed save of
// the statistics or of the dedupe cache's file returns its code too, the
// stop being recorded as clean (the next start does without what was not
// saved).
//
// GetLastServerErrorText: the cause of the last failure of a start function
// or StopServer called on this thread (naming, for example, the configuration
// member, the address or the path and the system's reason), "" when that call
// succeeded. The text stays valid until the next such call on this thread.
//
// Thread safety: any thread; assembly and shutdown are serialised by the
// start mutex.

#include "qor/AllocatorExports.h"
#include "qor/IStorageApi.h"

#include <cstdint>

#define QOR_LOCAL_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

QOR_LOCAL_SERVER_EXPORT uint64_t StartServerWithFilesystemStorageXmlConfig(const char* configurationPath,
                                                                          uint8_t instanceId,
                                                                          QorApi::IStorageApi** server);

// A non-zero "port" starts a server that also serves the storage API over TCP
// on that port, bound to "listenAddress" (every IPv4 interface when absent or
// empty), once its services have started. A port or address that cannot be
// listened on fails the start with 105 after the services were shut down
// again. The protocol has no authentication: whoever can connect can read,
// write and delete records and stop the server.
QOR_LOCAL_SERVER_EXPORT uint64_t StartServerWithFilesystemStorageInlineJsonConfig(const char* jsonConfiguration,
                                                                                 uint8_t instanceId,
                                                                                 QorApi::IStorageApi** server);

// The configuration comes from a cloud table through the "Azure" plug-in.
QOR_LOCAL_SERVER_EXPORT uint64_t StartServerWithAzureStorage(const char16_t* tableName, uint8_t instanceId,
                                                            uint32_t servicePort, QorApi::IStorageApi** server);

QOR_LOCAL_SERVER_EXPORT uint64_t StopServer(QorApi::IStorageApi* server);

QOR_LOCAL_SERVER_EXPORT const char* GetLastServerErrorText();
