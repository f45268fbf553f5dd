/*
 * Checks simple file paths, carries them in fixed buffers and reduces their spellings to one key.
 * ToSimpleFilePath runs the check itself before it copies; SimpleFilePathText and
 * SimpleFilePathKey check nothing, so that is left to their callers. No state is kept between
 * calls.
 */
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
  // 4,095 characters pass and 4,096 do not: the buffer's last byte has to stay free for the
  // terminator.
  if (path.size() > MaxSimpleFilePathLength) {
    SimpleFilePathRefuse(QorMisc::FormatString("Simple file path of %d characters is longer than %d", path.size(),
                                               MaxSimpleFilePathLength));
  }
  if (path.find('\0') != std::string::npos) SimpleFilePathRefuse("Simple file path holds a zero byte");
  const std::filesystem::path parsed(path);
  // Compared by whole component: "d/../f" is refused, while a name such as "a..b" passes.
  for (const auto& component : parsed) {
    if (component == "..") {
      SimpleFilePathRefuse(QorMisc::FormatString("Simple file path %s has a '..' component", path));
    }
  }
}

std::string SimpleFilePathText(const SimpleFilePath& path) {
  return std::string(path.begin(), std::find(path.begin(), path.end(), '\0'));
}

std::string SimpleFilePathKey(const std::string& path) {
  // Every read and write looks its file up by key: a path already spelled
  // so (the service's own numbered paths) is taken as it is.
  const bool spelledSo = path.find("//") == std::string::npos && path.find("/./") == std::string::npos &&
                         !path.starts_with("./") && !path.ends_with("/.") && (path.size() < 2 || path.back() != '/');
  if (spelledSo) return path;
  // Normalising turns "d/./f/." into "d/f/"; the loop then drops the trailing separator but leaves
  // the root "/" whole.
  std::string key = std::filesystem::path(path).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

SimpleFilePath ToSimpleFilePath(const std::string& path) {
  CheckSimpleFilePath(path);
  SimpleFilePath buffer{};
  // The check above bounds this copy, and the zero fill supplies the terminator.
  std::memcpy(buffer.data(), path.data(), path.size());
  return buffer;
}

}  // namespace QorCore
