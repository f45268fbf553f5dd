#pragma once
// The integrity check (IIntegrityCheckService) over IntegrityCheckServices
// (datastore read locks as requester 5).
//
// The datastore check runs as one task on the global thread pool, which
// checks the datastores in parallel on the same pool, each under its
// datastore's read lock. Open and validation failures are recorded and the
// run goes on; a failure to read a datastore's name, take its lock or look it
// up in the registry leaves that datastore uncounted, and the run then ends
// unfinished: its record keeps that failure, which the progress then raises
// (the next start replaces it). So does a start that failed after it put its
// record in place, and a run that a destruction stopped.
//
// Construction checks nothing. Destruction stops a run under way (datastores
// not begun yet are skipped) and waits for its task, so that the services the
// task uses may go right after.

#include "server/simplefiles/integrity/IIntegrityCheckService.h"
#include "server/simplefiles/integrity/IntegrityCheckServiceConfig.h"
#include "server/simplefiles/integrity/IntegrityCheckServices.h"
#include "server/simplefiles/registry/IFileSystemObject.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace QorCore {

class IntegrityCheckService final : public IIntegrityCheckService {
 public:
  IntegrityCheckService(IntegrityCheckServiceConfig config, const IntegrityCheckServices& services);
  ~IntegrityCheckService() override;
  IntegrityCheckService(const IntegrityCheckService&) = delete;
  IntegrityCheckService& operator=(const IntegrityCheckService&) = delete;

  void CheckFileSystemSnapshot() override;
  void StartDatastoresIntegrityCheck() override;
  std::shared_ptr<const IntegrityCheckProgress> GetIntegrityCheckProgress() override;

 private:
  using ObjectList = std::vector<std::shared_ptr<IFileSystemObject>>;

  bool RegistryConfigured() const;
  // Lists the datastores into the current record and posts its run; under the
  // service mutex.
  void PostDatastoresIntegrityCheck();
  // The snapshot check's test of one datastore: it opens under its read lock.
  bool DatastoreOpens(uint64_t datastoreId);
  bool SimpleFileExists(const std::string& name);
  void CheckDatastoresIntegrity(const std::shared_ptr<IntegrityCheckProgress>& progress,
                                const std::shared_ptr<const ObjectList>& datastores);
  void CheckDatastore(IntegrityCheckProgress& progress, const IFileSystemObject& datastore);

  const IntegrityCheckServiceConfig config_;
  const IntegrityCheckServices services_;
  std::mutex mutex_;
  std::shared_ptr<IntegrityCheckProgress> progress_;
  std::atomic<bool> stopping_{false};
};

}  // namespace QorCore
