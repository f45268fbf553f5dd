/*
 * Compares the thread's pending signals before and after the guarded scope to decide whether a
 * SIGPIPE is this scope's to consume.
 */
#include "server/redis/SigpipeBlock.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace Redis {

namespace {

sigset_t OnlySigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  pendingBefore_ = SigpipePending();
  const sigset_t pipe = OnlySigpipe();
  pthread_sigmask(SIG_BLOCK, &pipe, &previousMask_);
}

SigpipeBlock::~SigpipeBlock() {
  if (!pendingBefore_ && SigpipePending()) {
    const sigset_t pipe = OnlySigpipe();
    // A zero timeout polls instead of waiting; only an interrupted call is repeated.
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  // Comes last, because unblocking delivers a SIGPIPE that is still pending.
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

}  // namespace Redis
