#pragma once
// The note a deduped file's move leaves in the deletion folder while it runs.
// A move renames the index file first and its side files ("<name>.bmp",
// "<name>.ownbmp", "<name>.custommd") after: a crash between the renames
// would leave the index under one name and its side files under the other
// (a cumulative file then opens under neither; a file's custom metadata is
// lost to it). The note, ".stortmp\move-<time>-<uuid>.moving", holds both
// names; it is made durable before the first rename and removed once the
// last one is done or undone. A note found at start means the move may be cut
// short: the side files join the index wherever it lies (MoveNote::Settle).
// <time>, 16 lowercase hex digits of the nanoseconds since 1970 when the note
// was written, orders a start's notes: a note whose removal failed stays
// until then, while its names may be used again by later moves.
//
// Layout, integers little-endian, CRC-32 the common one:
//    0  "QDFMOVNT"
//    8  u32 size of the old name
//   12  u32 size of the new name
//   16  u32 CRC-32 of bytes 0..15 and both names
//   20  the old name, then the new name (names below the root, no terminator)
// A note that does not decode was cut short before it was durable: no move
// had begun.
//
// Storage failures are the file factory's and the simple file service's
// exceptions. Pure functions of their arguments but for the random UUID;
// any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QorMisc::Filesystem {
class IFileFactory;
}  // namespace QorMisc::Filesystem

namespace QorCore {
class ISimpleFileServiceInternal;
}  // namespace QorCore

namespace QorCore::DedupedFileIo {

struct MoveNote {
  static constexpr std::string_view Extension = ".moving";
  static constexpr std::array<char, 8> Magic{'Q', 'D', 'F', 'M', 'O', 'V', 'N', 'T'};
  static constexpr size_t HeaderSize = 20;
  // A stored name longer than this is no name the service gave.
  static constexpr size_t MaxNameSize = 4096;
  // The side files a move carries, by suffix.
  static constexpr std::array<std::string_view, 3> SideSuffixes{".bmp", ".ownbmp", ".custommd"};

  std::string From;
  std::string To;

  bool operator==(const MoveNote&) const = default;

  std::vector<uint8_t> Encode() const;
  // None for bytes that are not one whole note.
  static std::optional<MoveNote> Decode(const uint8_t* bytes, size_t size);

  // Whether `name` (a file name in the deletion folder) is a note.
  static bool IsNoteFileName(std::string_view name);
  // Note file names, newest first (by the time in their names).
  static void SortNewestFirst(std::vector<std::string>& names);
  // Writes the note of a move from `from` to `to` (names below the root
  // `rootPath`) into the deletion folder, syncs it and the folder, and
  // returns its path.
  static std::string Write(QorMisc::Filesystem::IFileFactory& files, const std::string& rootPath,
                           const std::string& from, const std::string& to);
  // The note at `notePath`; none when it does not decode.
  static std::optional<MoveNote> Read(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath);
  // Removes the note at `notePath` when there is one, and syncs its folder.
  static void Remove(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath);
  // Remove at the end of the move of deduped file `fileName`; a failure is
  // logged only (the next start settles the note left behind). Never throws.
  static void RemoveAfterMove(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath,
                              const std::string& fileName) noexcept;

  // Completes or undoes the move the note guards, as far as its side files
  // go: when the index lies under exactly one of the two names, every side
  // file under the other name moves beside it. Moved forward, a side file
  // already under the new name is left over from an earlier file and gives
  // way; not moved, one under the old name is the file's own and stays. An
  // index under both names or neither leaves everything as it is. Whether
  // anything moved.
  bool Settle(ISimpleFileServiceInternal& files, const std::string& rootPath) const;
};

}  // namespace QorCore::DedupedFileIo
