#pragma once
// The services a deduped file's reader/writers (and the deduped file service
// that owns them) work through, filled once by the assembly: storage (the
// simple file service's internal view), the raw-record writer, the data
// reading service, the inline reference-count service and the data writing
// service (flushes); for the cumulative formats also the data compressor
// (blocks patched by unaligned writes, the zero record) and the deduped file
// service itself (the files' parents and children); the ref-count log
// service; the simple files' file factory (directory metadata, and the
// release journals of files being deleted lie beside them). None is owned;
// all outlive the reader/writers (the deduped file service, which owns them,
// ends before these services) and none is called from a destructor.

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
  ISimpleFileServiceInternal& SimpleFiles;
  IDedupeDataWriter& DataWriter;
  IDataReadingServiceInternal& DataReader;
  IRefCountInlineProcessingServiceInternal& RefCounter;
  IDataWritingService& DataWriting;
  const IDataCompressor& Compressor;
  // References matched in log mode sit in the session's ref-count logs until
  // those are applied: they are applied before such references are given
  // back, so that no count reaches 0 while a log still holds an increment.
  IRefCountLogService& RefCountLogs;
  // Directory metadata files, and ReleaseJournal to delete a file.
  QorMisc::Filesystem::IFileFactory& Files;
  // Null for reader/writers made by a factory of their own rather than the
  // deduped file service's: a cumulative file with a parent or children then
  // refuses to open them (7).
  IDedupedFileServiceInternal* Relatives = nullptr;
};

}  // namespace QorCore::DedupedFileIo
