#pragma once
// A storage server started in this process through the exports of
// qor_local_server, on the host's default configuration in its own directory
// with the settings the record benchmark measures: the built-in dedupe cache,
// datastores in local files, no compression, and reference counting inline
// (no reference-count logs).
//
// Ownership: the object owns the server and stops it when destroyed.
// Thread safety: Api() may be used by any number of threads; construction,
// Stop and destruction by one thread while no call is in progress.
// Errors: construction and Stop throw std::runtime_error carrying the
// server's error code.

#include "qor/IStorageApi.h"

#include <cstdint>
#include <filesystem>

namespace QorBench {

class InProcessServer {
 public:
  // `directory` must not exist yet or be empty; it is created.
  explicit InProcessServer(const std::filesystem::path& directory);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  QorApi::IStorageApi& Api() const { return *server_; }

  // Apparent size of every file below the datastore folders.
  uint64_t DatastoreBytes() const;

  void Stop();

 private:
  std::filesystem::path directory_;
  QorApi::IStorageApi* server_ = nullptr;
};

}  // namespace QorBench
