#pragma once
// Readers that turn a parsed JSON value into a configuration value, one
// JsonValueReader instance per target type. Each checks the JSON value's type
// and range; a failed check throws DeserializationException (108) with the
// check, what was expected and the value found, and every member and array
// element it passes on its way out adds its name to the exception's path, so
// that the message names the member ("storageLocations[0].id"). The value of a
// secret member, and an object or array holding one, is not shown. Whoever reads
// a whole text logs the failure once (ReadJsonConfiguration).
//
// Members of objects are found by the first member whose name equals the
// field's member name byte for byte; an absent or null member leaves its target
// alone. Narrow strings and paths keep their target for an empty text. Text
// ends at its first NUL character. A storage location must end up with both
// of its paths.

#include "server/config/CamelCaseFieldNameResolver.h"
#include "server/config/DeserializationException.h"
#include "server/config/ExecutionQueueSizesConfig.h"
#include "server/config/RedisInstanceDescriptor.h"
#include "server/config/StorageAccount.h"
#include "server/config/StorageLocationParameters.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace QorMisc {
class XmlServiceConfiguration;
}  // namespace QorMisc

namespace QorSerialization::Json {

template <typename Deserializer, typename T>
struct JsonValueReader;

namespace Detail {

template <typename FieldNameResolver, int Options>
struct DeserializerTraits {
  using NameResolver = FieldNameResolver;
  static constexpr int options = Options;
};

template <typename Traits>
class JsonDeserializer {
 public:
  static std::string MemberName(std::string_view fieldName) { return Traits::NameResolver::Resolve(fieldName); }

  // The first member named exactly `memberName`, or null when it is absent or
  // holds null. `object` must be an object.
  static const rapidjson::Value* FindField(const rapidjson::Value& object, const std::string& memberName) {
    const auto member = object.FindMember(
        rapidjson::Value(rapidjson::StringRef(memberName.data(), static_cast<rapidjson::SizeType>(memberName.size()))));
    if (member == object.MemberEnd() || member->value.IsNull()) return nullptr;
    return &member->value;
  }

  // True for the members whose values are secrets: never shown in messages.
  static bool IsSecretMember(const std::string& memberName) {
    return memberName == "password" || memberName == "connectionString" || memberName == "metadataAccount" ||
           memberName == "miscAccount";
  }

  // Runs `read`; a failure inside it is placed in `memberName`.
  template <typename Read>
  static void InMember(const std::string& memberName, Read&& read) {
    try {
      read();
    } catch (const DeserializationException& e) {
      throw e.Within(memberName, IsSecretMember(memberName));
    }
  }

  // Reads the field named after `fieldName` into `target` when it is present.
  template <typename T>
  static void ReadField(const rapidjson::Value& object, std::string_view fieldName, T& target) {
    const std::string memberName = MemberName(fieldName);
    if (const rapidjson::Value* value = FindField(object, memberName); value != nullptr) {
      InMember(memberName, [&] { JsonValueReader<JsonDeserializer, T>::Read(*value, target); });
    }
  }

  // A text that is assigned even when empty (connection strings and other
  // free text, where an empty text is a value of its own).
  static void ReadFieldText(const rapidjson::Value& object, std::string_view fieldName, std::string& target) {
    const std::string memberName = MemberName(fieldName);
    if (const rapidjson::Value* value = FindField(object, memberName); value != nullptr) {
      std::string text;
      InMember(memberName, [&] { JsonValueReader<JsonDeserializer, std::string>::Read(*value, text); });
      target = std::move(text);
    }
  }

  // Whether an object or array holds a secret member at any depth. The text
  // was checked for its depth before it was parsed, so the recursion is bounded.
  static bool HoldsSecret(const rapidjson::Value& value) {
    if (value.IsObject()) {
      for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
        if (IsSecretMember(std::string(member->name.GetString(), member->name.GetStringLength())) ||
            HoldsSecret(member->value)) {
          return true;
        }
      }
    } else if (value.IsArray()) {
      for (const rapidjson::Value& element : value.GetArray()) {
        if (HoldsSecret(element)) return true;
      }
    }
    return false;
  }

  // The value as JSON text, cut after 60 characters; "(not shown)" for an
  // object or array with a secret inside (an account list given as an object,
  // a configuration wrapped in an array), which would otherwise reach the log.
  static std::string ValueText(const rapidjson::Value& value) {
    if (HoldsSecret(value)) return "(not shown)";
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    std::string shown(text.GetString(), text.GetSize());
    if (shown.size() > 60) shown = shown.substr(0, 60) + "...";
    return shown;
  }

  [[noreturn]] static void Fail(const char* checkText, const char* expected, const rapidjson::Value& value) {
    throw DeserializationException(checkText, expected, ValueText(value));
  }
};

}  // namespace Detail

// The deserializer of configuration text: camel-case member names.
using ConfigurationDeserializer =
    Detail::JsonDeserializer<Detail::DeserializerTraits<CamelCaseFieldNameResolver, 0>>;

// Checks of the value `jsonValue`: the check's text is the expression itself,
// `expected` says in words what the member must hold.
#define QOR_JSON_CHECK(Deserializer, expression, expected) \
  QOR_JSON_CHECK_TEXT(Deserializer, expression, #expression, expected)
#define QOR_JSON_CHECK_TEXT(Deserializer, condition, text, expected) \
  do {                                                               \
    if (!(condition)) Deserializer::Fail(text, expected, jsonValue); \
  } while (0)

template <typename D>
struct JsonValueReader<D, uint32_t> {
  static void Read(const rapidjson::Value& jsonValue, uint32_t& target) {
    QOR_JSON_CHECK(D, jsonValue.IsUint(), "an integer from 0 to 4294967295");
    target = jsonValue.GetUint();
  }
};

template <typename D>
struct JsonValueReader<D, uint16_t> {
  static void Read(const rapidjson::Value& jsonValue, uint16_t& target) {
    QOR_JSON_CHECK(D, jsonValue.IsUint(), "an integer from 0 to 65535");
    const uint32_t uint32Value = jsonValue.GetUint();
    QOR_JSON_CHECK_TEXT(D, uint32Value <= std::numeric_limits<uint16_t>::max(),
                        "uint32Value >= std::numeric_limits<uint16_t>::min() && "
                        "uint32Value <= std::numeric_limits<uint16_t>::max()",
                        "an integer from 0 to 65535");
    target = static_cast<uint16_t>(uint32Value);
  }
};

template <typename D>
struct JsonValueReader<D, uint8_t> {
  static void Read(const rapidjson::Value& jsonValue, uint8_t& target) {
    QOR_JSON_CHECK(D, jsonValue.IsUint(), "an integer from 0 to 255");
    const uint32_t uint32Value = jsonValue.GetUint();
    QOR_JSON_CHECK_TEXT(D, uint32Value <= std::numeric_limits<uint8_t>::max(),
                        "uint32Value >= std::numeric_limits<uint8_t>::min() && "
                        "uint32Value <= std::numeric_limits<uint8_t>::max()",
                        "an integer from 0 to 255");
    target = static_cast<uint8_t>(uint32Value);
  }
};

template <typename D>
struct JsonValueReader<D, uint64_t> {
  static void Read(const rapidjson::Value& jsonValue, uint64_t& target) {
    QOR_JSON_CHECK(D, jsonValue.IsUint64(), "an integer from 0 to 18446744073709551615");
    target = jsonValue.GetUint64();
  }
};

template <typename D>
struct JsonValueReader<D, bool> {
  static void Read(const rapidjson::Value& jsonValue, bool& target) {
    QOR_JSON_CHECK(D, jsonValue.IsBool(), "true or false");
    target = jsonValue.GetBool();
  }
};

// Narrow text: an empty text keeps the target.
template <typename D>
struct JsonValueReader<D, std::string> {
  static void Read(const rapidjson::Value& jsonValue, std::string& target) {
    QOR_JSON_CHECK(D, jsonValue.IsString(), "a string");
    std::string text(jsonValue.GetString());
    if (!text.empty()) target = std::move(text);
  }
};

template <typename D>
struct JsonValueReader<D, std::filesystem::path> {
  static void Read(const rapidjson::Value& jsonValue, std::filesystem::path& target) {
    QOR_JSON_CHECK(D, jsonValue.IsString(), "a string");
    std::string text(jsonValue.GetString());
    if (!text.empty()) target = std::filesystem::path(std::move(text));
  }
};

// A list: the array's elements in order, each new element starting from its
// record's defaults.
template <typename D, typename Element>
struct JsonValueReader<D, std::vector<Element>> {
  static void Read(const rapidjson::Value& jsonValue, std::vector<Element>& target) {
    QOR_JSON_CHECK(D, jsonValue.IsArray(), "an array");
    target.resize(jsonValue.Size());
    for (rapidjson::SizeType i = 0; i < jsonValue.Size(); ++i) {
      D::InMember("[" + std::to_string(i) + "]", [&] { JsonValueReader<D, Element>::Read(jsonValue[i], target[i]); });
    }
  }
};

template <typename D>
struct JsonValueReader<D, QorMisc::StorageAccount> {
  static void Read(const rapidjson::Value& jsonValue, QorMisc::StorageAccount& target) {
    QOR_JSON_CHECK(D, jsonValue.IsObject(), "an object");
    D::ReadField(jsonValue, "Id", target.Id);
    D::ReadField(jsonValue, "QorServiceId", target.QorServiceId);
    D::ReadFieldText(jsonValue, "ConnectionString", target.ConnectionString);
  }
};

template <typename D>
struct JsonValueReader<D, QorMisc::StorageLocationParameters> {
  static void Read(const rapidjson::Value& jsonValue, QorMisc::StorageLocationParameters& target) {
    QOR_JSON_CHECK(D, jsonValue.IsObject(), "an object");
    D::ReadField(jsonValue, "Id", target.Id);
    D::ReadField(jsonValue, "DataPath", target.DataPath);
    D::ReadField(jsonValue, "MetadataPath", target.MetadataPath);
    // Without either root the start would fail far from here, as a directory
    // "" that cannot be made, naming neither the location nor the member.
    RequirePath(jsonValue, "DataPath", target.DataPath);
    RequirePath(jsonValue, "MetadataPath", target.MetadataPath);
  }

 private:
  static void RequirePath(const rapidjson::Value& jsonValue, std::string_view fieldName,
                          const std::filesystem::path& path) {
    if (!path.empty()) return;
    const std::string memberName = D::MemberName(fieldName);
    const rapidjson::Value* value = D::FindField(jsonValue, memberName);
    const rapidjson::Value absent;
    D::InMember(memberName,
                [&] { D::Fail("!path.empty()", "a non-empty string", value != nullptr ? *value : absent); });
  }
};

template <typename D>
struct JsonValueReader<D, QorMisc::RedisCache::RedisInstanceDescriptor> {
  static void Read(const rapidjson::Value& jsonValue, QorMisc::RedisCache::RedisInstanceDescriptor& target) {
    QOR_JSON_CHECK(D, jsonValue.IsObject(), "an object");
    D::ReadField(jsonValue, "Host", target.Host);
    D::ReadField(jsonValue, "Password", target.Password);
    // Held in 32 bits, but a port: a larger number is refused here, by its
    // member, rather than at the start as a bare "Port".
    if (D::FindField(jsonValue, D::MemberName("Port")) != nullptr) {
      uint16_t port = 0;
      D::ReadField(jsonValue, "Port", port);
      target.Port = port;
    }
  }
};

// Queue sizes: members named exactly as the queue types. Every queue present
// is read; an absent one keeps its size. A null size is an error, and so is 0
// (a queue without threads).
template <typename D>
struct JsonValueReader<D, QorMisc::ExecutionQueueSizesConfig> {
  static void Read(const rapidjson::Value& jsonValue, QorMisc::ExecutionQueueSizesConfig& target) {
    QOR_JSON_CHECK(D, jsonValue.IsObject(), "an object");
    for (uint32_t type = 0; type < QorMisc::ExecutionQueuesCount; ++type) {
      const auto member = jsonValue.FindMember(QorMisc::ExecutionQueueTypeName(type));
      if (member == jsonValue.MemberEnd()) continue;
      uint32_t size = 0;
      D::InMember(QorMisc::ExecutionQueueTypeName(type), [&] {
        JsonValueReader<D, uint32_t>::Read(member->value, size);
        if (size == 0) D::Fail("size != 0", "an integer from 1 to 4294967295", member->value);
      });
      target.SetSize(static_cast<QorMisc::ExecutionQueueType>(type), size);
    }
  }
};

// The whole configuration text: the root object's members, read in a fixed
// order over what the target holds (normally the defaults). Entries read before
// a failure keep their new values.
template <>
struct JsonValueReader<ConfigurationDeserializer, QorMisc::XmlServiceConfiguration> {
  static void Read(const rapidjson::Value& jsonValue, QorMisc::XmlServiceConfiguration& target);
  // The names of the root members this reader reads, in reading order.
  static std::vector<std::string> MemberNames();

 private:
  // Reads the root's members; with `names`, reads nothing and lists their
  // names there instead.
  static void ReadMembers(const rapidjson::Value& jsonValue, QorMisc::XmlServiceConfiguration& target,
                          std::vector<std::string>* names);
};

}  // namespace QorSerialization::Json
