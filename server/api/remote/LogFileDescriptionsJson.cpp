/*
 * Streams the descriptions through one RapidJSON writer into a memory buffer and copies the
 * finished text into a string; no document tree is built in between.
 */
#include "server/api/remote/LogFileDescriptionsJson.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace QorRemoteServer::CallsWrapper {

std::string LogFileDescriptionsToJson(const std::vector<QorDataStructs::LogFileDescription>& descriptions) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartArray();
  for (const auto& description : descriptions) {
    // A string_view carries no promise of a terminator, so its length is handed to the writer
    // along with the pointer.
    const std::string_view path = description.GetPath();
    writer.StartObject();
    writer.Key("Path");
    writer.String(path.data(), static_cast<rapidjson::SizeType>(path.size()));
    writer.Key("Size");
    writer.Uint64(description.Size);
    writer.Key("ModificationTime");
    writer.Int64(description.ModificationTime);
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(text.GetString(), text.GetSize());
}

}  // namespace QorRemoteServer::CallsWrapper
