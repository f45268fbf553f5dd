/*
 * Finds the sessions whose ref-count logs may still hold a file's references, and applies those
 * logs so that the references can be given back inline. The two functions work as a pair: the list
 * from the first is the input of the second.
 */
#include "server/dedupedfiles/formats/LoggedReferences.h"

#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/BoostUuid.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/refcount/IRefCountLogService.h"

namespace QorCore::DedupedFileIo {

std::vector<boost::uuids::uuid> LoggedReferenceSessions(int32_t refCountMode,
                                                         const QorRemoteCommon::WriteSession& session) {
  if (refCountMode != IDedupeDataWriter::RefCountLogs) return {};
  return {QorMisc::ToBoostUuid(session.Id)};
}

// An empty list returns true without touching the service, so inline mode passes straight through.
bool ApplyLoggedReferences(const ReaderWriterServices& services, const std::vector<boost::uuids::uuid>& sessions,
                           const char* what, const std::string& fileName) {
  for (const boost::uuids::uuid& session : sessions) {
    try {
      services.RefCountLogs.FlushRefCountLogs(session, false);
    } catch (const std::exception& e) {
      QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                        "The references of %s in deduped file %s are kept: their ref-count logs could not be applied",
                        what, fileName);
      // The first failure ends the loop: logs of earlier sessions stay applied, later ones are not
      // tried.
      return false;
    }
  }
  return true;
}

}  // namespace QorCore::DedupedFileIo
