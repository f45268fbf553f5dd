/*
 * Brings deduped file names into one form, refuses those a client may not use, and maps names to
 * storage paths. NormalizeName gives backslash-separated names without an outer separator;
 * CheckClientName trims nothing itself and so expects that form. JoinRoot turns the backslashes
 * into slashes below the storage root. A lone backslash stands for the root directory throughout.
 */
#include "server/dedupedfiles/formats/DedupedFilePath.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <array>

namespace QorCore::DedupedFileIo {

namespace {

bool DfpIsSeparator(char c) { return c == '\\' || c == '/'; }

bool DfpEndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The name alone does not tell a client which rule it broke: `why` says it.
[[noreturn]] void DfpRefuse(const std::string& name, const std::string& why) {
  throw QorMisc::InvalidOperationException(QorMisc::FormatString("Invalid deduped file name \"%s\": %s", name, why),
                                           QorDataStructs::QorInvalidParameter);
}

}  // namespace

std::string NormalizeName(std::string_view name) {
  std::string normalized(name);
  std::replace(normalized.begin(), normalized.end(), '/', '\\');
  // The size test keeps a lone separator, so "/" becomes the root name. Only one separator is
  // removed at each end: "//a/" still begins with a backslash afterwards, and CheckClientName
  // refuses its empty part.
  if (normalized.size() > 1 && normalized.front() == '\\') normalized.erase(0, 1);
  if (normalized.size() > 1 && normalized.back() == '\\') normalized.pop_back();
  return normalized;
}

void CheckClientName(const std::string& name, const std::string& root) {
  if (name.empty()) DfpRefuse(name, "it is empty");
  if (name == "\\") DfpRefuse(name, "it names the root directory");
  if (name.size() > MaxDedupedFileNameLength) {
    DfpRefuse(name, QorMisc::FormatString("it is %u bytes long, and at most %u are allowed", name.size(),
                                          MaxDedupedFileNameLength));
  }
  // The 1 is the slash JoinRoot puts after the root: "/data" with a three-byte name makes 5 + 1 +
  // 3 = 9 bytes. A root that already ends in a slash is counted one byte too long, which errs on
  // the strict side.
  if (root.size() + 1 + name.size() > MaxDedupedFilePathLength) {
    DfpRefuse(name,
              QorMisc::FormatString("its storage path under %s would be %u bytes long, and at most %u are allowed",
                                    root, root.size() + 1 + name.size(), MaxDedupedFilePathLength));
  }
  // Shown up to the NUL: a message is read as a C string, which would end there.
  if (const size_t nul = name.find('\0'); nul != std::string::npos) {
    DfpRefuse(name.substr(0, nul) + "...", QorMisc::FormatString("it holds a NUL byte at offset %u", nul));
  }
  static constexpr std::array<std::string_view, 2> kSideFiles{".dedupeddirmetadata", ".dedupeddircustommetadata"};
  static constexpr std::array<std::string_view, 3> kSideSuffixes{".bmp", ".ownbmp", ".custommd"};
  size_t start = 0;
  bool first = true;
  while (true) {
    // Splits at either separator. After a trailing one, `start` equals the name's size, which
    // substr accepts, and the empty component is refused below.
    const size_t end = name.find_first_of("\\/", start);
    const std::string_view component =
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty()) {
      DfpRefuse(name, "it has an empty part (two separators in a row, or one at its start or end)");
    }
    // As path steps these would let JoinRoot's result leave the root or give one file two names.
    // Only exact matches are refused, so "a..b" passes.
    if (component == "." || component == "..") {
      DfpRefuse(name, QorMisc::FormatString("it has a part \"%s\", which is not allowed", component));
    }
    // A prefix test on the first part only: ".stortmp1" is refused there, but the same text deeper
    // in the name is allowed.
    if (first && component.substr(0, 8) == ".stortmp") {
      DfpRefuse(name, QorMisc::FormatString("its first part \"%s\" begins with \".stortmp\", which the server keeps "
                                            "for its deletion folder",
                                            component));
    }
    // Tested at each depth, since any directory can have these files; the whole part must match.
    if (std::find(kSideFiles.begin(), kSideFiles.end(), component) != kSideFiles.end()) {
      DfpRefuse(name, QorMisc::FormatString("it has a part \"%s\", which the server keeps for the files of its "
                                            "directories",
                                            component));
    }
    // The suffixes matter only in the last part: a directory called "a.bmp" is accepted, a file
    // called "a.bmp" is not.
    if (end == std::string::npos) {
      for (const std::string_view suffix : kSideSuffixes) {
        if (DfpEndsWith(component, suffix)) {
          DfpRefuse(name, QorMisc::FormatString("its last part \"%s\" ends with \"%s\", which the server keeps for "
                                                "the files beside cumulative files",
                                                component, suffix));
        }
      }
      break;
    }
    first = false;
    start = end + 1;
  }
}

std::string GetDirectoryName(const std::string& name) {
  // The root is its own parent, so a loop that climbs with this function must stop at the root
  // name itself.
  if (name == "\\") return name;
  const size_t separator = name.find_last_of("\\/");
  // A name with no directory part, or with its only separator at the front, lies in the root;
  // returning substr(0, 0) would give an empty name instead.
  if (separator == std::string::npos || separator == 0) return "\\";
  return name.substr(0, separator);
}

// Trailing separators are dropped first, so a name ending in one still gives its last part; a name
// made only of separators gives an empty view. The result points into the caller's text and must
// not outlive it.
std::string_view LastComponent(std::string_view name) {
  while (!name.empty() && DfpIsSeparator(name.back())) name.remove_suffix(1);
  const size_t separator = name.find_last_of("\\/");
  return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

std::string JoinRoot(const std::string& root, const std::string& name) {
  // The root comes back exactly as given, with no slash added or removed and no length check.
  if (name == "\\") return root;
  std::string path = root;
  // "/data" and "/data/" lead to the same path. An empty root gets no slash, so the result stays
  // relative.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  const size_t nameStart = path.size();
  path += name;
  // Converts only the part after the root, so a backslash in the configured root survives.
  std::replace(path.begin() + static_cast<std::ptrdiff_t>(nameStart), path.end(), '\\', '/');
  // Measured on the finished path, so the limit also holds for names that did not go through
  // CheckClientName.
  if (path.size() > MaxDedupedFilePathLength) {
    throw QorMisc::InvalidOperationException(
        QorMisc::FormatString("The storage path of deduped file %s is too long", name),
        QorDataStructs::QorInvalidParameter);
  }
  return path;
}

}  // namespace QorCore::DedupedFileIo
