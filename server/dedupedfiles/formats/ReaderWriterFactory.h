#pragma once
// Creates and opens the reader/writer of a deduped file by its index format,
// handing it the services it works through.
//
// The cumulative formats reach their relatives through `relatives` (the
// deduped file service). A
// creation request of format 0 fails the assertion
// "fileInfo.IndexFileFormat != QorDataStructs::IfNone" (76), of format 4
// answers 7 "Use special API to create cumulative incrementals", of format 5
// or above 8; an existing file whose header names no format answers 7. None
// of these refusals touches storage.
//
// Owned by the deduped file service; holds no lock and no state beyond its
// fields, so any thread may call it.

#include "qor/CallerInfo.h"
#include "qor/DedupedFileInfo.h"
#include "server/dedupedfiles/formats/IDedupedFileReaderWriter.h"
#include "server/dedupedfiles/formats/ReaderWriterServices.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QorCore::DedupedFileIo {

class ReaderWriterFactory {
 public:
  // The services (whose Relatives is ignored) and `relatives` must outlive
  // the factory.
  ReaderWriterFactory(const ReaderWriterServices& services, std::string rootPath,
                      IDedupedFileServiceInternal* relatives = nullptr);

  // The writable reader/writer of a new file `name` (normalised, relative to
  // the root).
  std::unique_ptr<IDedupedFileReaderWriter> CreateReaderWriter(const std::string& name,
                                                               const QorDataStructs::DedupedFileInfo& request);
  // The reader/writer of the existing file `name`; `openMode` (1 read/write,
  // 2 read-only) reaches only the cumulative formats.
  std::unique_ptr<IDedupedFileReaderWriter> OpenReaderWriter(const std::string& name,
                                                             const QorDataStructs::CallerInfo& caller,
                                                             int32_t openMode);
  // The index format a file's header names: "Failed to read header of
  // deduped file %s" with the simple file service's code when it cannot be
  // read. The file is closed again in every case.
  uint32_t ReadIndexFormat(const std::string& path);

  // The services a reader/writer works through.
  const ReaderWriterServices& Services() const { return services_; }
  const std::string& RootPath() const { return rootPath_; }

 private:
  static ReaderWriterServices WithRelatives(ReaderWriterServices services, IDedupedFileServiceInternal* relatives);

  const ReaderWriterServices services_;
  const std::string rootPath_;
};

}  // namespace QorCore::DedupedFileIo
