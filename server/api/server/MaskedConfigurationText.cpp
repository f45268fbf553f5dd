/*
 * Parses the text into a RapidJSON document, overwrites the secret values in that tree and
 * serialises the tree again, so the output is made from parsed values and not by editing the text.
 * The walk is recursive and decides by member name alone.
 */
#include "server/api/server/MaskedConfigurationText.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace QorServer {

namespace {

// Entries must be lower case: names are lower-cased before the lookup, so an entry with a capital
// letter would match nothing.
constexpr std::array<std::string_view, 4> kMaskedSecretMembers = {"metadataaccount", "miscaccount",
                                                                   "connectionstring", "password"};

bool IsSecretMemberName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kMaskedSecretMembers.begin(), kMaskedSecretMembers.end(), lower) != kMaskedSecretMembers.end();
}

void MaskSecretsIn(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator) {
  if (value.IsObject()) {
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
      const std::string_view name(member->name.GetString(), member->name.GetStringLength());
      if (IsSecretMemberName(name)) {
        // Replaces the value whatever its type, so an object or array under a secret name
        // disappears as a whole and is not walked.
        member->value.SetString("***", allocator);
      } else {
        MaskSecretsIn(member->value, allocator);
      }
    }
  } else if (value.IsArray()) {
    for (auto& element : value.GetArray()) MaskSecretsIn(element, allocator);
  }
}

}  // namespace

std::string MaskConfigurationSecrets(const char* jsonText) {
  rapidjson::Document document;
  document.Parse(jsonText != nullptr ? jsonText : "");
  if (document.HasParseError()) return "<configuration text not shown: not valid JSON>";
  MaskSecretsIn(document, document.GetAllocator());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace QorServer
