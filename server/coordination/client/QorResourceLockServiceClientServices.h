#pragma once
// The services of the resource-lock client: the instance registry, handed to
// the multi-instance back-end when one is built. Not owned; it outlives the
// client.

namespace QorMisc {
class IInstanceInfoProvider;
}  // namespace QorMisc

namespace QorCore::QorResourceLock {

struct QorResourceLockServiceClientServices {
  // Null where no instance registry exists (tests that stay in one
  // instance): a multi-instance back-end is then built without one.
  QorMisc::IInstanceInfoProvider* Instances = nullptr;
};

}  // namespace QorCore::QorResourceLock
