#pragma once
// Entry headers and custom metadata of any entry of the deduped-file tree,
// read and written straight from storage: for directories, and for files
// nobody has open (an open cumulative file answers through its
// reader/writer).
//
// Where they lie. A file keeps its 44-byte EntryHeader at the start of its
// index file and its custom metadata in "<name>.custommd" beside it. A
// directory keeps both inside itself: ".dedupeddirmetadata" (exactly the
// header, format 5) and ".dedupeddircustommetadata" (a CustomMetadataBlock).
// A path naming a file is taken as a file: the file test comes first.
//
// Lazily made. A directory's header file is written (three equal times, the
// new file's id) by the first ReadHeader; a custom metadata file, zeroed
// whole, by the first access of any kind, reading included.
//
// Paths are full storage paths ("/" separated, the root included). Errors:
// InvalidOperationException 84 "Deduped file system entry does not exist"
// for a path that is neither file nor directory; the metadata refusals of
// CustomMetadataEntries (92, 8, 90, 91), checked before storage is touched;
// errors of the file factory pass unchanged.
//
// Not thread safe by itself: the deduped file service calls it under its
// mutex. The factory must outlive the object.

#include "qor/CustomMetadataBlock.h"
#include "qor/DedupedFileInfo.h"
#include "qor/DedupedFileSystemEntry.h"
#include "server/dedupedfiles/formats/EntryHeader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace QorMisc::Filesystem {
class IFileFactory;
}

namespace QorCore::DedupedFileIo {

inline constexpr std::string_view DirectoryHeaderFileName = ".dedupeddirmetadata";
inline constexpr std::string_view DirectoryCustomMetadataFileName = ".dedupeddircustommetadata";
// The index format a directory's header carries.
inline constexpr uint32_t DirectoryEntryFormat = 5;

class EntryMetadataFiles {
 public:
  // What lies at a path: 0 nothing, 1 a file, 2 a directory; and the file
  // that holds the asked-for part of it (empty for nothing).
  struct Location {
    std::string Path;
    int32_t EntryType = 0;
  };

  explicit EntryMetadataFiles(QorMisc::Filesystem::IFileFactory& factory) : factory_(factory) {}

  Location ResolveEntryHeaderPath(const std::string& path);
  Location ResolveCustomMetadataPath(const std::string& path);

  // The entry's header; `created` (when given) tells whether a directory's
  // header file was written just now. A file without its index file's header
  // fails the assertion "entryType == QorDataStructs::DfsetDirectory" (76).
  EntryHeader ReadHeader(const std::string& path, bool* created = nullptr);
  void WriteEntryHeader(const std::string& path, const EntryHeader& header);
  // Format 5 with zero sizes for a directory; the header's fields for
  // formats 1 to 4; all zero for anything else. Handle -1, Mode 0.
  QorDataStructs::DedupedFileInfo GetEntryInfo(const std::string& path);

  // The stored block; `fresh` when it was just made (or was empty).
  std::unique_ptr<CustomMetadataBlock> ReadEntryCustomMetadata(const std::string& path, bool& fresh);
  void WriteEntryCustomMetadata(const std::string& path, const CustomMetadataBlock& block);
  // The value operations move the header's times unless `withHeader` is
  // false: the index of an open file is its reader/writer's, which writes
  // its header itself.
  // The whole block; the access time moves.
  void GetEntryCustomMetadata(const std::string& path, CustomMetadataBlock& destination, bool withHeader = true);
  // The access time moves when the key is found.
  std::string GetEntryMetadataValue(const std::string& key, const std::string& path, bool withHeader = true);
  // A key present gets the new value (no second entry for it); the metadata
  // change time moves.
  void SetEntryMetadataValue(const std::string& key, const std::string& value, const std::string& path,
                             bool withHeader = true);
  // A key not present changes nothing, times included.
  void DeleteEntryMetadataValue(const std::string& key, const std::string& path, bool withHeader = true);

  // The directory's modification time becomes now; 7 "File system entry is
  // not a directory" for a file.
  void SetDirectoryModificationTime(const std::string& path);
  // Removes both metadata files of a directory where they exist.
  void DeleteDirectoryMetadataFiles(const std::string& path);

  // The last component is one of the two directory metadata file names.
  static bool IsDirectoryMetadataFileName(std::string_view name);
  // The last component, as a whole, matches ".*\.bmp", ".*\.ownbmp" or
  // ".*\.custommd" (case-sensitive): a cumulative file's side file.
  static bool IsSideFileName(std::string_view name);

 private:
  QorMisc::Filesystem::IFileFactory& factory_;
};

}  // namespace QorCore::DedupedFileIo
