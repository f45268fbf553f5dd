/*
 * Turns lists of ref-count entries into the bytes of a local log and back. Write checks that the
 * entries belong to the datastore, then either lays down header and entries together or adds the
 * entries behind what is there. It leaves the magic and id of an existing header to Read, which
 * checks them before it hands out any entry. The object holds no state; everything comes from the
 * file and the arguments.
 */
#include "server/refcount/RefCountLogsFileWriter.h"

#include "platform/crash/CrashPoints.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/refcount/RefCountLogException.h"
#include "server/refcount/RefCountLogFileHeader.h"
#include "server/refcount/RefCountLogFileName.h"

#include <cstring>

namespace QorCore {

namespace {

using QorMisc::Filesystem::FileIoOrigin;

constexpr uint32_t kLocalLogWriteCrashPoint = 31;

}  // namespace

void RefCountLogsFileWriter::Write(const QorDataStructs::QorDatastoreId& datastoreId,
                                   const std::vector<RefCountLogEntry>& entries, QorMisc::Filesystem::IFile& file,
                                   bool newFile) {
  QOR_CRASH_POINT(kLocalLogWriteCrashPoint);
  const uint64_t id = datastoreId.ToUInt64();
  const std::string subject = std::to_string(id);
  const uint64_t size = file.GetSize();
  // Comes before the first write, so a refused batch leaves the file as it was.
  RefCountLogException::RequireEntriesOf(entries, id, subject);
  const uint64_t entryBytes = entries.size() * RefCountLogEntrySize;

  if (newFile || size == 0) {
    std::vector<uint8_t> buffer(RefCountLogFileHeader::Size + entryBytes, 0);
    RefCountLogFileHeader header;
    header.DatastoreId = id;
    header.WriteTo(buffer.data());
    // Header and entries share one buffer and go out in one call; with no entries, the file still
    // gets its header.
    if (entryBytes != 0) std::memcpy(buffer.data() + RefCountLogFileHeader::Size, entries.data(), entryBytes);
    file.Write(0, buffer.size(), buffer.data(), FileIoOrigin::Start);
    return;
  }

  // Must precede the subtraction below, which is unsigned: a size shorter than the header would
  // wrap around to a huge number.
  if (size < RefCountLogFileHeader::Size) RefCountLogException::ThrowCorrupted("Invalid size of file %s", subject);
  if ((size - RefCountLogFileHeader::Size) % RefCountLogEntrySize != 0) {
    RefCountLogException::ThrowCorrupted("Invalid entries count in file %s", subject);
  }
  if (entryBytes != 0) file.Write(size, entryBytes, entries.data(), FileIoOrigin::Start);
}

std::vector<RefCountLogEntry> RefCountLogsFileWriter::Read(QorMisc::Filesystem::IFile& file, const std::string& path) {
  const uint64_t expectedId = RefCountLogFileName::ExpectedDatastoreId(path);
  const uint64_t size = file.GetSize();
  if (size == 0) return {};
  if (size < RefCountLogFileHeader::Size) RefCountLogException::ThrowCorrupted("Invalid size of file %s", path);

  // With a header of H bytes and entries of E bytes, E above 5, a file of H + 2E + 5 bytes gives 2
  // whole entries, 5 torn bytes and H + 2E bytes to read.
  const uint64_t wholeEntries = (size - RefCountLogFileHeader::Size) / RefCountLogEntrySize;
  const uint64_t tornBytes = (size - RefCountLogFileHeader::Size) % RefCountLogEntrySize;
  if (tornBytes != 0) {
    // An append that a crash cut short: the entries before it are whole and
    // still count.
    QOR_LOG(QorLogger::LogService::RefCountLogService, QorLogger::LogSeverity::Warning,
            "Dropping the last %s bytes of file %s: an entry that was not written completely", tornBytes, path);
  }
  const uint64_t used = RefCountLogFileHeader::Size + wholeEntries * RefCountLogEntrySize;
  std::vector<uint8_t> buffer(used);
  // A read that yields nothing counts as an empty log, like size 0 above, and skips the header
  // checks.
  if (file.Read(0, used, buffer.data(), FileIoOrigin::Start) == 0) return {};

  const RefCountLogFileHeader header = RefCountLogFileHeader::ReadFrom(buffer.data());
  if (!header.HasValidMagic()) RefCountLogException::ThrowCorrupted("Header magic mismatch in file %s", path);
  if (header.DatastoreId != expectedId) RefCountLogException::ThrowCorrupted("Datastore ID mismatch in file %s", path);

  std::vector<RefCountLogEntry> entries(wholeEntries);
  if (wholeEntries != 0) {
    std::memcpy(static_cast<void*>(entries.data()), buffer.data() + RefCountLogFileHeader::Size,
                wholeEntries * RefCountLogEntrySize);
  }
  RefCountLogException::RequireEntriesOf(entries, expectedId, path);
  return entries;
}

}  // namespace QorCore
