#include "server/host/ListenTargetOverride.h"

#include "server/config/JsonConfigurationReader.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace QorHost {

std::string WithListenTarget(const std::string& json, const ListenTarget& target) {
  if (!QorMisc::JsonConfigurationDepthWithinLimit(json.c_str())) return json;
  rapidjson::Document document;
  document.Parse(json.c_str());
  if (document.HasParseError() || !document.IsObject()) return json;
  auto& allocator = document.GetAllocator();
  // Every copy, one left behind would be the one the reader takes; and by
  // erasing, which keeps the other members in order (removing moves the last
  // member forward, so a member given twice would change which copy counts).
  for (const char* name : {"port", "listenAddress"}) {
    for (auto member = document.FindMember(name); member != document.MemberEnd(); member = document.FindMember(name)) {
      document.EraseMember(member);
    }
  }
  document.AddMember("port", rapidjson::Value(target.Port), allocator);
  document.AddMember("listenAddress", rapidjson::Value(target.Address.c_str(), allocator), allocator);
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  return std::string(text.GetString(), text.GetSize());
}

}  // namespace QorHost
