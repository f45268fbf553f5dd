/*
 * Creates and deletes client objects for the host; creation returns null when memory runs out.
 */
#include "qor/CoreClientExports.h"

#include "clients/core/CoreClient.h"

#include <new>

ICoreClient* CreateCoreClient() { return new (std::nothrow) QorCoreClient::CoreClient(); }

void DestroyCoreClient(ICoreClient* client) { delete static_cast<QorCoreClient::CoreClient*>(client); }
