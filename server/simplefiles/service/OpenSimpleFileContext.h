#pragma once
// One open simple file of the simple file service: its path, the path of its
// local working copy (backed files only), the open file object and one entry
// per opener. The service's open-file table holds it by path while the file
// is open; every reader, writer and closer keeps its own shared reference.
//
// The file object is shared too: an I/O takes its own copy of the pointer, so
// the last close (which drops the context's copy) never frees a file object a
// flush, read or write is still using; the file closes when the last copy
// goes.
//
// States: Preparing (a create still makes the file, the first opener fills
// the file object or copies a backed file in from external storage, or a
// delete removes the file and its registry row), Open, Closing (the last
// opener of a backed file has gone and its working copy is being written out)
// and Detached (out of the table for good; never reopened: a later open makes a
// new context). Whoever finds a context Preparing or Closing waits for a
// change of state (WaitWhileBusy) without holding the table mutex.
//
// Thread safety: the fields below the mutex are guarded by it. Lock order of
// the service: id mutex, table mutex, a context's mutex.

#include "qor/CallerInfo.h"
#include "server/foundation/files/IFile.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorCore {

struct OpenSimpleFileContext {
  enum class State { Preparing, Open, Closing, Detached };

  OpenSimpleFileContext(std::string name, std::string localPath, bool backed)
      : Name(std::move(name)), LocalPath(std::move(localPath)), Backed(backed) {}

  // Blocks until the context is neither Preparing nor Closing; `lock` holds
  // Mutex.
  void WaitWhileBusy(std::unique_lock<std::mutex>& lock) {
    Changed.wait(lock, [this] { return CurrentState != State::Preparing && CurrentState != State::Closing; });
  }

  // Under Mutex.
  void SetState(State state) {
    CurrentState = state;
    Changed.notify_all();
  }

  // The file's path as its first opener named it; its SimpleFilePathKey is
  // the table key. A rename changes it under the table mutex and Mutex.
  std::string Name;
  // The local working copy; empty without backing.
  const std::string LocalPath;
  // True when the file object is the local working copy of an external file.
  const bool Backed;

  std::mutex Mutex;
  std::condition_variable Changed;
  State CurrentState = State::Preparing;
  // Null until the file is open, and after a backed file was written out.
  std::shared_ptr<QorMisc::Filesystem::IFile> File;
  // One entry per create or open not yet closed: the ref-count of the file.
  std::vector<QorDataStructs::CallerInfo> Openers;
  // Preparing for a create: the name is taken, the file may be on disk
  // already; a delete of the name is refused rather than waited for.
  bool Creating = false;
  // Preparing for a delete: the name is held until the file and its row are
  // gone, so that an open or a create of it comes after the delete instead
  // of reaching a file the delete then removes. Never Open.
  bool Deleting = false;
  // The registry's mark of a created file's row while that row may not be
  // durable yet (0 once it is): made durable before the file is first synced.
  std::atomic<uint64_t> RegistryMark{0};
  // The stamp (DirectoryEntrySyncs) of the file object's name while that
  // name may not be durable (made by this service, or found by an open); 0
  // once it is. A flush makes it durable first; a close too for a file this
  // service created (CloseSyncsName).
  std::atomic<uint64_t> NameStamp{0};
  std::atomic<bool> CloseSyncsName{false};
  // A backed file a create made as its working copy alone: its external file
  // does not exist yet, and the write-back makes it even when nothing was
  // written. Set before the context is Open; read by the write-back.
  bool ExternalMissing = false;
  // Writes and resizes of File in flight (they took it while Open). The
  // write-back of a backed file waits until none is left: one that went on
  // after the copy went out would change a working copy about to be removed,
  // and its caller would be told it succeeded.
  uint32_t Changes = 0;
};

}  // namespace QorCore
