#pragma once
// The lock server of an installation whose instances share storage: a
// remoting listener over one in-memory lock table of 100 collections, served
// by LockServerCallsWrapper, and a sweeper that drops the holds of clients
// gone for the grace period.
//
// With a registry, the server writes where it listens (the resource-lock row)
// once it listens, and removes that row when it is destroyed.
//
// With a hold store, every hold is stored before its grant is answered and
// its removal before its release is answered (HoldJournal), and the
// constructor restores what the store holds before it listens: a restarted
// lock server, on this machine or another, keeps every lock its clients were
// told they hold, and their grace period runs from the restart. Without one,
// holds live in memory only and a restart starts with none.
//
// Errors: the store's (a store that cannot be read or holds a record that
// does not decode), the listener's (RemotingException 105 when the port
// cannot be listened on) and the registry's, from the constructor; the
// destructor logs a failure to remove the row and goes on.
//
// Thread safety: construct and destroy on one thread; `onStop` runs on an io
// thread when an allowed StopInstance arrives, and must not destroy the
// server itself.
//
// Sync point (tests): "LockServer::Swept" after each pass of the sweeper.

#include "server/lockserver/HoldJournal.h"
#include "server/lockserver/IHoldStore.h"
#include "server/lockserver/LockServerCallsWrapper.h"
#include "server/remoting/listener/ListenerLimits.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace QorMisc {
class IInstanceInfoProvider;
}  // namespace QorMisc

namespace QorRemoteServer::Remoting {
class RemoteServer;
}  // namespace QorRemoteServer::Remoting

namespace QorResourceLock {
class IResourceLockReaderWriter;
class ResourceLockContainer;
class QorResourceLockService;
}  // namespace QorResourceLock

namespace QorLockServer {

struct LockServerOptions {
  int Port = 0;
  std::chrono::milliseconds Grace{std::chrono::seconds(30)};
  // The listener's call threads: a lock request that waits holds one.
  uint32_t IoThreads = 32;
  // Where the row goes; null: no registry. Not owned; must outlive the server.
  QorMisc::IInstanceInfoProvider* Registry = nullptr;
  // The address written to the registry.
  std::string Address;
  // Where the holds are kept; null: in memory only. Not owned; must outlive
  // the server.
  IHoldStore* Holds = nullptr;
  // What the listener allows its peers (deadlines, memory budget).
  QorRemoteServer::Remoting::ListenerLimits Limits;
};

class LockServer {
 public:
  static constexpr size_t CollectionsCount = 100;

  LockServer(const LockServerOptions& options, std::function<void()> onStop);
  // Removes the registry row, stops the hold journal (a reply still waiting
  // for it ends its connection unanswered), then the listener and the
  // sweeper. The stored holds stay for the next lock server.
  ~LockServer();
  LockServer(const LockServer&) = delete;
  LockServer& operator=(const LockServer&) = delete;

  LockServerCallsWrapper& CallsWrapper() { return *_callsWrapper; }

 private:
  void Sweep();

  LockServerOptions _options;
  std::unique_ptr<::QorResourceLock::IResourceLockReaderWriter> _readerWriter;
  // The reader/writer when there is a hold store, else null.
  HoldJournal* _journal = nullptr;
  std::shared_ptr<::QorResourceLock::ResourceLockContainer> _lockTable;
  std::unique_ptr<::QorResourceLock::QorResourceLockService> _lockService;
  std::shared_ptr<LockServerCallsWrapper> _callsWrapper;
  std::unique_ptr<QorRemoteServer::Remoting::RemoteServer> _listener;
  bool _registered = false;
  std::mutex _sweepMutex;
  std::condition_variable _sweepWake;
  bool _stopping = false;
  std::thread _sweeper;
};

}  // namespace QorLockServer
