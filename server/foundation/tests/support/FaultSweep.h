#pragma once
// Fail-the-n-th-call sweeps over a durable writer. For each operation and
// n = 0, 1, 2, ...: a fresh directory (Prepare lays out its starting state)
// and a fresh FaultInjectingFileFactory with durable directory entries only
// after a sync (DirectoryEntries::DurableAfterSync) and one rule that fails
// the operation's (n+1)-th call under PathPart (with DropWritesOfFailedSyncs,
// a failed flush or close also drops the writes it could not make durable,
// as Linux may, so a writer that trusts a later sync loses them); Run works
// through that
// factory (and may throw); then the power fails (SimulateCrash) and Check
// looks at what is left, through any factory of its own. The sweep of an
// operation ends with the round in which the fault no longer fired: that
// round ran clean, and its Check sees the crash right after a writer that
// returned success, so a sync the writer needs and skips shows there too.
//
// A round whose failed call was a write runs twice: the failed write lands
// nothing, then it lands its first TornBytes bytes. The writer's calls must
// come in the same order every time (no background thread of its own doing
// I/O through the factory), or rounds fail calls they did not aim at.
//
// Failures of Check are reported with the round (operation, n, torn bytes,
// the call that failed) that made them. Runs on the calling test's thread.

#include "server/foundation/tests/support/FaultInjectingFileFactory.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QorTest {

struct SweepStep {
  FileFault Operation = FileFault::Any;
  uint64_t N = 0;           // the failed call, counted from 0 among the operation's calls
  uint64_t TornBytes = 0;   // a failed write's bytes that landed
  bool Fired = true;        // false in the last round: fewer than N + 1 calls, nothing failed
};

struct FaultSweep {
  std::vector<FileFault> Operations = {FileFault::Any};
  std::string PathPart;      // only calls on paths containing this fail; empty: every path
  uint64_t TornBytes = 1;    // the torn variant of a failed write; 0: none
  uint64_t MaxRounds = 10000;  // per operation: a writer that never stops calling fails the sweep
  // A failed flush or close drops what it could not write (FaultRule::dropsWrites),
  // as Linux may; off only for a sweep that looks at what such a failure kept.
  bool DropWritesOfFailedSyncs = true;

  // Optional: the starting state, made around the faulty factory (durable).
  std::function<void(const std::filesystem::path& directory)> Prepare;
  std::function<void(const std::shared_ptr<FaultInjectingFileFactory>& files, const std::filesystem::path& directory,
                     const SweepStep& step)>
      Run;
  // `threw`: Run let an exception out.
  std::function<void(const std::filesystem::path& directory, const SweepStep& step, bool threw)> Check;
};

// Runs the sweep; returns the number of rounds in which a fault fired.
uint64_t SweepFaults(const FaultSweep& sweep);

std::string Describe(const SweepStep& step);

}  // namespace QorTest
