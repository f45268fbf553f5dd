#include "clients/remote/LogFileDescriptionsParser.h"

#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <rapidjson/document.h>

#include <cstring>

namespace QorRemoteClientCommon {

namespace {

void LogDescriptionsRequire(bool holds, const char* check) {
  if (holds) return;
  QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, "Deserialization error: %s", check);
  throw QorMisc::QorException(QorDataStructs::QorDeserializationError, check);
}

}  // namespace

std::vector<QorDataStructs::LogFileDescription> ParseLogFileDescriptions(std::string_view text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  // Text that does not parse is no array either.
  LogDescriptionsRequire(!document.HasParseError() && document.IsArray(), "jsonValue.IsArray()");
  std::vector<QorDataStructs::LogFileDescription> descriptions(document.Size());
  for (rapidjson::SizeType i = 0; i < document.Size(); ++i) {
    const rapidjson::Value& element = document[i];
    LogDescriptionsRequire(element.IsObject(), "jsonValue.IsObject()");
    QorDataStructs::LogFileDescription& description = descriptions[i];
    if (const auto path = element.FindMember("Path"); path != element.MemberEnd()) {
      LogDescriptionsRequire(path->value.IsString() &&
                                 path->value.GetStringLength() < QorDataStructs::LogFileDescription::PathCapacity,
                             "jsonValue.IsString()");
      std::memcpy(description.Path, path->value.GetString(), path->value.GetStringLength());
    }
    if (const auto size = element.FindMember("Size"); size != element.MemberEnd()) {
      LogDescriptionsRequire(size->value.IsUint64(), "jsonValue.IsUint64()");
      description.Size = size->value.GetUint64();
    }
    if (const auto time = element.FindMember("ModificationTime"); time != element.MemberEnd()) {
      LogDescriptionsRequire(time->value.IsInt64(), "jsonValue.IsInt64()");
      description.ModificationTime = time->value.GetInt64();
    }
  }
  return descriptions;
}

}  // namespace QorRemoteClientCommon
