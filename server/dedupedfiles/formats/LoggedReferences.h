#pragma once
// References that a deduped file's match or write added in log mode sit in
// the session's ref-count logs until those are applied. Given back inline
// before that, a release could take a count to 0 that the log still raises,
// and the record would be erased while its first reference still names it.
// So the logs of those sessions are applied first.

#include "server/dedupedfiles/formats/ReaderWriterServices.h"
#include "qor/WriteSession.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace QorCore::DedupedFileIo {

// The sessions whose logs hold references counted in `refCountMode` for
// `session`: that session in log mode, none otherwise.
std::vector<boost::uuids::uuid> LoggedReferenceSessions(int32_t refCountMode,
                                                         const QorRemoteCommon::WriteSession& session);

// Applies the logs of the sessions. False when that failed (logged with
// `what` and the file's name): the references must then be kept, a leak
// being the lesser harm.
bool ApplyLoggedReferences(const ReaderWriterServices& services, const std::vector<boost::uuids::uuid>& sessions,
                           const char* what, const std::string& fileName);

}  // namespace QorCore::DedupedFileIo
