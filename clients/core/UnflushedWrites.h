#pragma once
// Per instance id: whether records stored since the last successful flush
// may have been lost with their server, so that a flush never reports
// durable what a reconnect may have dropped.
//
// A remote server keeps what a write session stored (records written,
// references raised) uncommitted until the session is flushed. A server that
// crashed and was started again has lost all that, and its Flush of a client
// id it no longer knows succeeds; a reconnect with the same client id would
// hide the loss. So:
// - NoteStored: after every flat call that may have stored something a flush
//   is to make durable, once it returned (anything but 50: a call failing
//   with 50 is repeated on the new connection or reported failed as a
//   whole). Each store gets a fresh sequence number of the id.
// - NoteReconnect: when the id's connection is made again or replaced
//   (whether that worked or not) while a store is newer than what the last
//   successful flush covered: every store so far may be lost.
// - FlushStarting gives the sequence number a flush attempt starts at (take
//   it anew for a repeat, so a repeat after a reconnect inside the flush
//   starts past the loss); FlushEnded with the start of the attempt whose
//   result the flush reports. With a loss marked, the flush must fail
//   (true); that failure clears the loss up to its start (the host writes
//   those records again) and counts them as no longer outstanding. Without a
//   loss, a successful flush covers the stores up to its start. A store noted
//   after a flush started is never covered by it: a write racing a flush
//   keeps its mark.
// - Forget: the instance was removed; nothing of it is outstanding.
//
// Ordering relied on: stores are noted under the registry read hold their
// call ran under, and reconnects happen under the write hold, so a reconnect
// sees every store whose call finished on the connection it replaces. A
// store, reconnect or flush end racing another flush's end is settled to the
// safe side: at worst a flush fails that did not need to.
//
// Thread safety: any thread; each id has its own lock, held for a few
// counter updates and never across a call. Sequence numbers only grow, so a
// flush ending after its instance was forgotten covers no later store.

#include <array>
#include <cstdint>
#include <mutex>

namespace QorCoreClient {

class UnflushedWrites {
 public:
  void NoteStored(uint8_t id);
  // Marks the stores outstanding now (if any) as maybe lost.
  void NoteReconnect(uint8_t id);
  uint64_t FlushStarting(uint8_t id);
  // True when the flush must fail: stores may have been lost.
  bool FlushEnded(uint8_t id, uint64_t start, bool succeeded);
  void Forget(uint8_t id);
  void ForgetAll();

 private:
  struct Instance {
    std::mutex Mutex;
    uint64_t Sequence = 0;
    uint64_t LastStored = 0;
    // Stores up to this one are durable or were reported for writing again.
    uint64_t SettledThrough = 0;
    // Stores up to this one may be lost; 0 for none.
    uint64_t LostThrough = 0;
  };

  std::array<Instance, 256> instances_;
};

}  // namespace QorCoreClient
