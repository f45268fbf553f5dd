#pragma once
// The services a deduped file's reader/writer works through, taken from the
// services structure by the reader/writer factory: storage (the simple file
// service's internal view), the raw-record writer, the data reading service,
// the inline reference-count service and the data writing service (flushes).
// None is owned; all outlive the reader/writers (the deduped file service,
// which owns them, ends before these services).

namespace QorCore {
class ISimpleFileServiceInternal;
class IDedupeDataWriter;
class IDataReadingServiceInternal;
class IRefCountInlineProcessingServiceInternal;
class IDataWritingService;
}  // namespace QorCore

namespace QorCore::DedupedFileIo {

struct ReaderWriterServices {
  ISimpleFileServiceInternal* SimpleFiles = nullptr;
  IDedupeDataWriter* DataWriter = nullptr;
  IDataReadingServiceInternal* DataReader = nullptr;
  IRefCountInlineProcessingServiceInternal* RefCounter = nullptr;
  IDataWritingService* DataWriting = nullptr;
};

}  // namespace QorCore::DedupedFileIo
