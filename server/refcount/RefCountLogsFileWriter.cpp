#include "server/refcount/RefCountLogsFileWriter.h"

#include "platform/crash/CrashPoints.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/refcount/RefCountLogException.h"
#include "server/refcount/RefCountLogFileHeader.h"
#include "server/refcount/RefCountLogFileName.h"

#include <cstring>

namespace QorCore {

namespace {

using QorMisc::Filesystem::FileIoOrigin;

constexpr uint32_t kLocalLogWriteCrashPoint = 31;

[[noreturn]] void LocalLogCorrupted(const char* format, const std::string& subject) {
  throw RefCountLogException(QorDataStructs::QorRefCountLogFileCorrupted, QorMisc::FormatString(format, subject));
}

// An entry of another datastore would be applied to the wrong records.
void LocalLogRequireOwnRecords(const std::vector<RefCountLogEntry>& entries, uint64_t datastoreId,
                               const std::string& subject) {
  for (const RefCountLogEntry& entry : entries) {
    if (entry.RecordId.GetDatastoreId().ToUInt64() != datastoreId) {
      // Copied out of the packed entry before the formatter binds to it.
      const uint64_t recordId = entry.RecordId.Record;
      throw RefCountLogException(QorDataStructs::QorRefCountLogFileCorrupted,
                                 QorMisc::FormatString("Record %s of another datastore in file %s", recordId, subject));
    }
  }
}

}  // namespace

void RefCountLogsFileWriter::Write(const QorDataStructs::QorDatastoreId& datastoreId,
                                   const std::vector<RefCountLogEntry>& entries, QorMisc::Filesystem::IFile& file,
                                   bool newFile) {
  QOR_CRASH_POINT(kLocalLogWriteCrashPoint);
  const uint64_t id = datastoreId.ToUInt64();
  const std::string subject = std::to_string(id);
  const uint64_t size = file.GetSize();
  LocalLogRequireOwnRecords(entries, id, subject);
  const uint64_t entryBytes = entries.size() * RefCountLogEntrySize;

  if (newFile || size == 0) {
    std::vector<uint8_t> buffer(RefCountLogFileHeader::Size + entryBytes, 0);
    RefCountLogFileHeader header;
    header.DatastoreId = id;
    header.WriteTo(buffer.data());
    if (entryBytes != 0) std::memcpy(buffer.data() + RefCountLogFileHeader::Size, entries.data(), entryBytes);
    file.Write(0, buffer.size(), buffer.data(), FileIoOrigin::Start);
    return;
  }

  if (size < RefCountLogFileHeader::Size) LocalLogCorrupted("Invalid size of file %s", subject);
  if ((size - RefCountLogFileHeader::Size) % RefCountLogEntrySize != 0) {
    LocalLogCorrupted("Invalid entries count in file %s", subject);
  }
  if (entryBytes != 0) file.Write(size, entryBytes, entries.data(), FileIoOrigin::Start);
}

std::vector<RefCountLogEntry> RefCountLogsFileWriter::Read(QorMisc::Filesystem::IFile& file, const std::string& path) {
  const uint64_t expectedId = RefCountLogFileName::ExpectedDatastoreId(path);
  const uint64_t size = file.GetSize();
  if (size == 0) return {};
  if (size < RefCountLogFileHeader::Size) LocalLogCorrupted("Invalid size of file %s", path);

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
  if (file.Read(0, used, buffer.data(), FileIoOrigin::Start) == 0) return {};

  const RefCountLogFileHeader header = RefCountLogFileHeader::ReadFrom(buffer.data());
  if (!header.HasValidMagic()) LocalLogCorrupted("Header magic mismatch in file %s", path);
  if (header.DatastoreId != expectedId) LocalLogCorrupted("Datastore ID mismatch in file %s", path);

  std::vector<RefCountLogEntry> entries(wholeEntries);
  if (wholeEntries != 0) {
    std::memcpy(static_cast<void*>(entries.data()), buffer.data() + RefCountLogFileHeader::Size,
                wholeEntries * RefCountLogEntrySize);
  }
  LocalLogRequireOwnRecords(entries, expectedId, path);
  return entries;
}

}  // namespace QorCore
