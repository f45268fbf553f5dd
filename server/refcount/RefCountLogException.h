#pragma once
// A ref-count log file that cannot be used: damaged (code 77,
// QorRefCountLogFileCorrupted, from the codecs), or a log file that could not
// be opened or created (11 or 10, from the ref-count log service).

#include "server/foundation/errors/QorException.h"

#include <memory>
#include <string>

namespace QorCore {

class RefCountLogException : public QorMisc::QorException {
 public:
  RefCountLogException(uint64_t code, const std::string& message);
  RefCountLogException(const RefCountLogException&) = default;
  ~RefCountLogException() override = default;

  std::unique_ptr<QorMisc::QorException> Clone() const override;
};

}  // namespace QorCore
