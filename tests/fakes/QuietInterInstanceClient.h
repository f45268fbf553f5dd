#pragma once
// An inter-instance client with no other instance to tell: every notice and
// announcement does nothing, each compaction notice gets a new id. For tests
// of a single instance whose services must hold a client. Thread-safe.

#include "server/coordination/interinstance/IInterInstanceCommunicationClient.h"

#include <cstdint>
#include <functional>

namespace QorTest {

class QuietInterInstanceClient : public QorCore::InterInstanceCommunication::IInterInstanceCommunicationClient {
 public:
  using OperationId = QorCore::InterInstanceCommunication::OperationId;

  OperationId NotifyDatastoreIsGoingToBeCompacted(const uint64_t&) override {
    return ::QorResourceLock::NewOperationId();
  }
  void NotifyDatastoreCompactionFinished(const uint64_t&, const OperationId&, int32_t) override {}
  void BroadcastThisInstanceStarted() override {}
  void BroadcastThisInstanceStopping() override {}
  void NotifyOtherInstanceStarted(uint8_t) override {}
  void NotifyOtherInstanceStopping(uint8_t) override {}
  void SetNotificationCallback(std::function<void(uint8_t)>) override {}
};

}  // namespace QorTest
