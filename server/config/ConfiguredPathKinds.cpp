#include "server/config/ConfiguredPathKinds.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace QorMisc {

namespace {

void CheckConfiguredPathKind(const char* jsonName, const std::string& path, bool folder, ConfigurationForm form) {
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

void CheckConfiguredPathKinds(const IServiceConfiguration& configuration, ConfigurationForm form) {
  CheckConfiguredPathKind("localLogFilePath", configuration.GetLocalLogFilePath(), true, form);
  CheckConfiguredPathKind("simpleFilesLocation", configuration.GetSimpleFilesLocation(), true, form);
  CheckConfiguredPathKind("dedupedFilesLocation", configuration.GetDedupedFilesLocation(), true, form);
  CheckConfiguredPathKind("statisticsStoragePath", configuration.GetStatisticsStoragePath(), false, form);
  CheckConfiguredPathKind("eventsDbPath", configuration.GetEventsDbPath(), false, form);
}

}  // namespace QorMisc
