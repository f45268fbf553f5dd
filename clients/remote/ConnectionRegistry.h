#pragma once
// The handles this library's Connect handed out and Disconnect has not freed
// yet, so that Disconnect and StopInstance tell a live handle from any other
// pointer instead of trusting it.
//
// Ownership: the registry owns every live connection; a caller that found one
// holds it for the length of its call, so Disconnect frees a connection only
// once no StopInstance uses it any more. Whatever is left at process exit is
// closed then.
//
// Thread safety: every member may be called from any thread; one mutex guards
// the map and is never held while a connection works.

#include "clients/remote/QorConnection.h"

#include <map>
#include <memory>
#include <mutex>

namespace QorRemoteClientCommon {

class ConnectionRegistry {
 public:
  static ConnectionRegistry& Instance();

  // Files the connection and returns its handle.
  QorApi::IStorageApi* Add(std::unique_ptr<QorConnection> connection);
  // The live connection behind `handle`, or null.
  std::shared_ptr<QorConnection> Find(const QorApi::IStorageApi* handle);
  // Takes the live connection behind `handle` out of the registry; null when
  // there is none. It is freed when the last holder lets go.
  std::shared_ptr<QorConnection> Remove(const QorApi::IStorageApi* handle);

 private:
  ConnectionRegistry();

  std::mutex mutex_;
  std::map<const QorApi::IStorageApi*, std::shared_ptr<QorConnection>> connections_;
};

}  // namespace QorRemoteClientCommon
