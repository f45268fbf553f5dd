#pragma once
// The note a rename onto an existing file leaves beside the file it
// replaces. The replaced file moves into the deletion folder before the
// renamed file can take its name; a crash between the two moves would
// otherwise leave a start to delete the replaced file while the rename never
// happened. The note, "<index path of the marked file>.replaced", holds the
// name the replaced file had (the client name below the root, as text, no
// terminator). It is made durable before the replaced file moves and removed,
// durably, once the renamed file has moved or the replaced file has gone
// back; a note found at start means the rename may not have completed.
//
// Storage failures are the file factory's exceptions. Pure functions of the
// factory; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace QorMisc::Filesystem {
class IFileFactory;
}  // namespace QorMisc::Filesystem

namespace QorCore::DedupedFileIo {

class ReplacedFileNote {
 public:
  static constexpr std::string_view Extension = ".replaced";
  // A stored name longer than this is no name the service gave.
  static constexpr size_t MaxNameSize = 4096;

  static std::string PathOf(const std::string& indexPath) { return indexPath + std::string(Extension); }
  // Whether `name` (a file name in the deletion folder) is a note.
  static bool IsNoteFileName(std::string_view name);
  // Writes the note for the file at `indexPath`, then syncs it and its
  // folder.
  static void Write(QorMisc::Filesystem::IFileFactory& files, const std::string& indexPath, const std::string& name);
  // The name a note holds; none when it is empty, too long or holds a NUL
  // (a note cut short by a crash before it was made durable guarded nothing).
  static std::optional<std::string> Read(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath);
  // Removes the note at `notePath` when there is one, and syncs its folder.
  static void Remove(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath);
};

}  // namespace QorCore::DedupedFileIo
