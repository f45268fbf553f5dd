#pragma once
// The record through which a flat export hands the caller's client id to the
// storage operations that take one: the 44-byte write session of the storage
// API, built per call on the export's stack. Bytes 0-15 hold the client id,
// the u64 at 16 holds 2 and bytes 24-43 are zero (an in-process caller's
// default endpoint). The simple-file operations take the caller record of the
// same id instead.

#include "qor/CallerInfo.h"
#include "qor/Uuid.h"
#include "qor/WriteSession.h"

namespace QorApi {

using RequestContext = QorRemoteCommon::WriteSession;

}  // namespace QorApi

namespace QorApiClient {

inline QorApi::RequestContext MakeRequestContext(const QorDataStructs::Uuid& clientId) {
  return QorApi::RequestContext::Local(clientId);
}

inline QorDataStructs::CallerInfo MakeCallerInfo(const QorDataStructs::Uuid& clientId) {
  return QorDataStructs::CallerInfo::Local(clientId);
}

}  // namespace QorApiClient
