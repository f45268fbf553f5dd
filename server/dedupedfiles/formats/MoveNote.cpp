/*
 * Encodes, stores, reads back and settles the small checksummed record that guards a file's move.
 * Write makes the record durable and hands out its path, which Remove or RemoveAfterMove takes
 * once the move is over. After a crash, Read turns the stored bytes back into the two names
 * through Decode, and Settle uses them to bring the side files back to the index. The object
 * itself holds nothing but the two names.
 */
#include "server/dedupedfiles/formats/MoveNote.h"

#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DeletionName.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/files/IFileFactory.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <boost/crc.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace QorCore::DedupedFileIo {

namespace {

// 8 bytes of magic and three u32 fields make 20, the offset at which the names start.
static_assert(MoveNote::HeaderSize == MoveNote::Magic.size() + 3 * sizeof(uint32_t));
static_assert(MoveNote::MaxNameSize <= UINT32_MAX);

const QorMisc::Filesystem::WriteSessionId kMvnNoSession{};

// Covers the 16 bytes before the checksum field and then the names, leaving out bytes 16 to 19.
// Encode can therefore compute it while that field is still zero, and Decode can compare it with
// the stored value.
uint32_t MvnCrc(const uint8_t* header, const uint8_t* names, size_t namesSize) {
  boost::crc_32_type crc;
  crc.process_bytes(header, 16);
  crc.process_bytes(names, namesSize);
  return crc.checksum();
}

// Stores the value byte by byte, lowest first, so the layout does not depend on the machine:
// 0x01020304 is stored as 04 03 02 01. The caller makes sure that offset + 4 lies inside the
// buffer.
void MvnPut(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  const uint8_t little[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  std::memcpy(bytes.data() + offset, little, sizeof(little));
}

uint32_t MvnGet(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string MvnFolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

std::vector<uint8_t> MoveNote::Encode() const {
  // Checked before the casts to uint32_t below, and with the same limit Decode applies, so no name
  // is written that reading would refuse for its length.
  if (From.size() > MaxNameSize || To.size() > MaxNameSize) throw std::length_error("Moved name too long");
  std::vector<uint8_t> bytes(HeaderSize + From.size() + To.size(), 0);
  std::memcpy(bytes.data(), Magic.data(), Magic.size());
  MvnPut(bytes, 8, static_cast<uint32_t>(From.size()));
  MvnPut(bytes, 12, static_cast<uint32_t>(To.size()));
  std::memcpy(bytes.data() + HeaderSize, From.data(), From.size());
  std::memcpy(bytes.data() + HeaderSize + From.size(), To.data(), To.size());
  // Comes last, because the checksum takes in both sizes and both names, which must be in the
  // buffer by now.
  MvnPut(bytes, 16, MvnCrc(bytes.data(), bytes.data() + HeaderSize, From.size() + To.size()));
  return bytes;
}

std::optional<MoveNote> MoveNote::Decode(const uint8_t* bytes, size_t size) {
  // The size test comes first: it keeps the comparison and the reads of the three fields inside
  // the buffer.
  if (size < HeaderSize || std::memcmp(bytes, Magic.data(), Magic.size()) != 0) return std::nullopt;
  const uint32_t fromSize = MvnGet(bytes + 8);
  const uint32_t toSize = MvnGet(bytes + 12);
  // Sizes checked one by one before they are added: no sum wraps.
  if (fromSize == 0 || toSize == 0 || fromSize > MaxNameSize || toSize > MaxNameSize ||
      size != HeaderSize + fromSize + toSize) {
    return std::nullopt;
  }
  // The sizes have been matched against the buffer by now, so the checksum runs over exactly the
  // names and not past the end.
  if (MvnGet(bytes + 16) != MvnCrc(bytes, bytes + HeaderSize, fromSize + toSize)) return std::nullopt;
  MoveNote note;
  note.From.assign(reinterpret_cast<const char*>(bytes + HeaderSize), fromSize);
  note.To.assign(reinterpret_cast<const char*>(bytes + HeaderSize + fromSize), toSize);
  return note;
}

bool MoveNote::IsNoteFileName(std::string_view name) {
  // The name must be longer than the extension, so a bare ".moving" is not taken for a note.
  return name.size() > Extension.size() && name.substr(name.size() - Extension.size()) == Extension;
}

void MoveNote::SortNewestFirst(std::vector<std::string>& names) {
  // The times have one width: their text sorts as they do.
  std::sort(names.begin(), names.end(), std::greater<>());
}

std::string MoveNote::Write(QorMisc::Filesystem::IFileFactory& files, const std::string& rootPath,
                            const std::string& from, const std::string& to) {
  const std::vector<uint8_t> bytes = MoveNote{from, to}.Encode();
  const auto since1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Room for 16 hex digits and the terminator. The zero padding of the format gives every time the
  // same width, which SortNewestFirst relies on when it compares the names as text.
  char time[17];
  std::snprintf(time, sizeof(time), "%016llx", static_cast<unsigned long long>(since1970.count()));
  const std::string path =
      JoinRoot(rootPath, GetDeletionFolderName() + "\\move-" + time + "-" +
                             boost::uuids::to_string(QorMisc::NewRandomUuid()) + std::string(Extension));
  bool created = false;
  const auto file = files.OpenOrCreateWithParents(path, bytes.size(), created, kMvnNoSession);
  // Decode demands a size of exactly the header plus both names, so the file is given that length:
  // names of 5 and 7 bytes make 32.
  file->Resize(bytes.size());
  file->Write(0, bytes.size(), bytes.data(), QorMisc::Filesystem::FileIoOrigin::Start);
  // The contents are flushed and the file is closed before its folder is synced. Only then does
  // the caller get the path, so the renames start with both the note and its directory entry on
  // disk.
  file->Flush();
  file->Close();
  files.SyncDirectory(MvnFolderOf(path), kMvnNoSession);
  return path;
}

std::optional<MoveNote> MoveNote::Read(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath) {
  bool created = false;
  const auto file = files.OpenOrCreateWithParents(notePath, 0, created, kMvnNoSession);
  const uint64_t size = file->GetSize();
  // Bounds the size before a buffer of that size is allocated: at least 20 bytes, at most 20 + 2 *
  // 4096 = 8212.
  if (size < HeaderSize || size > HeaderSize + 2 * MaxNameSize) {
    file->Close();
    return std::nullopt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const uint64_t read = file->Read(0, size, bytes.data(), QorMisc::Filesystem::FileIoOrigin::Start);
  file->Close();
  // A short read leaves zeros at the end of the buffer, so it counts as no note.
  if (read != size) return std::nullopt;
  return Decode(bytes.data(), bytes.size());
}

void MoveNote::Remove(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath) {
  // A note already gone is no error, so removing twice does no harm.
  if (!files.FileExists(notePath, kMvnNoSession)) return;
  files.RemoveFile(notePath, kMvnNoSession);
  files.SyncDirectory(MvnFolderOf(notePath), kMvnNoSession);
}

void MoveNote::RemoveAfterMove(QorMisc::Filesystem::IFileFactory& files, const std::string& notePath,
                               const std::string& fileName) noexcept {
  try {
    Remove(files, notePath);
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::DedupedFileService, QorLogger::LogSeverity::Error, e,
                      "Failed to remove the move note of deduped file %s", fileName);
  }
}

bool MoveNote::Settle(ISimpleFileServiceInternal& files, const std::string& rootPath) const {
  const std::string from = JoinRoot(rootPath, From);
  const std::string to = JoinRoot(rootPath, To);
  const bool atFrom = files.SimpleFileExists(from);
  // Equal answers mean the index lies under both names or under neither, so nothing tells which
  // side the files belong to.
  if (atFrom == files.SimpleFileExists(to)) return false;
  const std::string& index = atFrom ? from : to;
  const std::string& other = atFrom ? to : from;
  bool moved = false;
  // With From "a" and To "b": if the index is at "b", "a.bmp" becomes "b.bmp", replacing one
  // already there. If it is at "a", "b.bmp" goes back to "a.bmp", unless "a.bmp" exists; then both
  // stay as they are.
  for (const std::string_view suffix : SideSuffixes) {
    const std::string left = other + std::string(suffix);
    const std::string joined = index + std::string(suffix);
    if (!files.SimpleFileExists(left)) continue;
    if (files.SimpleFileExists(joined)) {
      if (atFrom) continue;
      files.DeleteSimpleFile(joined);
    }
    // A failure here leaves the suffixes handled before it in place. Settle can be run again:
    // those files no longer exist under the other name and are skipped.
    const QorDataStructs::QorErrorCodes code = files.RenameSimpleFile(left, joined);
    if (code != QorDataStructs::QorNoError) {
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Failed to move %s back beside its deduped file", left), code);
    }
    moved = true;
  }
  return moved;
}

}  // namespace QorCore::DedupedFileIo
