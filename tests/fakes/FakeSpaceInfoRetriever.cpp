/*
 * Serves the storage locations and space figures a test sets, copying them in and out under one
 * mutex so that a test can change them while other threads read.
 */
#include "tests/fakes/FakeSpaceInfoRetriever.h"

namespace QorTest {

FakeSpaceInfoRetriever::FakeSpaceInfoRetriever(QorMisc::StorageLocationList locations)
    : locations_(std::move(locations)) {}

void FakeSpaceInfoRetriever::GetStorageLocations(QorMisc::StorageLocationList& locations) {
  std::lock_guard lock(mutex_);
  locations = locations_;
}

void FakeSpaceInfoRetriever::SetWritable(size_t index, bool writable) {
  std::lock_guard lock(mutex_);
  // Readers see the new flag at their next GetStorageLocations.
  locations_.at(index).Writable = writable;
}

void FakeSpaceInfoRetriever::GetSpaceInfo(QorMisc::SpaceInfo& info) {
  std::lock_guard lock(mutex_);
  info = space_;
}

void FakeSpaceInfoRetriever::SetSpace(const QorMisc::SpaceInfo& space) {
  std::lock_guard lock(mutex_);
  space_ = space;
}

}  // namespace QorTest
