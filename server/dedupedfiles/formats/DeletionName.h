#pragma once
// The deletion folder and the names files take when they are marked for
// deletion. A marked file moves to ".stortmp\unlink-<last component>-<uuid>"
// (the UUID random, in its 36-character lower-case text form): out of its
// directory at once, and unique however often a name is deleted. The folder
// lies directly under the deduped-files root; only marked files lie there.
//
// A deletion name fits the 255-byte name buffer: a last component of more
// than 201 bytes is cut to 201 (the UUID keeps the name unique), so every
// file stays deletable.
//
// Pure functions but for the random UUID; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace QorCore::DedupedFileIo {

inline constexpr std::string_view DeletionFolderName = ".stortmp";
// The longest last component a deletion name keeps whole.
inline constexpr size_t MaxDeletionNameComponent = 201;

std::string GetDeletionFolderName();

// The deletion name of `name`. Failures of the random provider escape as the
// UUID library's entropy error.
std::string MakeDeletionName(std::string_view name);

// Whether `name`, with one leading and one trailing separator dropped,
// begins with ".stortmp": the folder itself and everything in it (and, as
// the stored names were always meant, any name starting with those bytes).
bool IsInDeletionFolder(std::string_view name);

}  // namespace QorCore::DedupedFileIo
