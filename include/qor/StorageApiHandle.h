#pragma once
// The handle of a storage server a client calls through: an in-process server
// (the start exports of qor_local_server) or a connection to a remote one
// (Connect of qor_remote_client). In C++ it is the storage API interface
// (qor/IStorageApi.h); in C an opaque type, only passed on.

#ifdef __cplusplus
namespace QorApi {
class IStorageApi;
}  // namespace QorApi

typedef QorApi::IStorageApi QorStorageApi;
#else
typedef struct QorStorageApi QorStorageApi;
#endif
