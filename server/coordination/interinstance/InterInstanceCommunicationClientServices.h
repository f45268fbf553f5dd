#pragma once
// The services of the inter-instance client: the instance registry (the
// peers to tell), the lock client (the compaction notices' lock, the logs
// lock of a peer taken over, the switch between single- and multi-instance
// mode) and the local communication client (this instance's own share of a
// compaction notice). None is owned; all outlive the client, whose
// destructor calls none of them.

namespace QorMisc {
class IInstanceInfoProvider;
}  // namespace QorMisc

namespace QorCore::QorResourceLock {
class IQorResourceLockServiceClient;
}  // namespace QorCore::QorResourceLock

namespace QorCore::InterInstanceCommunication {
class ILocalCommunicationClient;

struct InterInstanceCommunicationClientServices {
  QorMisc::IInstanceInfoProvider& Instances;
  QorResourceLock::IQorResourceLockServiceClient& Locks;
  ILocalCommunicationClient& Local;
};

}  // namespace QorCore::InterInstanceCommunication
