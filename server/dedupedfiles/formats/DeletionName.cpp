/*
 * Builds the names under which files marked for deletion wait, and recognises those names again by
 * their folder prefix.
 */
#include "server/dedupedfiles/formats/DeletionName.h"

#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/foundation/util/RandomUuid.h"

#include <boost/uuid/uuid_io.hpp>

namespace QorCore::DedupedFileIo {

std::string GetDeletionFolderName() { return std::string(DeletionFolderName); }

std::string MakeDeletionName(std::string_view name) {
  // Bounds the result at 8 + 8 + 201 + 1 + 36 = 254 bytes; a shorter component is kept whole.
  const std::string_view component = LastComponent(name).substr(0, MaxDeletionNameComponent);
  std::string deletionName(DeletionFolderName);
  deletionName += "\\unlink-";
  deletionName += component;
  deletionName += '-';
  deletionName += boost::uuids::to_string(QorMisc::NewRandomUuid());
  return deletionName;
}

bool IsInDeletionFolder(std::string_view name) {
  // The string must be a named local, since the view below points into it.
  const std::string normalized = NormalizeName(name);
  return std::string_view(normalized).substr(0, DeletionFolderName.size()) == DeletionFolderName;
}

}  // namespace QorCore::DedupedFileIo
