#pragma once
// The services a deduped file's reader/writer works through, taken from the
// services structure by the reader/writer factory: storage (the simple file
// service's internal view), the raw-record writer, the data reading service,
// the inline reference-count service and the data writing service (flushes);
// for the cumulative formats also the data compressor (blocks patched by
// unaligned writes, the zero record) and the deduped file service itself
// (the files' parents and children); the ref-count log service (null when
// references are never logged); the simple files' file factory (the release
// journals of files being deleted lie beside them). None is owned; all outlive the
// reader/writers (the deduped file service, which owns them, ends before
// these services).

namespace QorCore {
class ISimpleFileServiceInternal;
class IDedupeDataWriter;
class IDataReadingServiceInternal;
class IRefCountInlineProcessingServiceInternal;
class IDataWritingService;
class IDataCompressor;
class IRefCountLogService;
}  // namespace QorCore

namespace QorMisc::Filesystem {
class IFileFactory;
}

namespace QorCore::DedupedFileIo {

class IDedupedFileServiceInternal;

struct ReaderWriterServices {
  ISimpleFileServiceInternal* SimpleFiles = nullptr;
  IDedupeDataWriter* DataWriter = nullptr;
  IDataReadingServiceInternal* DataReader = nullptr;
  IRefCountInlineProcessingServiceInternal* RefCounter = nullptr;
  IDataWritingService* DataWriting = nullptr;
  const IDataCompressor* Compressor = nullptr;
  IDedupedFileServiceInternal* Relatives = nullptr;
  // References matched in log mode sit in the session's ref-count logs until
  // those are applied: they are applied before such references are given
  // back, so that no count reaches 0 while a log still holds an increment.
  IRefCountLogService* RefCountLogs = nullptr;
  // Needed to delete a file (ReleaseJournal).
  QorMisc::Filesystem::IFileFactory* Files = nullptr;
};

}  // namespace QorCore::DedupedFileIo
