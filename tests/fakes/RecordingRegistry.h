#pragma once
// A file-system objects registry for tests that keeps no objects: it records
// the names added (after BeforeAdd runs) and writes every removal to the call
// log, when it has one, as "registry remove <name> <time> <type>". Queries
// answer nothing; Flush and Stop do nothing. An unsynced add gets a mark (from
// 1) and is durable once MakeDurable with it (after BeforeMakeDurable runs)
// or a durable add has returned.
//
// Thread safety: every call may come from any thread; set BeforeAdd and
// BeforeMakeDurable before the code under test runs.

#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "tests/fakes/CallLog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorTest {

class RecordingRegistry : public QorCore::IFileSystemObjectsRegistryInternal {
 public:
  explicit RecordingRegistry(std::shared_ptr<CallLog> log = nullptr);

  void AddObject(const QorCore::IFileSystemObject& object) override;
  uint64_t AddObjectUnsynced(const QorCore::IFileSystemObject& object) override;
  void MakeDurable(uint64_t mark) override;
  void RemoveObject(const QorCore::IFileSystemObject& object) override;
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetAllObjects() override { return {}; }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetDatastores() override { return {}; }
  std::shared_ptr<QorCore::IFileSystemObject> FindDatastore(const uint64_t&) override { return nullptr; }
  void Flush() override {}
  void Stop() override {}

  // The names added, in call order.
  std::vector<std::string> Names();
  // The names added that are durable, in call order.
  std::vector<std::string> DurableNames();

  std::function<void()> BeforeAdd;
  std::function<void(uint64_t mark)> BeforeMakeDurable;

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  std::vector<std::string> names_;
  // The mark of each name (its index in names_ plus 1), and the last durable.
  uint64_t durable_ = 0;
};

}  // namespace QorTest
