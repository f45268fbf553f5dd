/*
 * Builds a lock server in dependency order, runs its sweeper and takes it all down again. Holds
 * are restored into the table before the sweeper starts and before the listener exists, so no
 * request meets a half-filled table. Requests then reach the table through the calls wrapper on
 * the listener's threads, while the sweeper asks the same wrapper to expire clients. Shutdown, in
 * the destructor or after a failed start, stops the journal, then the listener, then the sweeper.
 */
#include "server/lockserver/LockServer.h"

#include "server/coordination/client/IInstanceInfoProvider.h"
#include "server/coordination/locks/QorResourceLockService.h"
#include "server/coordination/locks/ResourceLockContainer.h"
#include "server/coordination/locks/ResourceLockReaderWriterEmpty.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/SyncPoint.h"
#include "server/remoting/listener/RemoteServer.h"

#include <algorithm>
#include <set>

namespace QorLockServer {

namespace {
// Also the resolution of the grace period.
std::chrono::milliseconds SweepInterval(std::chrono::milliseconds grace) {
  // A grace of 30 s gives 7.5 s, cut to 1 s; 2 s gives 500 ms; 20 ms gives 5 ms, raised to 10.
  return std::clamp(grace / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}
}  // namespace

namespace {
std::unique_ptr<::QorResourceLock::IResourceLockReaderWriter> ReaderWriterFor(const LockServerOptions& options) {
  if (options.Holds == nullptr) return std::make_unique<::QorResourceLock::ResourceLockReaderWriterEmpty>();
  return std::make_unique<HoldJournal>(*options.Holds);
}
}  // namespace

// Members are initialised in the order the class declares them, and each uses earlier ones, so the
// declarations cannot be reordered freely.
LockServer::LockServer(const LockServerOptions& options, std::function<void()> onStop)
    : _options(options),
      _readerWriter(ReaderWriterFor(options)),
      _journal(dynamic_cast<HoldJournal*>(_readerWriter.get())),
      _lockTable(std::make_shared<::QorResourceLock::ResourceLockContainer>(*_readerWriter, CollectionsCount)),
      _lockService(std::make_unique<::QorResourceLock::QorResourceLockService>(_lockTable)),
      _callsWrapper(
          std::make_shared<LockServerCallsWrapper>(*_lockService, options.Grace, std::move(onStop), _journal)) {
  if (_journal != nullptr) {
    std::set<uint8_t> clients;
    const auto restored = _journal->Restore(clients);
    _lockTable->SetAllLocks(restored);
    // Expiry looks only at clients the wrapper knows: without this, the holds of a client that
    // never comes back would never expire.
    _callsWrapper->RestoreClients(clients, LockServerCallsWrapper::Clock::now());
    QOR_LOG(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Info,
            "Restored the holds of %d locked resources of %d clients", static_cast<int>(restored.size()),
            static_cast<int>(clients.size()));
  }
  // From here on a failure must join the thread, since destroying a joinable std::thread ends the
  // process; hence the try block right after it.
  _sweeper = std::thread([this] { Sweep(); });
  try {
    _listener = std::make_unique<QorRemoteServer::Remoting::RemoteServer>(_options.Port, _callsWrapper,
                                                                          _options.IoThreads, _options.Limits);
    if (_options.Registry != nullptr) {
      QorMisc::ResourceLockServiceConfig row;
      row.Address = _options.Address;
      row.Port = static_cast<uint32_t>(_options.Port == 0 ? QorRemoteServer::Remoting::RemoteServer::DefaultPort
                                                         : _options.Port);
      _options.Registry->WriteResourceLockServiceConfig(row);
      _registered = true;
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so its shutdown steps are repeated
    // here. The listener may still be null, which reset accepts.
    if (_journal != nullptr) _journal->Stop();
    _listener.reset();
    {
      std::lock_guard lock(_sweepMutex);
      _stopping = true;
    }
    _sweepWake.notify_all();
    _sweeper.join();
    throw;
  }
}

LockServer::~LockServer() {
  // The row goes first: no instance should find a server that is going away.
  if (_registered) {
    try {
      _options.Registry->RemoveResourceLockServiceConfig();
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::ResourceLockService, QorLogger::LogSeverity::Error, e, "%s",
                        "Failed to remove the lock server's registry row");
    }
  }
  // Replies waiting for the store end their connections: the clients ask the
  // next lock server, which answers from what is stored.
  if (_journal != nullptr) _journal->Stop();
  _listener.reset();
  {
    // Setting the flag under the mutex keeps the sweeper from missing the wake-up between its
    // check and its wait.
    std::lock_guard lock(_sweepMutex);
    _stopping = true;
  }
  _sweepWake.notify_all();
  _sweeper.join();
}

void LockServer::Sweep() {
  const auto interval = SweepInterval(_options.Grace);
  std::unique_lock lock(_sweepMutex);
  // False means that the interval passed without a stop, so a pass is due. The mutex is free
  // during the pass, so a stop can be flagged meanwhile, but the join still waits for the pass to
  // end.
  while (!_sweepWake.wait_for(lock, interval, [this] { return _stopping; })) {
    lock.unlock();
    _callsWrapper->ExpireClients(LockServerCallsWrapper::Clock::now());
    QOR_SYNC_POINT("LockServer::Swept");
    lock.lock();
  }
}

}  // namespace QorLockServer
