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
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  std::string member = jsonName;
  if (form == ConfigurationForm::Xml)
    member[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(member[0])));
  // A file in the way (a trailing slash after a file's name, or a path below
  // a file): nothing can be made there, and a log folder there would take no
  // log at all.
  if (error.value() == ENOTDIR) {
    throw std::invalid_argument("configuration member \"" + member + "\" names " + path + ": " +
                                std::strerror(ENOTDIR) +
                                (folder ? "; it must name a folder" : "; the folders on its way must be folders"));
  }
  // Not there (or not to be queried): the server makes it, or names the
  // system's reason itself.
  if (!std::filesystem::exists(status)) return;
  if (std::filesystem::is_directory(status) == folder) return;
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
