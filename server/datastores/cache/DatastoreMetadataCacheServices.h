#pragma once
// The services the datastore metadata cache works through, filled once by
// the assembly: the local file factory (every file of both levels) and the
// scheduler (the file cache's cleanup). Neither is owned; both outlive the
// cache, whose destructor only cancels its cleanup on the scheduler.

namespace QorMisc {
class ScheduledCall;
namespace Filesystem {
class IFileFactory;
}  // namespace Filesystem
}  // namespace QorMisc

namespace QorCore {

struct DatastoreMetadataCacheServices {
  QorMisc::Filesystem::IFileFactory& LocalFiles;
  QorMisc::ScheduledCall& Scheduler;
};

}  // namespace QorCore
