#pragma once
// The process-wide thread pool of this library. The free functions of
// QorMisc::Concurrency that name no pool run on it.
//
// Several servers may live in one process, so the pool is shared by reference
// count: every server start acquires it (the first one creates it), every stop
// releases it (the last one stops, drains, joins and frees it). A library that
// does not own a pool (a storage plug-in) attaches its host's instead.
//
// Thread safety: every function may be called from any thread. The reference
// returned by GetGlobalThreadPool stays valid until the last release; the
// caller must not use it after its own server has stopped.

#include <cstddef>

namespace QorMisc::Concurrency {

class ThreadPool;

inline constexpr size_t GlobalThreadPoolThreadsCount = 64;

// Adds a reference; the first one creates the pool with `threadsCount` threads
// (later ones keep the existing pool whatever count they give). Fails an
// assertion while a foreign pool is attached.
void AcquireGlobalThreadPool(size_t threadsCount = GlobalThreadPoolThreadsCount);

// Drops a reference; the last one destroys the pool (stop, drain, join) after
// clearing the global pointer. A release without a reference does nothing, so
// an extra stop is harmless. Must not run on a thread of the global pool.
void ReleaseGlobalThreadPool();

// Makes `pool` (not owned; null detaches) this library's global pool. Used by
// libraries that run on their host's pool. Fails an assertion while this
// library owns a pool of its own.
void AttachGlobalThreadPool(ThreadPool* pool);

// The global pool. Throws InvalidOperationException (code 7) "Attempt to use
// QorMisc::Concurrency operation without previous initialization of global
// thread pool." when there is none.
ThreadPool& GetGlobalThreadPool();

// The pool, or nullptr when none is acquired or attached (callers that can
// do without one).
ThreadPool* FindGlobalThreadPool() noexcept;

}  // namespace QorMisc::Concurrency
