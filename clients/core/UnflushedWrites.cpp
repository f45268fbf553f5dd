/*
 * Tracks, with sequence numbers per id, which stores a flush may vouch for. NoteStored advances
 * the sequence, NoteReconnect raises a loss mark over unsettled stores, and FlushEnded compares
 * that mark with the number its FlushStarting gave.
 */
#include "clients/core/UnflushedWrites.h"

#include <algorithm>

namespace QorCoreClient {

void UnflushedWrites::NoteStored(uint8_t id) {
  auto& instance = instances_[id];
  const std::lock_guard lock(instance.Mutex);
  instance.LastStored = ++instance.Sequence;
}

void UnflushedWrites::NoteReconnect(uint8_t id) {
  auto& instance = instances_[id];
  const std::lock_guard lock(instance.Mutex);
  // With every store settled, a reconnect loses nothing and must not make the next flush fail.
  if (instance.LastStored <= instance.SettledThrough) return;
  instance.LostThrough = std::max(instance.LostThrough, instance.LastStored);
}

uint64_t UnflushedWrites::FlushStarting(uint8_t id) {
  auto& instance = instances_[id];
  const std::lock_guard lock(instance.Mutex);
  return instance.Sequence;
}

bool UnflushedWrites::FlushEnded(uint8_t id, uint64_t start, bool succeeded) {
  auto& instance = instances_[id];
  const std::lock_guard lock(instance.Mutex);
  const bool lost = instance.LostThrough != 0;
  // With a loss through 5, a flush started at 5 clears the mark; one started at 3 also returns
  // true but leaves it, so the next flush fails too.
  if (lost && instance.LostThrough <= start) instance.LostThrough = 0;
  // A loss newer than the start stays for the next flush to report.
  if (lost || succeeded) instance.SettledThrough = std::max(instance.SettledThrough, start);
  return lost;
}

void UnflushedWrites::Forget(uint8_t id) {
  auto& instance = instances_[id];
  const std::lock_guard lock(instance.Mutex);
  instance.SettledThrough = instance.LastStored = instance.Sequence;
  instance.LostThrough = 0;
}

void UnflushedWrites::ForgetAll() {
  for (unsigned id = 0; id < instances_.size(); ++id) Forget(static_cast<uint8_t>(id));
}

}  // namespace QorCoreClient
