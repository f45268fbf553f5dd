#pragma once
// A file-system objects registry for tests that keeps no objects: it records
// the names added (after BeforeAdd runs) and writes every removal to the call
// log, when it has one, as "registry remove <name> <time> <type>". Queries
// answer nothing; Flush and Stop do nothing.
//
// Thread safety: every call may come from any thread; set BeforeAdd before
// the code under test runs.

#include "server/simplefiles/registry/IFileSystemObjectsRegistry.h"
#include "tests/fakes/CallLog.h"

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
  void RemoveObject(const QorCore::IFileSystemObject& object) override;
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetAllObjects() override { return {}; }
  std::vector<std::shared_ptr<QorCore::IFileSystemObject>> GetDatastores() override { return {}; }
  std::shared_ptr<QorCore::IFileSystemObject> FindDatastore(const uint64_t&) override { return nullptr; }
  void Flush() override {}
  void Stop() override {}

  // The names added, in call order.
  std::vector<std::string> Names();

  std::function<void()> BeforeAdd;

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  std::vector<std::string> names_;
};

}  // namespace QorTest
