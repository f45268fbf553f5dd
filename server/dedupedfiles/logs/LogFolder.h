#pragma once
// The folder of the server's own log files as clients see it: its files are
// named by their paths relative to the folder, "/"-separated ("old/<name>"
// for a file in the sub-folder "old"), so that every name a listing gives can
// be handed back to save that file.
//
// A name comes from a client and must not reach past the folder. Resolve
// refuses with 8 (QorInvalidParameter), before anything is opened: an empty
// name, an embedded NUL, an absolute path, an empty or ".." component, a
// path that resolves outside the folder once symbolic links are followed,
// and an existing entry that is not a regular file. A name that names
// nothing is not refused here: opening it reports the missing file.
//
// Errors: InvalidOperationException with code 8 for refused names;
// FilesystemException (14) when the folder itself cannot be resolved or
// walked.
//
// Thread safety: holds only the folder's path; any number of threads.

#include "server/foundation/files/IFileFactory.h"

#include <filesystem>
#include <string>
#include <vector>

namespace QorCore {

class LogFolder {
 public:
  // The longest name a listing gives: the 255-byte field of a log-file
  // description less its terminator.
  static constexpr size_t MaxNameBytes = 254;

  // `folder`: the configured log folder; empty names the current directory,
  // where the log writer then writes.
  explicit LogFolder(const std::string& folder);

  // The names of the regular files below the folder (sub-folders included),
  // in the order the walk gives; names longer than MaxNameBytes and entries
  // Resolve would refuse are left out. A missing folder lists nothing.
  std::vector<std::string> ListNames(QorMisc::Filesystem::IFileFactory& files) const;

  // The path to open for a client's name (symbolic links resolved), or the
  // plain joined path when nothing exists there.
  std::string Resolve(const std::string& name) const;

  // The folder joined with a listed name, without checks.
  std::string PathOf(const std::string& name) const;

 private:
  // Resolve without throwing: empty when refused.
  std::string TryResolve(const std::string& name, std::string& refusal) const;

  std::filesystem::path folder_;
};

}  // namespace QorCore
