#pragma once
// The check, before a server starts (every start of the server runs it, and
// a host may run it first), that the paths of a configuration which must name
// a folder (the log folder, the simple and the deduped files' locations) or a
// file (the statistics, the event log) do not name an existing thing of the
// other kind. Such a path would start a server
// that writes no log at all, or one that fails only on first use; refused
// here, nothing has been written yet.
//
// A path not set, or not there yet, passes: the server makes it. A path
// through a file (a trailing slash after a file's name, or a path below a
// file) does not: nothing can be made there.
//
// Errors: throws std::invalid_argument with
//   configuration member "<member>" names <path>: Not a directory; it must name a folder
// (or "Is a directory; it must name a file"; for a path through a file
// "Not a directory; it must name a folder" or "Not a directory; the folders
// on its way must be folders"), the member spelled as the JSON
// form names it ("localLogFilePath") or as the XML form does
// ("LocalLogFilePath", the key's own name, which the server's start uses
// whatever its configuration's form). Reads nothing but the file system's
// entries.

#include "server/config/IServiceConfiguration.h"

namespace QorMisc {

enum class ConfigurationForm { Json, Xml };

void CheckConfiguredPathKinds(const IServiceConfiguration& configuration, ConfigurationForm form);

}  // namespace QorMisc
