#pragma once
// The exports of qor_core_client. CreateCoreClient makes a core client object
// (null when memory runs out), which the caller owns until it hands it to
// DestroyCoreClient; destroying one leaves the process's instances, pool and
// record processor as they are (ICoreClient::qor_shutdown stops them). A null
// pointer does nothing. Any thread may call both.

#include "qor/ICoreClient.h"

#define QOR_CORE_CLIENT_EXPORT extern "C" __attribute__((visibility("default")))

QOR_CORE_CLIENT_EXPORT ICoreClient* CreateCoreClient();
QOR_CORE_CLIENT_EXPORT void DestroyCoreClient(ICoreClient* client);
