#include "server/simplefiles/service/SimpleFilePath.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace QorCore {

namespace {

[[noreturn]] void SimpleFilePathRefuse(const std::string& reason) {
  throw QorMisc::InvalidOperationException(reason, QorDataStructs::QorInvalidParameter);
}

}  // namespace

void CheckSimpleFilePath(const std::string& path) {
  if (path.empty()) SimpleFilePathRefuse("Simple file path is empty");
  if (path.size() > MaxSimpleFilePathLength) {
    SimpleFilePathRefuse(QorMisc::FormatString("Simple file path of %d characters is longer than %d", path.size(),
                                               MaxSimpleFilePathLength));
  }
  if (path.find('\0') != std::string::npos) SimpleFilePathRefuse("Simple file path holds a zero byte");
  const std::filesystem::path parsed(path);
  for (const auto& component : parsed) {
    if (component == "..") {
      SimpleFilePathRefuse(QorMisc::FormatString("Simple file path %s has a '..' component", path));
    }
  }
}

std::string SimpleFilePathText(const SimpleFilePath& path) {
  return std::string(path.begin(), std::find(path.begin(), path.end(), '\0'));
}

SimpleFilePath ToSimpleFilePath(const std::string& path) {
  CheckSimpleFilePath(path);
  SimpleFilePath buffer{};
  std::memcpy(buffer.data(), path.data(), path.size());
  return buffer;
}

}  // namespace QorCore
