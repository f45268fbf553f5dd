#pragma once
// A power loss for SQLite databases: a VFS, installed as the default while an
// object of this class lives, that forwards to the VFS it replaced and keeps,
// for every file it opened, the file's bytes as of the start of its last
// successful sync. A power loss leaves exactly those: LoseTo writes each
// synced image into another directory (a file never synced is not there at
// all), where a new connection finds what a restart after the loss would.
// Files the VFS did not see synced (the shared-memory index) are rebuilt by
// SQLite. FailSyncs makes every sync fail instead, as Linux fails an fsync:
// the bytes it could not write are dropped (their pages marked clean), so a
// later sync that succeeds leaves the synced image's old bytes there (zeros
// past its end) until a later write covers them again; the failed file's
// errno (SQLITE_FCNTL_LAST_ERRNO) reads EIO. BeforeSync holds the syncs.
//
// Thread safety: any thread may use the databases; the images are kept under
// a mutex. One object at a time; it must outlive the connections it saw open.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace QorSimpleFilesTest {

class SQLitePowerLoss {
 public:
  SQLitePowerLoss() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "qor-power-loss";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = &Delete;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SQLitePowerLoss() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  SQLitePowerLoss(const SQLitePowerLoss&) = delete;
  SQLitePowerLoss& operator=(const SQLitePowerLoss&) = delete;

  // What survives a loss of power now: the synced image of every file below
  // `from`, written under the same names below `to`.
  void LoseTo(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    std::lock_guard lock(mutex_);
    for (const auto& [path, image] : synced_) {
      const auto relative = std::filesystem::path(path).lexically_relative(from);
      if (relative.empty() || *relative.begin() == "..") continue;
      std::filesystem::create_directories((to / relative).parent_path());
      std::ofstream out(to / relative, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.Bytes.data()), static_cast<std::streamsize>(image.Bytes.size()));
    }
  }

  size_t SyncCount() {
    std::lock_guard lock(mutex_);
    return syncs_;
  }

  // While on, every sync fails (SQLITE_IOERR_FSYNC) and keeps nothing, as a
  // disk that failed to write would.
  void FailSyncs(bool on) { failSyncs_.store(on); }
  // Called at the start of every sync, with the file's path, on the syncing
  // thread (a test holds syncs there); empty: none.
  void BeforeSync(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(hookMutex_);
    beforeSync_ = std::move(hook);
  }

  size_t FailedSyncCount() const { return failedSyncs_.load(); }

 private:
  // Ours first, the replaced VFS's file right behind it.
  struct File {
    sqlite3_file Base;
    SQLitePowerLoss* Owner;
    std::string* Path;
    int LastErrno;
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static SQLitePowerLoss* OwnerOf(sqlite3_vfs* vfs) { return static_cast<SQLitePowerLoss*>(vfs->pAppData); }
  static File* Cast(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    SQLitePowerLoss* owner = OwnerOf(vfs);
    File* ours = Cast(file);
    std::memset(ours, 0, sizeof(File));
    const int result = owner->real_->xOpen(owner->real_, name, ours->Real(), flags, outFlags);
    if (result != SQLITE_OK) return result;
    ours->Owner = owner;
    ours->Path = new std::string(name != nullptr ? name : "");
    ours->Base.pMethods = owner->MethodsFor(ours->Real()->pMethods);
    return SQLITE_OK;
  }

  // A deleted file is gone after the loss too (SQLite syncs the directory
  // when it must).
  static int Delete(sqlite3_vfs* vfs, const char* name, int syncDirectory) {
    SQLitePowerLoss* owner = OwnerOf(vfs);
    const int result = owner->real_->xDelete(owner->real_, name, syncDirectory);
    std::lock_guard lock(owner->mutex_);
    owner->synced_.erase(name);
    owner->dropped_.erase(name);
    return result;
  }

  // One forwarding table per table of the replaced VFS (their versions
  // differ between main files and others).
  const sqlite3_io_methods* MethodsFor(const sqlite3_io_methods* real) {
    std::lock_guard lock(mutex_);
    auto& methods = methods_[real];
    if (methods.xClose != nullptr) return &methods;
    methods = *real;
    methods.xClose = [](sqlite3_file* file) {
      File* ours = Cast(file);
      const int result = ours->Real()->pMethods->xClose(ours->Real());
      delete ours->Path;
      ours->Path = nullptr;
      return result;
    };
    methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Cast(f)->Real()->pMethods->xRead(Cast(f)->Real(), b, n, o);
    };
    methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      const int result = Cast(f)->Real()->pMethods->xWrite(Cast(f)->Real(), b, n, o);
      Cast(f)->Owner->Rewritten(*Cast(f), static_cast<uint64_t>(o), static_cast<uint64_t>(n));
      return result;
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      Cast(f)->Owner->Rewritten(*Cast(f), static_cast<uint64_t>(size), UINT64_MAX);
      return Cast(f)->Real()->pMethods->xTruncate(Cast(f)->Real(), size);
    };
    methods.xSync = [](sqlite3_file* f, int flags) {
      File* ours = Cast(f);
      ours->Owner->RunBeforeSync(*ours->Path);
      if (ours->Owner->failSyncs_.load()) {
        ours->Owner->failedSyncs_.fetch_add(1);
        ours->Owner->Drop(*ours);
        ours->LastErrno = EIO;
        return SQLITE_IOERR_FSYNC;
      }
      // What a sync makes durable is what was written before it began:
      // bytes written while it runs are not kept.
      Image image = ours->Owner->Read(*ours);
      const int result = ours->Real()->pMethods->xSync(ours->Real(), flags);
      if (result == SQLITE_OK) ours->Owner->Keep(*ours, std::move(image));
      return result;
    };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return Cast(f)->Real()->pMethods->xFileSize(Cast(f)->Real(), size);
    };
    methods.xLock = [](sqlite3_file* f, int l) { return Cast(f)->Real()->pMethods->xLock(Cast(f)->Real(), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return Cast(f)->Real()->pMethods->xUnlock(Cast(f)->Real(), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return Cast(f)->Real()->pMethods->xCheckReservedLock(Cast(f)->Real(), out);
    };
    methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      if (op == SQLITE_FCNTL_LAST_ERRNO && Cast(f)->LastErrno != 0) {
        *static_cast<int*>(arg) = Cast(f)->LastErrno;
        return SQLITE_OK;
      }
      return Cast(f)->Real()->pMethods->xFileControl(Cast(f)->Real(), op, arg);
    };
    methods.xSectorSize = [](sqlite3_file* f) { return Cast(f)->Real()->pMethods->xSectorSize(Cast(f)->Real()); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Cast(f)->Real()->pMethods->xDeviceCharacteristics(Cast(f)->Real());
    };
    if (real->iVersion >= 2) {
      methods.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return Cast(f)->Real()->pMethods->xShmMap(Cast(f)->Real(), page, size, extend, out);
      };
      methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return Cast(f)->Real()->pMethods->xShmLock(Cast(f)->Real(), offset, n, flags);
      };
      methods.xShmBarrier = [](sqlite3_file* f) { Cast(f)->Real()->pMethods->xShmBarrier(Cast(f)->Real()); };
      methods.xShmUnmap = [](sqlite3_file* f, int remove) {
        return Cast(f)->Real()->pMethods->xShmUnmap(Cast(f)->Real(), remove);
      };
    }
    if (real->iVersion >= 3) {
      // No memory mapping: every read goes through xRead.
      methods.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
      };
      methods.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    }
    return &methods;
  }

  void RunBeforeSync(const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(hookMutex_);
      hook = beforeSync_;
    }
    if (hook) hook(path);
  }

  struct Image {
    uint64_t Order = 0;
    std::vector<unsigned char> Bytes;
  };

  // Numbered in the order read (under the mutex): syncs of one file on
  // several threads keep the latest image read, never an older one last.
  Image Read(File& file) {
    std::lock_guard lock(mutex_);
    Image image;
    image.Order = ++reads_;
    sqlite3_int64 size = 0;
    if (file.Real()->pMethods->xFileSize(file.Real(), &size) != SQLITE_OK) {
      ADD_FAILURE() << "cannot size " << *file.Path;
      return image;
    }
    image.Bytes.resize(static_cast<size_t>(size));
    if (size > 0 &&
        file.Real()->pMethods->xRead(file.Real(), image.Bytes.data(), static_cast<int>(size), 0) != SQLITE_OK) {
      ADD_FAILURE() << "cannot read back " << *file.Path;
    }
    return image;
  }

  // What the disk keeps of a file, by offset, where a failed sync dropped
  // the bytes (-1: nothing dropped there).
  using Dropped = std::vector<int>;

  // A failed sync drops every byte that differs from the synced image.
  void Drop(File& file) {
    Image now = Read(file);
    std::lock_guard lock(mutex_);
    const auto synced = synced_.find(*file.Path);
    const std::vector<unsigned char> none;
    const std::vector<unsigned char>& kept = synced == synced_.end() ? none : synced->second.Bytes;
    Dropped& dropped = dropped_[*file.Path];
    if (dropped.size() < now.Bytes.size()) dropped.resize(now.Bytes.size(), -1);
    for (size_t i = 0; i < now.Bytes.size(); ++i) {
      const int old = i < kept.size() ? kept[i] : 0;
      if (dropped[i] < 0 && now.Bytes[i] != old) dropped[i] = old;
    }
  }

  void Rewritten(File& file, uint64_t offset, uint64_t length) {
    std::lock_guard lock(mutex_);
    const auto found = dropped_.find(*file.Path);
    if (found == dropped_.end()) return;
    const uint64_t end = std::min<uint64_t>(found->second.size(), length == UINT64_MAX ? UINT64_MAX : offset + length);
    for (uint64_t i = offset; i < end; ++i) found->second[i] = -1;
  }

  void Keep(File& file, Image image) {
    std::lock_guard lock(mutex_);
    ++syncs_;
    if (const auto found = dropped_.find(*file.Path); found != dropped_.end()) {
      for (size_t i = 0; i < image.Bytes.size() && i < found->second.size(); ++i) {
        if (found->second[i] >= 0) image.Bytes[i] = static_cast<unsigned char>(found->second[i]);
      }
    }
    Image& kept = synced_[*file.Path];
    if (image.Order > kept.Order) kept = std::move(image);
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::map<const sqlite3_io_methods*, sqlite3_io_methods> methods_;
  std::map<std::string, Image> synced_;
  std::map<std::string, Dropped> dropped_;
  uint64_t reads_ = 0;
  size_t syncs_ = 0;
  std::atomic<bool> failSyncs_{false};
  std::mutex hookMutex_;
  std::function<void(const std::string&)> beforeSync_;
  std::atomic<size_t> failedSyncs_{0};
};

}  // namespace QorSimpleFilesTest
