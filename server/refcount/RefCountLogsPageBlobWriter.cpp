/*
 * Keeps a log as one image that is rebuilt in memory for each append. Write makes a fresh image
 * for a new file; for an existing one it loads the old image through PageBlobLogReadChecked, puts
 * the entries behind the last counted one, raises the count and stores the whole. Read goes
 * through the same check and copies out as many entries as the header counts. Nothing is kept
 * between calls, so each append starts from what the file holds.
 */
#include "server/refcount/RefCountLogsPageBlobWriter.h"

#include "platform/crash/CrashPoints.h"
#include "server/refcount/RefCountLogException.h"
#include "server/refcount/RefCountLogFileHeader.h"
#include "server/refcount/RefCountLogFileName.h"

#include <cstring>

namespace QorCore {

namespace {

using QorMisc::Filesystem::FileIoOrigin;

constexpr uint32_t kPageBlobLogWriteCrashPoint = 31;

// Reads the whole blob and checks its header against `datastoreId`; failures
// name `subject`.
std::vector<uint8_t> PageBlobLogReadChecked(QorMisc::Filesystem::IFile& file, uint64_t size, uint64_t datastoreId,
                                            const std::string& subject, RefCountLogFileHeader& header) {
  // Callers first make sure that size covers a header; ReadFrom and the subtraction below rely on
  // it. An empty result means that the read gave nothing: Write refuses that, Read takes it as a
  // log without entries.
  std::vector<uint8_t> buffer(size);
  if (file.Read(0, size, buffer.data(), FileIoOrigin::Start) == 0) return {};
  header = RefCountLogFileHeader::ReadFrom(buffer.data());
  if (!header.HasValidMagic()) RefCountLogException::ThrowCorrupted("Header magic mismatch in file %s", subject);
  if (header.DatastoreId != datastoreId) {
    RefCountLogException::ThrowCorrupted("Datastore ID mismatch in file %s", subject);
  }
  // A count beyond the blob would make the entries run past its end.
  if (header.EntryCount > (size - RefCountLogFileHeader::Size) / RefCountLogEntrySize) {
    RefCountLogException::ThrowCorrupted("Invalid entries count in file %s", subject);
  }
  return buffer;
}

}  // namespace

void RefCountLogsPageBlobWriter::Write(const QorDataStructs::QorDatastoreId& datastoreId,
                                       const std::vector<RefCountLogEntry>& entries,
                                       QorMisc::Filesystem::IFile& file, bool newFile) {
  QOR_CRASH_POINT(kPageBlobLogWriteCrashPoint);
  const uint64_t id = datastoreId.ToUInt64();
  const std::string subject = std::to_string(id);
  RefCountLogException::RequireEntriesOf(entries, id, subject);
  const uint64_t entryBytes = entries.size() * RefCountLogEntrySize;

  // Only the flag decides here; the file's size is not asked for until the append path.
  if (newFile) {
    std::vector<uint8_t> buffer(file.AlignSize(RefCountLogFileHeader::Size + entryBytes), 0);
    RefCountLogFileHeader header;
    header.DatastoreId = id;
    header.EntryCount = entries.size();
    header.WriteTo(buffer.data());
    if (entryBytes != 0) std::memcpy(buffer.data() + RefCountLogFileHeader::Size, entries.data(), entryBytes);
    file.Write(0, buffer.size(), buffer.data(), FileIoOrigin::Start);
    return;
  }

  const uint64_t size = file.GetSize();
  if (size < RefCountLogFileHeader::Size) RefCountLogException::ThrowCorrupted("Invalid size of file %s", subject);
  RefCountLogFileHeader header;
  std::vector<uint8_t> buffer = PageBlobLogReadChecked(file, size, id, subject, header);
  if (buffer.empty()) RefCountLogException::ThrowCorrupted("Invalid size of file %s", subject);

  // The checked count keeps this product within the blob, so entriesEnd is at most size.
  const uint64_t entriesEnd = RefCountLogFileHeader::Size + header.EntryCount * RefCountLogEntrySize;
  // Appending 2 entries to 3 places them right after the third, over the padding, and the count
  // goes to 5; only bytes added by the resize are zeroed.
  buffer.resize(file.AlignSize(entriesEnd + entryBytes), 0);
  if (entryBytes != 0) std::memcpy(buffer.data() + entriesEnd, entries.data(), entryBytes);
  header.EntryCount += entries.size();
  // The count must be raised before this, since Read ignores entries beyond it.
  header.WriteTo(buffer.data());
  file.Write(0, buffer.size(), buffer.data(), FileIoOrigin::Start);
}

std::vector<RefCountLogEntry> RefCountLogsPageBlobWriter::Read(QorMisc::Filesystem::IFile& file,
                                                                const std::string& path) {
  const uint64_t expectedId = RefCountLogFileName::ExpectedDatastoreId(path);
  const uint64_t size = file.GetSize();
  if (size == 0) return {};
  if (size < RefCountLogFileHeader::Size) RefCountLogException::ThrowCorrupted("Invalid size of file %s", path);
  RefCountLogFileHeader header;
  const std::vector<uint8_t> buffer = PageBlobLogReadChecked(file, size, expectedId, path, header);
  if (buffer.empty()) return {};

  // The helper has bounded the count by the blob's size, so the copy below stays inside the
  // buffer.
  std::vector<RefCountLogEntry> entries(header.EntryCount);
  if (!entries.empty()) {
    std::memcpy(static_cast<void*>(entries.data()), buffer.data() + RefCountLogFileHeader::Size,
                entries.size() * RefCountLogEntrySize);
  }
  RefCountLogException::RequireEntriesOf(entries, expectedId, path);
  return entries;
}

}  // namespace QorCore
