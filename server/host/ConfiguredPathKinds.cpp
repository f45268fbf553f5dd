#include "server/host/ConfiguredPathKinds.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace QorHost {

namespace {

void CheckKind(const char* jsonName, const std::string& path, bool folder, ConfigurationForm form) {
  if (path.empty()) return;
  std::error_code ignored;
  const auto status = std::filesystem::status(path, ignored);
  // Not there (or not to be queried): the server makes it, or names the
  // system's reason itself.
  if (!std::filesystem::exists(status)) return;
  if (std::filesystem::is_directory(status) == folder) return;
  std::string member = jsonName;
  if (form == ConfigurationForm::Xml)
    member[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(member[0])));
  throw std::invalid_argument("configuration member \"" + member + "\" names " + path + ": " +
                              std::strerror(folder ? ENOTDIR : EISDIR) +
                              (folder ? "; it must name a folder" : "; it must name a file"));
}

}  // namespace

void CheckConfiguredPathKinds(const QorMisc::XmlServiceConfiguration& configuration, ConfigurationForm form) {
  CheckKind("localLogFilePath", configuration.GetLocalLogFilePath(), true, form);
  CheckKind("simpleFilesLocation", configuration.GetSimpleFilesLocation(), true, form);
  CheckKind("dedupedFilesLocation", configuration.GetDedupedFilesLocation(), true, form);
  CheckKind("statisticsStoragePath", configuration.GetStatisticsStoragePath(), false, form);
  CheckKind("eventsDbPath", configuration.GetEventsDbPath(), false, form);
}

}  // namespace QorHost
