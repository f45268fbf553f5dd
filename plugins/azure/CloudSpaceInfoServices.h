#pragma once
// What the cloud space information works through: the configuration (its
// capacity, read at each query), the host's second scheduler (the periodic
// count), the datastore factory it counts through, which the host builds
// after it (late-bound: before Bind and after Unbind a count is skipped and
// logged), and the statistics. None is owned; all outlive the retriever,
// whose destructor stops its periodic count on the scheduler.

#include "server/foundation/util/LateBound.h"

namespace QorMisc {
class IServiceConfigurationProvider;
class IStatService;
class ScheduledCall;
}  // namespace QorMisc

namespace QorCore {
class IDatastoreFactory;
}  // namespace QorCore

namespace QorAzure {

struct CloudSpaceInfoServices {
  const QorMisc::IServiceConfigurationProvider& Configuration;
  QorMisc::ScheduledCall& Scheduler;
  const QorMisc::LateBound<QorCore::IDatastoreFactory>& Datastores;
  // Null in a process without statistics: until a count has succeeded the
  // used space is 0.
  QorMisc::IStatService* Statistics = nullptr;
};

}  // namespace QorAzure
