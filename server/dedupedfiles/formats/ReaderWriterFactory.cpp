/*
 * Chooses the reader/writer class for a deduped file by its index format and hands over the root
 * path and the shared services. For a new file the format comes from the request; for an existing
 * one it is read from the start of the index file, which is closed again before the chosen class
 * opens the file itself. Formats that cannot be served end in an exception, so callers get a
 * reader/writer or an error.
 */
#include "server/dedupedfiles/formats/ReaderWriterFactory.h"

#include "server/dedupedfiles/formats/DedupedFilePath.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterCumulativeBase.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterJolvBase.h"
#include "server/dedupedfiles/formats/DedupedFileReaderWriterJolvIncremental.h"
#include "server/dedupedfiles/formats/EntryHeader.h"
#include "server/datastores/validation/IDataCompressor.h"
#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/files/IFile.h"
#include "server/foundation/logging/LogWriter.h"
#include "server/pipeline/reading/IDataReadingService.h"
#include "server/pipeline/writing/IDataWritingService.h"
#include "server/rawrecords/IDedupeDataWriter.h"
#include "server/refcount/IRefCountInlineProcessingServiceInternal.h"
#include "server/simplefiles/service/ISimpleFileServiceInternal.h"

#include <array>
#include <utility>

namespace QorCore::DedupedFileIo {

namespace {

}  // namespace

ReaderWriterFactory::ReaderWriterFactory(const ReaderWriterServices& services, std::string rootPath,
                                         IDedupedFileServiceInternal* relatives)
    : services_(WithRelatives(services, relatives)), rootPath_(std::move(rootPath)) {}

// Takes the services by value: the relatives pointer is set in this copy, and the caller's set
// keeps its own. The pointer is not owned here, so it must outlive the reader/writers that call
// back through it.
ReaderWriterServices ReaderWriterFactory::WithRelatives(ReaderWriterServices services,
                                                        IDedupedFileServiceInternal* relatives) {
  services.Relatives = relatives;
  return services;
}

std::unique_ptr<IDedupedFileReaderWriter> ReaderWriterFactory::CreateReaderWriter(
    const std::string& name, const QorDataStructs::DedupedFileInfo& request) {
  switch (request.IndexFileFormat) {
    // The case has no return of its own and relies on FailAssertion not coming back; otherwise
    // control would run on into the next case.
    case QorDataStructs::IfNone:
      QorMisc::FailAssertion("QorCore::DedupedFileIo::ReaderWriterFactory::CreateReaderWriter",
                             "fileInfo.IndexFileFormat != QorDataStructs::IfNone");
    case QorDataStructs::IfJolvBase:
      return DedupedFileReaderWriterJolvBase::Create(name, request, rootPath_, Services());
    case QorDataStructs::IfJolvIncremental:
      return DedupedFileReaderWriterJolvIncremental::Create(name, request, rootPath_, Services());
    case QorDataStructs::IfCumulativeBase:
      return DedupedFileReaderWriterCumulativeBase::Create(name, request, rootPath_, Services());
    // Refused here although OpenReaderWriter accepts the format: this call carries only a name and
    // a request, and such files are created through another call.
    case QorDataStructs::IfCumulativeIncremental:
      throw QorMisc::InvalidOperationException("Use special API to create cumulative incrementals",
                                               QorDataStructs::QorInvalidOperation);
    default:
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Unknown index format %u for deduped file %s", request.IndexFileFormat, name),
          QorDataStructs::QorInvalidParameter);
  }
}

std::unique_ptr<IDedupedFileReaderWriter> ReaderWriterFactory::OpenReaderWriter(const std::string& name,
                                                                                const QorDataStructs::CallerInfo&,
                                                                                int32_t openMode) {
  // The stored format decides, so the caller need not know what kind of file it is opening.
  const uint32_t format = ReadIndexFormat(JoinRoot(rootPath_, name));
  switch (format) {
    case QorDataStructs::IfJolvBase:
      return DedupedFileReaderWriterJolvBase::Open(name, rootPath_, Services());
    case QorDataStructs::IfJolvIncremental:
      return DedupedFileReaderWriterJolvIncremental::Open(name, rootPath_, Services());
    // Both cumulative formats share one class, and it is the only one here that is given openMode.
    case QorDataStructs::IfCumulativeBase:
    case QorDataStructs::IfCumulativeIncremental:
      return DedupedFileReaderWriterCumulativeBase::Open(name, rootPath_, openMode, Services());
    default:
      throw QorMisc::InvalidOperationException(
          QorMisc::FormatString("Deduped file %s names no index format (%u)", name, format),
          QorDataStructs::QorInvalidOperation);
  }
}

uint32_t ReaderWriterFactory::ReadIndexFormat(const std::string& path) {
  ISimpleFileServiceInternal& simpleFiles = services_.SimpleFiles;
  // Stands outside the try block: if opening throws, there is no hold to give back. From here on,
  // each way out closes the file once.
  simpleFiles.OpenSimpleFile(path);
  EntryHeader header;
  // The buffer starts as an encoded header that names no format, and only 12 bytes are read over
  // it. Whatever the read does not fill keeps these defaults, so Decode never works on undefined
  // bytes.
  header.IndexFileFormat = QorDataStructs::IfNone;
  std::array<uint8_t, EntryHeader::Size> bytes{};
  header.Encode(bytes.data());
  QorDataStructs::QorErrorCodes code = QorDataStructs::QorNoError;
  try {
    code = simpleFiles.ReadSimpleFile(bytes.data(), path, 0, 12, QorMisc::Filesystem::FileIoOrigin::Start);
  } catch (...) {
    simpleFiles.CloseSimpleFile(path);
    throw;
  }
  simpleFiles.CloseSimpleFile(path);
  // The error code is looked at only after the close, so a failed read does not leave the file
  // open.
  if (code != QorDataStructs::QorNoError) {
    throw QorMisc::InvalidOperationException(QorMisc::FormatString("Failed to read header of deduped file %s", path),
                                             code);
  }
  return EntryHeader::Decode(bytes.data()).IndexFileFormat;
}

}  // namespace QorCore::DedupedFileIo
