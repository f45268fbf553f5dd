/*
 * Maps the storage type a file reports to a newly made codec, so that callers work with
 * IRefCountLogsWriter alone.
 */
#include "server/refcount/RefCountLogsWriterFactory.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"
#include "server/refcount/RefCountLogsFileWriter.h"
#include "server/refcount/RefCountLogsPageBlobWriter.h"

namespace QorCore {

std::unique_ptr<IRefCountLogsWriter> RefCountLogsWriterFactory::Create(QorMisc::Filesystem::IFile& file) const {
  const auto type = file.GetStorageType();
  switch (type) {
    case QorMisc::Filesystem::FileStorageType::Local:
      return std::make_unique<RefCountLogsFileWriter>();
    case QorMisc::Filesystem::FileStorageType::PageBlob:
      return std::make_unique<RefCountLogsPageBlobWriter>();
  }
  // Reached by a value outside the two cases, since the switch has no default; the text carries
  // its number.
  throw QorMisc::InvalidOperationException(
      QorMisc::FormatString("Invalid file type %d", static_cast<int32_t>(type)));
}

}  // namespace QorCore
