#pragma once
// Crash points: numbered places in the server where a test can make the process
// die abruptly, to check that what was on disk at that instant recovers.
//
// Arming: the environment variable QOR_CRASH_POINT="<n>[:<hit>]" (read once, at
// the first trigger or at InitializeCrashPoints) makes the hit-th trigger of
// crash point n (1 when omitted) end the process with _exit: no destructors, no
// flushing of stdio or of anything buffered in user space. Several points may be
// armed at once, separated by commas: "37:3,46". An item of any other form
// ("x7", "7:", "7:0") arms nothing.
//
// An unarmed trigger only bumps a relaxed atomic counter. All functions are
// thread-safe and never throw.

#include <cstdint>

#if defined(QOR_CRASH_BUILDING)
#define QOR_CRASH_API extern "C" __attribute__((visibility("default")))
#else
#define QOR_CRASH_API extern "C"
#endif

// The exit status of a process ended by a crash point, so a parent can tell it
// from an ordinary failure.
inline constexpr int QorCrashPointExitCode = 86;

// Crash-point numbers above this are counted in one shared overflow slot and
// cannot be armed.
inline constexpr uint32_t QorMaxCrashPoint = 255;

// Takes the server's crash-point record (port, log path, flags, dump directory).
// The record is kept for reference only; arming stays with the environment.
// A null record is accepted.
QOR_CRASH_API void InitializeCrashPoints(const void* crashPointsConfiguration);

// Called once, before the process ends, when a C++ exception escapes every handler
// (std::terminate); the terminate handler that was installed before then runs
// (the runtime's own says what escaped) and the process aborts. A callback
// that itself ends in std::terminate is not run again: the handler before
// still runs and the process aborts. Null unregisters.
QOR_CRASH_API void RegisterUnhandledExceptionCallback(void (*callback)());

// Forgets the record and the callback; counters stay.
QOR_CRASH_API void FinalizeCrashPoints();

// Counts one hit of crash point n and ends the process if this hit is armed.
QOR_CRASH_API void TriggerCrashPoint(uint32_t n);

// How often crash point n has been triggered in this process.
QOR_CRASH_API uint64_t GetCrashPointHitCount(uint32_t n);

// Re-reads QOR_CRASH_POINT; tests that arm points in-process use it.
QOR_CRASH_API void ReloadCrashPointsFromEnvironment();

#define QOR_CRASH_POINT(n) ::TriggerCrashPoint(n)
