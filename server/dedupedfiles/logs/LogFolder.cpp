/*
 * Maps between names relative to the log folder and file paths, and refuses names that do not lead
 * to a file inside it. TryResolve holds the rules: it checks the text of the name first, then
 * follows symbolic links and compares the real locations. Resolve turns a refusal into an
 * exception, while ListNames silently drops the file, so both apply the same rules.
 */
#include "server/dedupedfiles/logs/LogFolder.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace QorCore {

namespace fs = std::filesystem;

namespace {

// Whether `inner` lies strictly below `outer` (both absolute and canonical).
bool LogFolderContains(const fs::path& outer, const fs::path& inner) {
  // Compares whole path components, not characters: "/var/logs/a" is not below "/var/log", because
  // "logs" differs from "log". Equal paths leave nothing of `inner` and give false.
  const auto [outerEnd, innerAt] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outerEnd == outer.end() && innerAt != inner.end();
}

}  // namespace

LogFolder::LogFolder(const std::string& folder) : folder_(folder.empty() ? fs::path(".") : fs::path(folder)) {}

std::vector<std::string> LogFolder::ListNames(QorMisc::Filesystem::IFileFactory& files) const {
  // Collected first: the walk swallows (and logs) what its callback throws.
  std::vector<std::string> paths;
  files.ForEachFile(
      folder_.string(), "", [&paths](const std::string& path) { paths.push_back(path); },
      QorMisc::Filesystem::WriteSessionId{}, true, false, true);
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string& path : paths) {
    // Purely textual: folder "/logs" and path "/logs/old/a.log" give "old/a.log". An empty result
    // means that no relative path could be formed.
    std::string name = fs::path(path).lexically_relative(folder_).generic_string();
    if (name.empty() || name.size() > MaxNameBytes) continue;
    std::string refusal;
    if (TryResolve(name, refusal).empty()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::string LogFolder::Resolve(const std::string& name) const {
  std::string refusal;
  std::string path = TryResolve(name, refusal);
  if (path.empty()) {
    throw QorMisc::InvalidOperationException(QorMisc::FormatString("Log file name '%s' refused: %s", name, refusal),
                                             QorDataStructs::QorInvalidParameter);
  }
  return path;
}

// Only joins the two parts and applies none of the checks of TryResolve, so it suits names that
// came from ListNames.
std::string LogFolder::PathOf(const std::string& name) const { return (folder_ / name).string(); }

// An empty result means refused, with the reason in `refusal`; failures of the file system itself
// are thrown instead.
std::string LogFolder::TryResolve(const std::string& name, std::string& refusal) const {
  if (name.empty()) {
    refusal = "the name is empty";
    return {};
  }
  if (name.find('\0') != std::string::npos) {
    refusal = "the name holds a NUL byte";
    return {};
  }
  if (name.front() == '/') {
    refusal = "the path is absolute";
    return {};
  }
  size_t start = 0;
  // The bound includes the end of the name, so that a trailing slash shows up: "old/" yields "old"
  // and then an empty component, which is refused.
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view component(name.data() + start, end - start);
    if (component.empty() || component == "..") {
      refusal = component.empty() ? "the path has an empty component" : "the path climbs out with \"..\"";
      return {};
    }
    start = end + 1;
  }

  std::error_code error;
  // The folder is made canonical as well, or a log folder reached through a symbolic link would
  // never match the resolved target.
  const fs::path folder = fs::canonical(folder_, error);
  if (error) {
    throw QorMisc::FilesystemException(
        QorMisc::FormatString("canonical failed with %d for %s", error.value(), folder_.string()));
  }
  const fs::path joined = folder_ / name;
  // Symbolic links, in the name's own components too, are followed to where
  // they lead.
  const fs::path target = fs::weakly_canonical(joined, error);
  if (error) {
    throw QorMisc::FilesystemException(
        QorMisc::FormatString("weakly_canonical failed with %d for %s", error.value(), joined.string()));
  }
  if (!LogFolderContains(folder, target)) {
    refusal = "the path leads outside the log folder";
    return {};
  }
  const fs::file_status status = fs::status(target, error);
  // Tested before `error`, which may also be set for a missing file. Such a name is not refused:
  // the joined path goes back, and it is left to the caller's open to report the absence.
  if (status.type() == fs::file_type::not_found) return joined.string();
  if (error) {
    throw QorMisc::FilesystemException(
        QorMisc::FormatString("stat failed with %d for %s", error.value(), target.string()));
  }
  if (!fs::is_regular_file(status)) {
    refusal = "the entry is not a regular file";
    return {};
  }
  // Returns the resolved path, the one the checks above were made on, and not the joined one.
  return target.string();
}

}  // namespace QorCore
