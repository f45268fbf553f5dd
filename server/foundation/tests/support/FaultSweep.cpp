/*
 * Repeats a writer's run, failing one call further along each time, and counts the rounds in which
 * a fault hit. SweepFaults picks the operation, call index and torn bytes; FaultSweepRound sets up
 * a directory and factory, runs the callbacks around a simulated crash and returns which operation
 * failed. That result steers the loop: a failed write earns a torn round, an empty result ends the
 * operation.
 */
#include "server/foundation/tests/support/FaultSweep.h"

#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace QorTest {

namespace {

const char* FaultSweepOperationName(FileFault operation) {
  switch (operation) {
    case FileFault::Open:
      return "Open";
    case FileFault::Read:
      return "Read";
    case FileFault::Write:
      return "Write";
    case FileFault::Flush:
      return "Flush";
    case FileFault::Resize:
      return "Resize";
    case FileFault::Close:
      return "Close";
    case FileFault::Rename:
      return "Rename";
    case FileFault::Remove:
      return "Remove";
    case FileFault::MakeDirectory:
      return "MakeDirectory";
    case FileFault::SyncDirectory:
      return "SyncDirectory";
    case FileFault::Any:
      return "Any";
    case FileFault::ImplicitSync:
      return "ImplicitSync";
    case FileFault::Status:
      return "Status";
  }
  return "?";
}

// One round; the operation of the call it failed, none in the last round.
std::optional<FileFault> FaultSweepRound(const FaultSweep& sweep, SweepStep step) {
  // Declared before the factory, so it is destroyed after this function's hold on the factory
  // ends.
  TempDirectory directory;
  if (sweep.Prepare) sweep.Prepare(directory.Path());
  auto files = std::make_shared<FaultInjectingFileFactory>(std::make_shared<QorMisc::Filesystem::FileFactory>(),
                                                           DirectoryEntries::DurableAfterSync);
  files->InjectFault({.operation = step.Operation,
                      .pathPart = sweep.PathPart,
                      .skip = step.N,
                      .times = 1,
                      .tornBytes = step.TornBytes,
                      .dropsWrites = sweep.DropWritesOfFailedSyncs});
  bool threw = false;
  try {
    sweep.Run(files, directory.Path(), step);
  } catch (...) {
    threw = true;
  }
  const auto failed = files->FailedCalls();
  // Run saw Fired as true in every round; only from here on does it tell the outcome. The rule
  // fires at most once, so the first failed call is the one aimed at.
  step.Fired = !failed.empty();
  files->SimulateCrash();
  std::string trace = Describe(step);
  if (step.Fired) {
    trace += std::string(": ") + FaultSweepOperationName(failed.front().operation) + " of " + failed.front().path;
  }
  if (threw) trace += ", the run threw";
  SCOPED_TRACE(trace);
  sweep.Check(directory.Path(), step, threw);
  if (!step.Fired) return std::nullopt;
  return failed.front().operation;
}

}  // namespace

std::string Describe(const SweepStep& step) {
  std::ostringstream text;
  text << "fault sweep round: " << FaultSweepOperationName(step.Operation) << " call " << step.N;
  if (step.TornBytes > 0) text << " torn after " << step.TornBytes << " bytes";
  if (!step.Fired) text << " (did not fire: the run was clean)";
  return text.str();
}

uint64_t SweepFaults(const FaultSweep& sweep) {
  uint64_t fired = 0;
  for (const FileFault operation : sweep.Operations) {
    for (uint64_t n = 0;; ++n) {
      // The clean round needs an index below the limit too: with MaxRounds 3, a writer making
      // three calls fires at n = 0, 1 and 2, then fails here.
      if (n >= sweep.MaxRounds) {
        ADD_FAILURE() << FaultSweepOperationName(operation) << ": still failing calls after " << n << " rounds";
        break;
      }
      const auto failed = FaultSweepRound(sweep, {operation, n, 0, true});
      if (!failed) break;
      ++fired;
      // A torn variant only where a write failed.
      if (*failed == FileFault::Write && sweep.TornBytes > 0 &&
          FaultSweepRound(sweep, {operation, n, sweep.TornBytes, true})) {
        ++fired;
      }
    }
  }
  // For Any, a writer making just a write and a flush fires twice at n = 0 (plain, torn) and once
  // at n = 1, giving 3.
  return fired;
}

}  // namespace QorTest
