/*
 * Keeps a small text file next to an index file that holds a name, and writes, reads and removes
 * it through the file factory. Write and Remove both end by syncing the folder, so that the note's
 * appearance or disappearance is itself durable. Read returns no name for contents that Write
 * could not have completed.
 */
#include "server/dedupedfiles/formats/ReplacedFileNote.h"

#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"

#include <filesystem>
#include <vector>

namespace QorCore::DedupedFileIo {

namespace {

const QorMisc::Filesystem::WriteSessionId kRfnNoSession{};

std::string RfnFolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

bool ReplacedFileNote::IsNoteFileName(std::string_view name) {
  // Strictly longer, so a file named just ".replaced", with no index name before it, is not a
  // note.
  return name.size() > Extension.size() && name.substr(name.size() - Extension.size()) == Extension;
}

void ReplacedFileNote::Write(QorMisc::Filesystem::IFileFactory& files, const std::string& indexPath,
                             const std::string& name) {
  const std::string path = PathOf(indexPath);
  bool created = false;
  const auto file = files.OpenOrCreateWithParents(path, name.size(), created, kRfnNoSession);
  // Cuts an existing longer note down, or its old tail would follow the new name.
  file->Resize(name.size());
  file->Write(0, name.size(), name.data(), QorMisc::Filesystem::FileIoOrigin::Start);
  // The contents are flushed before the folder is synced, so the folder entry is not made durable
  // ahead of the name.
  file->Flush();
  file->Close();
  files.SyncDirectory(RfnFolderOf(path), kRfnNoSession);
}

std::optional<std::string> ReplacedFileNote::Read(QorMisc::Filesystem::IFileFactory& files,
                                                  const std::string& notePath) {
  bool created = false;
  const auto file = files.OpenOrCreateWithParents(notePath, 0, created, kRfnNoSession);
  const uint64_t size = file->GetSize();
  if (size == 0 || size > MaxNameSize) return std::nullopt;
  std::string name(static_cast<size_t>(size), '\0');
  const uint64_t read = file->Read(0, size, name.data(), QorMisc::Filesystem::FileIoOrigin::Start);
  file->Close();
  // A short read would leave NUL padding in the string, so the byte count is compared as well.
  if (read != size || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

void ReplacedFileNote::Remove(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath) {
  if (!files.FileExists(notePath, kRfnNoSession)) return;
  files.RemoveFile(notePath, kRfnNoSession);
  files.SyncDirectory(RfnFolderOf(notePath), kRfnNoSession);
}

}  // namespace QorCore::DedupedFileIo
