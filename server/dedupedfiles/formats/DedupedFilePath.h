#pragma once
// Names of deduped files and directories, and where they lie on storage.
//
// A name is relative to the deduped-files root, with "\" between its
// components; "/" appears only in a storage path, where the name is joined
// to the root. A name of one "\" is the root directory itself.
//
// Client names must stay inside the root and clear of the service's own
// files: CheckClientName refuses, with 8 (QorInvalidParameter), names that
// are empty or have an empty component (a leading separator left after
// normalising, say), a "." or ".." component, more than 254 bytes, a
// storage path over 4,095 bytes, a first component beginning ".stortmp"
// (the deletion folder), a component ".dedupeddirmetadata" or
// ".dedupeddircustommetadata" (directory side files), or a last component
// ending ".bmp", ".ownbmp" or ".custommd" (side files of cumulative files).
// The service's own names (deletion names) are not checked.
//
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace QorCore::DedupedFileIo {

// A name fits a 255-byte buffer with its terminator.
inline constexpr size_t MaxDedupedFileNameLength = 254;
// A storage path fits a 4,096-byte buffer with its terminator.
inline constexpr size_t MaxDedupedFilePathLength = 4095;

// Every "/" becomes "\"; then one leading separator goes when the name is
// longer than one character, and one trailing separator likewise.
std::string NormalizeName(std::string_view name);

// Throws InvalidOperationException (8) when the normalised `name` breaks a
// rule above, with the text `Invalid deduped file name "<name>": <why>`, the
// why naming the rule and the part that breaks it (e.g. `it has a part "..",
// which is not allowed`); `root` counts for the storage path's length.
void CheckClientName(const std::string& name, const std::string& root);

// The directory holding the normalised `name`: its parent, "\" for a name
// in the root, "\" for the root itself.
std::string GetDirectoryName(const std::string& name);

// The last component of a name (separators "\" and "/").
std::string_view LastComponent(std::string_view name);

// The storage path of the normalised `name`: `root`, "/", and the name with
// "/" between its components; the root itself for "\". Throws
// InvalidOperationException (8) when the path would exceed 4,095 bytes.
std::string JoinRoot(const std::string& root, const std::string& name);

}  // namespace QorCore::DedupedFileIo
