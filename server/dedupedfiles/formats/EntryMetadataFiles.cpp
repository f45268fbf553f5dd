/*
 * Reads and rewrites the headers and custom metadata of deduped-file entries directly in storage,
 * one open and close per access. A path is first resolved to the file holding the wanted part, and
 * nothing is cached, so each step resolves again. The value operations are read-modify-write
 * sequences: the header is read first, then the metadata block is read and perhaps changed and
 * stored, and the header goes back last with one time moved. Two such sequences interleaved on one
 * entry could lose an update, so callers must serialise them.
 */
#include "server/dedupedfiles/formats/EntryMetadataFiles.h"

#include "server/dedupedfiles/formats/CustomMetadataEntries.h"
#include "server/dedupedfiles/formats/DedupedFileClock.h"
#include "server/dedupedfiles/formats/DedupedFileHeader.h"
#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"

#include <array>
#include <filesystem>
#include <regex>
#include <vector>

namespace QorCore::DedupedFileIo {

namespace {

using QorMisc::Filesystem::FileIoOrigin;

const boost::uuids::uuid kEmfSession{};

// Being noreturn, it lets callers use the resolved location after their type check without another
// branch.
[[noreturn]] void EmfMissing() {
  throw QorMisc::InvalidOperationException("Deduped file system entry does not exist",
                                           QorDataStructs::QorDedupedFileDoesNotExist);
}

// A slash already at the end is not doubled: "/data" and "/data/" joined with "x" both give
// "/data/x".
std::string EmfJoin(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// Reads exactly `size` bytes at 0; a shorter file is damaged.
void EmfReadAll(QorMisc::Filesystem::IFile& file, void* buffer, uint64_t size) {
  if (file.Read(0, size, buffer, FileIoOrigin::Start) != size) {
    throw QorMisc::InvalidOperationException("Failed to read the metadata of file " + file.GetPath(),
                                             QorDataStructs::QorInvalidOperation);
  }
}

}  // namespace

// For a file the answer is the path itself, because its header is the start of the index file. The
// default Location, with type 0 and an empty path, stands for nothing found.
EntryMetadataFiles::Location EntryMetadataFiles::ResolveEntryHeaderPath(const std::string& path) {
  if (factory_.FileExists(path, kEmfSession)) return {path, QorDataStructs::DfsetFile};
  if (factory_.DirectoryExists(path, kEmfSession)) {
    return {EmfJoin(path, DirectoryHeaderFileName), QorDataStructs::DfsetDirectory};
  }
  return {};
}

EntryMetadataFiles::Location EntryMetadataFiles::ResolveCustomMetadataPath(const std::string& path) {
  if (factory_.FileExists(path, kEmfSession)) {
    // For "/root/a/b.txt" the folder is "/root/a" and the result "/root/a/b.txt.custommd", whereas
    // a directory's block lies inside the directory itself.
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    return {EmfJoin(folder, std::string(LastComponent(path)) + ".custommd"), QorDataStructs::DfsetFile};
  }
  if (factory_.DirectoryExists(path, kEmfSession)) {
    return {EmfJoin(path, DirectoryCustomMetadataFileName), QorDataStructs::DfsetDirectory};
  }
  return {};
}

// The open doubles as the existence test: `made` tells whether a directory's header must be
// composed and stored now, or an existing one decoded.
EntryHeader EntryMetadataFiles::ReadHeader(const std::string& path, bool* created) {
  const Location location = ResolveEntryHeaderPath(path);
  if (location.EntryType == 0) EmfMissing();
  bool made = false;
  const auto file = factory_.OpenOrCreateWithParents(location.Path, EntryHeader::Size, made, kEmfSession);
  EntryHeader header;
  if (made) {
    // The resolve step has just seen a file here, so a creation means that it vanished in between.
    // Only a directory's header may be made on demand.
    if (location.EntryType != QorDataStructs::DfsetDirectory) {
      QorMisc::FailAssertion("QorCore::ReadHeader",
                             "entryType == QorDataStructs::DfsetDirectory && "
                             "\"entryType == QorDataStructs::DfsetDirectory\"");
    }
    header.IndexFileFormat = DirectoryEntryFormat;
    // One reading of the clock serves all three times, so they start out equal.
    const int64_t now = DedupedFileNow();
    header.LastAccessTime = now;
    header.LastModificationTime = now;
    header.LastMetadataChangeTime = now;
    // The directory takes the identity of its header file; later calls decode this stored id and
    // do not ask storage again.
    header.FileId = file->GetFileId();
    std::array<uint8_t, EntryHeader::Size> bytes{};
    header.Encode(bytes.data());
    file->Write(0, bytes.size(), bytes.data(), FileIoOrigin::Start);
  } else {
    std::array<uint8_t, EntryHeader::Size> bytes{};
    EmfReadAll(*file, bytes.data(), bytes.size());
    header = EntryHeader::Decode(bytes.data());
  }
  file->Close();
  if (created != nullptr) *created = made;
  return header;
}

// Replaces only the first 44 bytes. In a file's index, the rest of the longer header and the
// entries behind it stay untouched, so this serves files and directories alike.
void EntryMetadataFiles::WriteEntryHeader(const std::string& path, const EntryHeader& header) {
  const Location location = ResolveEntryHeaderPath(path);
  if (location.EntryType == 0) EmfMissing();
  bool made = false;
  const auto file = factory_.OpenOrCreateWithParents(location.Path, EntryHeader::Size, made, kEmfSession);
  std::array<uint8_t, EntryHeader::Size> bytes{};
  header.Encode(bytes.data());
  file->Write(0, bytes.size(), bytes.data(), FileIoOrigin::Start);
  file->Close();
}

// Works in two stages: the 44 bytes common to every entry tell the format, and only formats 1 to 4
// have the longer header that adds block size, file size and block count.
QorDataStructs::DedupedFileInfo EntryMetadataFiles::GetEntryInfo(const std::string& path) {
  const EntryHeader entry = ReadHeader(path);
  QorDataStructs::DedupedFileInfo info;
  info.Handle = -1;
  info.Mode = 0;
  // Must return before the second read: a directory's path cannot be opened as an index file, and
  // its header file ends after the 44 bytes.
  if (entry.IndexFileFormat == DirectoryEntryFormat) {
    info.IndexFileFormat = DirectoryEntryFormat;
    info.LastAccessTime = entry.LastAccessTime;
    info.LastModificationTime = entry.LastModificationTime;
    info.LastMetadataChangeTime = entry.LastMetadataChangeTime;
    info.FileId = entry.FileId;
    return info;
  }
  // An unknown format leaves just the handle and mode set above, since the layout behind the
  // common bytes cannot be relied on.
  if (entry.IndexFileFormat < QorDataStructs::IfJolvBase ||
      entry.IndexFileFormat > QorDataStructs::IfCumulativeIncremental) {
    return info;
  }
  bool made = false;
  const auto file = factory_.OpenOrCreateWithParents(path, DedupedFileHeader::Size, made, kEmfSession);
  std::array<uint8_t, DedupedFileHeader::Size> bytes{};
  EmfReadAll(*file, bytes.data(), bytes.size());
  file->Close();
  const DedupedFileHeader header = DedupedFileHeader::Decode(bytes.data());
  info.IndexFileFormat = header.IndexFileFormat;
  info.BlockSize = header.BlockSize;
  info.FileSize = header.FileSize;
  info.BlockCount = header.BlockCount;
  info.LastAccessTime = header.LastAccessTime;
  info.LastModificationTime = header.LastModificationTime;
  info.LastMetadataChangeTime = header.LastMetadataChangeTime;
  info.FileId = header.FileId;
  return info;
}

std::unique_ptr<CustomMetadataBlock> EntryMetadataFiles::ReadEntryCustomMetadata(const std::string& path, bool& fresh) {
  const Location location = ResolveCustomMetadataPath(path);
  if (location.EntryType == 0) EmfMissing();
  auto block = std::make_unique<CustomMetadataBlock>();
  bool made = false;
  const auto file = factory_.OpenOrCreateWithParents(location.Path, CustomMetadataBlock::Size, made, kEmfSession);
  std::vector<uint8_t> bytes(CustomMetadataBlock::Size, 0);
  // An existing file of size 0 counts as new, as when an earlier call created it but its zeros
  // were never written. Without this the exact-size read below would throw on each access.
  fresh = made || file->GetSize() == 0;
  if (fresh) {
    // Storing the full zeroed block gives later calls a file long enough to read; the returned
    // block stays as constructed.
    file->Write(0, bytes.size(), bytes.data(), FileIoOrigin::Start);
  } else {
    EmfReadAll(*file, bytes.data(), bytes.size());
    block->Decode(bytes.data());
  }
  file->Close();
  return block;
}

// Stores the block whole from offset 0, so a caller changing one value must pass a block that was
// read before, or the other entries are lost.
void EntryMetadataFiles::WriteEntryCustomMetadata(const std::string& path, const CustomMetadataBlock& block) {
  const Location location = ResolveCustomMetadataPath(path);
  if (location.EntryType == 0) EmfMissing();
  bool made = false;
  const auto file = factory_.OpenOrCreateWithParents(location.Path, CustomMetadataBlock::Size, made, kEmfSession);
  std::vector<uint8_t> bytes(CustomMetadataBlock::Size);
  block.Encode(bytes.data());
  file->Write(0, bytes.size(), bytes.data(), FileIoOrigin::Start);
  file->Close();
}

void EntryMetadataFiles::GetEntryCustomMetadata(const std::string& path, CustomMetadataBlock& destination,
                                                bool withHeader) {
  // Read ahead of the metadata, so a missing entry or a header too short to read throws before
  // `destination` is changed. Without `withHeader` the empty header is a mere placeholder and is
  // not written.
  EntryHeader header = withHeader ? ReadHeader(path) : EntryHeader{};
  bool fresh = false;
  destination = *ReadEntryCustomMetadata(path, fresh);
  if (!withHeader) return;
  header.LastAccessTime = DedupedFileNow();
  WriteEntryHeader(path, header);
}

std::string EntryMetadataFiles::GetEntryMetadataValue(const std::string& key, const std::string& path,
                                                      bool withHeader) {
  CustomMetadataEntries::CheckKey(key);
  EntryHeader header = withHeader ? ReadHeader(path) : EntryHeader{};
  bool fresh = false;
  const auto block = ReadEntryCustomMetadata(path, fresh);
  // Looked up before the header is touched, so a lookup that throws leaves the access time as it
  // was.
  std::string value = CustomMetadataEntries::Get(*block, key);
  if (!withHeader) return value;
  header.LastAccessTime = DedupedFileNow();
  WriteEntryHeader(path, header);
  return value;
}

// Both checks precede the first storage access, so a refused key or value does not even create the
// metadata file. The block is stored before the header: a failure between the two leaves the new
// value in place with the old metadata change time.
void EntryMetadataFiles::SetEntryMetadataValue(const std::string& key, const std::string& value,
                                               const std::string& path, bool withHeader) {
  CustomMetadataEntries::CheckKey(key);
  CustomMetadataEntries::CheckValue(value);
  EntryHeader header = withHeader ? ReadHeader(path) : EntryHeader{};
  bool fresh = false;
  const auto block = ReadEntryCustomMetadata(path, fresh);
  CustomMetadataEntries::Set(*block, key, value);
  WriteEntryCustomMetadata(path, *block);
  // Made by this call, the metadata file's name lasts only once its folder
  // is synced: the value is answered as set.
  if (fresh) {
    // Resolving again yields the metadata file's path, whose parent is the folder to sync:
    // "/root/a" for the file "/root/a/b.txt", but "/root/d" itself for the directory "/root/d".
    const std::string folder = std::filesystem::path(ResolveCustomMetadataPath(path).Path).parent_path().string();
    factory_.SyncDirectory(folder.empty() ? std::string(".") : folder, kEmfSession);
  }
  if (!withHeader) return;
  header.LastMetadataChangeTime = DedupedFileNow();
  WriteEntryHeader(path, header);
}

void EntryMetadataFiles::DeleteEntryMetadataValue(const std::string& key, const std::string& path, bool withHeader) {
  CustomMetadataEntries::CheckKey(key);
  EntryHeader header = withHeader ? ReadHeader(path) : EntryHeader{};
  bool fresh = false;
  const auto block = ReadEntryCustomMetadata(path, fresh);
  // A fresh block holds no keys, so the search is skipped. Returning here avoids rewriting the
  // block and leaves the times alone, though the read above may already have created the zeroed
  // file.
  if (fresh || !CustomMetadataEntries::Delete(*block, key)) return;
  WriteEntryCustomMetadata(path, *block);
  if (!withHeader) return;
  header.LastMetadataChangeTime = DedupedFileNow();
  WriteEntryHeader(path, header);
}

void EntryMetadataFiles::SetDirectoryModificationTime(const std::string& path) {
  // Creates the header file if the directory has none yet, so this also works on a directory never
  // asked about before.
  EntryHeader header = ReadHeader(path);
  if (header.IndexFileFormat != DirectoryEntryFormat) {
    throw QorMisc::InvalidOperationException("File system entry is not a directory",
                                             QorDataStructs::QorInvalidOperation);
  }
  header.LastModificationTime = DedupedFileNow();
  WriteEntryHeader(path, header);
}

void EntryMetadataFiles::DeleteDirectoryMetadataFiles(const std::string& path) {
  // The path must name a directory: for a file the first location is the index file itself, which
  // the loop would remove. Both locations are resolved before the first removal.
  for (const Location& location : {ResolveEntryHeaderPath(path), ResolveCustomMetadataPath(path)}) {
    // The path is empty when nothing lies there, which makes the call a no-op; either file may be
    // absent because each is made only on first use.
    if (!location.Path.empty() && factory_.FileExists(location.Path, kEmfSession)) {
      factory_.RemoveFile(location.Path, kEmfSession);
    }
  }
}

bool EntryMetadataFiles::IsDirectoryMetadataFileName(std::string_view name) {
  const std::string_view last = LastComponent(name);
  return last == DirectoryHeaderFileName || last == DirectoryCustomMetadataFileName;
}

bool EntryMetadataFiles::IsSideFileName(std::string_view name) {
  // Compiled once, at the first call, and reused. The whole component must match: "a.bmp" and a
  // bare ".bmp" do, "a.bmp.txt" does not.
  static const std::array<std::regex, 3> kSideFiles{std::regex(R"(.*\.bmp)"), std::regex(R"(.*\.ownbmp)"),
                                                    std::regex(R"(.*\.custommd)")};
  // Copied into a string because std::regex_match has no overload for a string_view.
  const std::string last(LastComponent(name));
  for (const std::regex& pattern : kSideFiles) {
    if (std::regex_match(last, pattern)) return true;
  }
  return false;
}

}  // namespace QorCore::DedupedFileIo
