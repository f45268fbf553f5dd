#pragma once
// Keeps a write on a connection the peer has closed from ending the process:
// while a SigpipeBlock lives, SIGPIPE is blocked in the calling thread, and a
// SIGPIPE raised for this thread meanwhile is taken off the pending set before
// the thread's own mask comes back. The write itself then fails with EPIPE,
// which the connection reports as an error.
//
// hiredis writes with write(2), which raises SIGPIPE on a broken connection;
// a host of the server library may keep the default disposition (which ends
// the process), so every hiredis call that may write runs inside one.
//
// A SIGPIPE that was pending for the thread before the block began is left
// pending. Not copyable; create and destroy it on the same thread.

#include <signal.h>

namespace Redis {

class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t previousMask_;
  bool pendingBefore_ = false;
};

}  // namespace Redis
