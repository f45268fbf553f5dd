/*
 * Turns JSON text into an XmlServiceConfiguration and lists members that no key reads or that are
 * given twice. ReadJsonConfiguration checks the nesting depth, parses, fills the entries through
 * ReadMembers and last collects the two lists from the same document. ReadMembers either reads
 * values or, given `names`, only records the member names, so the names known to UnknownMembers
 * are those that are really read. Entries are written one by one, so after an exception the
 * configuration may be partly filled.
 */
#include "server/config/JsonConfigurationReader.h"

#include "server/config/JsonValueReader.h"
#include "server/foundation/errors/FormatString.h"
#include "server/foundation/logging/LogWriter.h"

#include <rapidjson/error/en.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace QorSerialization::Json {

namespace {

using D = ConfigurationDeserializer;

// Names the entry after its member and reads the member's value into it.
// With `names`, only records the member's name there.
template <typename T>
void ReadEntry(const rapidjson::Value& object, const char* key, QorMisc::ConfigurationEntry<T>& entry,
               std::vector<std::string>* names) {
  std::string memberName = D::MemberName(key);
  if (names != nullptr) {
    names->push_back(std::move(memberName));
    return;
  }
  const rapidjson::Value* value = D::FindField(object, memberName);
  // An absent member leaves the entry unnamed and at its present value, which is how defaults
  // survive a text that sets only a few members.
  if (value == nullptr) return;
  entry.SetName(memberName);
  // Starts from the present value and not from an empty one, so a reader that overwrites only part
  // of it, such as the sizes of a few queues, can keep the rest.
  T result = entry.GetValue();
  D::InMember(memberName, [&] { JsonValueReader<D, T>::Read(*value, result); });
  entry.SetValue(result);
}

// As ReadEntry, for a number that must be at least 1.
void ReadPositiveEntry(const rapidjson::Value& object, const char* key, QorMisc::ConfigurationEntry<uint32_t>& entry,
                       std::vector<std::string>* names) {
  ReadEntry(object, key, entry, names);
  // With `names` no value has been read, so there is nothing to check.
  if (names != nullptr) return;
  const std::string memberName = D::MemberName(key);
  // Only a 0 given in the text is refused; an absent member is not judged. The entry already holds
  // the 0 when this throws.
  if (const rapidjson::Value* value = D::FindField(object, memberName); value != nullptr && entry.GetValue() == 0) {
    D::InMember(memberName, [&] { D::Fail("value != 0", "an integer from 1 to 4294967295", *value); });
  }
}

// Free text (log directories, accounts, the container name): an empty text
// empties the entry.
void ReadTextEntry(const rapidjson::Value& object, const char* key, QorMisc::ConfigurationEntry<std::string>& entry,
                   std::vector<std::string>* names) {
  std::string memberName = D::MemberName(key);
  if (names != nullptr) {
    names->push_back(std::move(memberName));
    return;
  }
  const rapidjson::Value* value = D::FindField(object, memberName);
  if (value == nullptr) return;
  entry.SetName(memberName);
  // Starts empty, where ReadEntry starts from the present value: even if the reader leaves its
  // target alone for an empty text, the entry ends up empty.
  std::string text;
  D::InMember(memberName, [&] { JsonValueReader<D, std::string>::Read(*value, text); });
  entry.SetValue(text);
}

}  // namespace

// Holds one line per configuration member and is walked in both modes. A member missing here is
// not read, and UnknownMembers reports it. The order decides which of several bad values is
// reported, since the first one throws.
void JsonValueReader<ConfigurationDeserializer, QorMisc::XmlServiceConfiguration>::ReadMembers(
    const rapidjson::Value& jsonValue, QorMisc::XmlServiceConfiguration& target, std::vector<std::string>* names) {
// Each macro makes the JSON name and the field from one Key, so the two cannot disagree. PATH and
// VALUE expand to the same call; TEXT differs in how it treats an empty text.
#define QOR_READ_PATH(Key) ReadEntry(jsonValue, #Key, target.Key##_, names)
#define QOR_READ_VALUE(Key) ReadEntry(jsonValue, #Key, target.Key##_, names)
#define QOR_READ_TEXT(Key) ReadTextEntry(jsonValue, #Key, target.Key##_, names)
  QOR_READ_PATH(ActiveDatastoresStoragePath);
  // A datastore of at most 0 bytes takes no record: every write would be
  // refused, far from this setting.
  ReadPositiveEntry(jsonValue, "DatastoreMaxSize", target.DatastoreMaxSize_, names);
  QOR_READ_VALUE(LogLevel);
  QOR_READ_VALUE(MaxActiveDatastores);
  QOR_READ_VALUE(MaxWriteSessions);
  QOR_READ_VALUE(WriteSessionIdleSeconds);
  QOR_READ_VALUE(DatastoreMetadataCacheSize);
  QOR_READ_VALUE(DatastoreMetadataCacheMaxSizeInBytes);
  QOR_READ_VALUE(DatastoreMetadataCacheOnDiskMaxSizeInBytes);
  QOR_READ_PATH(DatastoreMetadataCacheStoragePath);
  QOR_READ_PATH(StatisticsStoragePath);
  QOR_READ_TEXT(LocalLogFilePath);
  QOR_READ_VALUE(DeduplicationCacheInstances);
  QOR_READ_VALUE(RedisGiveUpSeconds);
  QOR_READ_TEXT(ReferenceCountLogsStoragePath);
  QOR_READ_VALUE(GeneratingRefCountLogsEnabled);
  QOR_READ_VALUE(DeferredDatastoreCompactionEnabled);
  QOR_READ_VALUE(StorageLocations);
  QOR_READ_TEXT(MetadataAccount);
  QOR_READ_TEXT(MiscAccount);
  QOR_READ_VALUE(StorageAccounts);
  QOR_READ_VALUE(RefCountLogsLocationType);
  QOR_READ_VALUE(DatastoresStorageType);
  QOR_READ_PATH(SimpleFilesLocation);
  QOR_READ_PATH(SimpleFilesTempLocalLocation);
  QOR_READ_PATH(DedupedFilesLocation);
  QOR_READ_PATH(RegistryDbLocation);
  QOR_READ_PATH(InstanceInfoDbPath);
  QOR_READ_PATH(EventsDbPath);
  QOR_READ_VALUE(FileSystemObjectsRegistryType);
  QOR_READ_VALUE(IoServiceThreadsCount);
  QOR_READ_VALUE(ExecutionQueueSizesConfiguration);
  QOR_READ_PATH(CompactionQueueDbLocation);
  QOR_READ_VALUE(Port);
  QOR_READ_TEXT(ListenAddress);
  QOR_READ_VALUE(FreeSpaceFloorBytes);
  QOR_READ_VALUE(UseBuiltInDedupeCache);
  QOR_READ_PATH(PersistBuiltInDedupeCachePath);
  QOR_READ_VALUE(PersistBuiltInDedupeCacheIntervalMinutes);
  QOR_READ_VALUE(BuiltInDedupeCacheSize);
  QOR_READ_VALUE(PrefersSingleLargeRead);
  QOR_READ_VALUE(MaxAzureStorageSize);
  QOR_READ_TEXT(DatastoreContainerName);
  QOR_READ_VALUE(BuiltInDedupeCacheLocationType);
  QOR_READ_VALUE(SimpleFilesLocationType);
  QOR_READ_VALUE(DatastoreLockTimeoutMs);
  QOR_READ_VALUE(MaxFileSize);
  QOR_READ_VALUE(RemotingMemoryBudget);
  QOR_READ_VALUE(RequestDeadlineBaseMs);
  QOR_READ_VALUE(RequestDeadlineMsPerMiB);
#undef QOR_READ_PATH
#undef QOR_READ_VALUE
#undef QOR_READ_TEXT
}

namespace {

// The member names of the list elements' records, by list member.
const std::map<std::string, std::set<std::string>>& KnownElementMembers() {
  // A field added to one of these records must be added here too, or UnknownMembers reports it
  // although it is valid. The names go through MemberName so that they compare equal to the
  // spelling in the text.
  static const std::map<std::string, std::set<std::string>> known = {
      {D::MemberName("StorageLocations"),
       {D::MemberName("Id"), D::MemberName("DataPath"), D::MemberName("MetadataPath")}},
      {D::MemberName("DeduplicationCacheInstances"),
       {D::MemberName("Host"), D::MemberName("Password"), D::MemberName("Port")}},
      {D::MemberName("StorageAccounts"),
       {D::MemberName("Id"), D::MemberName("QorServiceId"), D::MemberName("ConnectionString")}},
  };
  return known;
}

}  // namespace

void JsonValueReader<ConfigurationDeserializer, QorMisc::XmlServiceConfiguration>::Read(
    const rapidjson::Value& jsonValue, QorMisc::XmlServiceConfiguration& target) {
  // Must come before ReadMembers: looking up members is only allowed on a RapidJSON object, not on
  // an array or a number.
  QOR_JSON_CHECK(D, jsonValue.IsObject(), "a JSON object");
  ReadMembers(jsonValue, target, nullptr);
}

// Runs ReadMembers in its recording mode, in which neither the empty object nor the throwaway
// configuration is looked at or changed.
std::vector<std::string> JsonValueReader<ConfigurationDeserializer, QorMisc::XmlServiceConfiguration>::MemberNames() {
  const rapidjson::Value none(rapidjson::kObjectType);
  QorMisc::XmlServiceConfiguration unused;
  std::vector<std::string> names;
  ReadMembers(none, unused, &names);
  return names;
}

namespace {

// Compares the root's names with MemberNames, then looks one level down: into the queue sizes and
// into the objects of the lists in KnownElementMembers. Names are matched exactly, case included.
std::vector<std::string> UnknownMembers(const rapidjson::Value& root) {
  std::vector<std::string> unknown;
  if (!root.IsObject()) return unknown;
  const std::vector<std::string> names =
      JsonValueReader<ConfigurationDeserializer, QorMisc::XmlServiceConfiguration>::MemberNames();
  const std::set<std::string> rootNames(names.begin(), names.end());
  const std::string queueSizes = D::MemberName("ExecutionQueueSizesConfiguration");
  for (auto member = root.MemberBegin(); member != root.MemberEnd(); ++member) {
    // Takes the length from RapidJSON because a JSON name may contain a zero character, which
    // would cut a plain C string short.
    const std::string name(member->name.GetString(), member->name.GetStringLength());
    if (rootNames.count(name) == 0) {
      // An unknown member is reported once, as a whole; what it contains is not searched.
      unknown.push_back(name);
      continue;
    }
    if (name == queueSizes && member->value.IsObject()) {
      for (auto queue = member->value.MemberBegin(); queue != member->value.MemberEnd(); ++queue) {
        const std::string queueName(queue->name.GetString(), queue->name.GetStringLength());
        bool known = false;
        for (uint32_t type = 0; type < QorMisc::ExecutionQueuesCount; ++type) {
          // Queue names are compared as ExecutionQueueTypeName spells them, without the MemberName
          // conversion used for the other names.
          known = known || queueName == QorMisc::ExecutionQueueTypeName(type);
        }
        if (!known) unknown.push_back(name + "." + queueName);
      }
      continue;
    }
    const auto fields = KnownElementMembers().find(name);
    if (fields == KnownElementMembers().end() || !member->value.IsArray()) continue;
    for (rapidjson::SizeType i = 0; i < member->value.Size(); ++i) {
      const rapidjson::Value& element = member->value[i];
      if (!element.IsObject()) continue;
      for (auto field = element.MemberBegin(); field != element.MemberEnd(); ++field) {
        const std::string fieldName(field->name.GetString(), field->name.GetStringLength());
        if (fields->second.count(fieldName) == 0) {
          // The index counts from 0: an unknown field "foo" in the second storage location ends in
          // "[1].foo".
          unknown.push_back(name + "[" + std::to_string(i) + "]." + fieldName);
        }
      }
    }
  }
  return unknown;
}

// The names of `object` given again, each after `prefix`, into `repeated`;
// one level deeper, those of an object or of the list's objects it holds.
void AddRepeatedNames(const rapidjson::Value& object, const std::string& prefix, bool deeper,
                      std::vector<std::string>& repeated) {
  std::set<std::string> seen;
  for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
    const std::string name(member->name.GetString(), member->name.GetStringLength());
    // The first occurrence is inserted and not reported; each later one is, so a name given three
    // times is listed twice.
    if (!seen.insert(name).second) repeated.push_back(prefix + name);
    if (!deeper) continue;
    // Passing false for `deeper` ends the descent here, so the recursion goes one level down
    // however deep the text nests.
    if (member->value.IsObject()) AddRepeatedNames(member->value, prefix + name + ".", false, repeated);
    if (!member->value.IsArray()) continue;
    for (rapidjson::SizeType i = 0; i < member->value.Size(); ++i) {
      if (member->value[i].IsObject()) {
        AddRepeatedNames(member->value[i], prefix + name + "[" + std::to_string(i) + "].", false, repeated);
      }
    }
  }
}

// Members given again in their object, at the root and one level below it.
std::vector<std::string> RepeatedMembers(const rapidjson::Value& root) {
  std::vector<std::string> repeated;
  if (root.IsObject()) AddRepeatedNames(root, "", true, repeated);
  return repeated;
}

}  // namespace

}  // namespace QorSerialization::Json

namespace QorMisc {

// Counts open brackets in the raw text before any parsing, since RapidJSON's default parser
// recurses for each nested array or object and a very deep text could exhaust the stack. It does
// not judge whether the JSON is valid. Brackets inside strings do not count.
bool JsonConfigurationDepthWithinLimit(const char* text) {
  if (text == nullptr) return true;
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char* at = text; *at != '\0'; ++at) {
    const char c = *at;
    if (inString) {
      // The character after a backslash is passed over, so \" does not end the string, while in
      // \\" the second backslash is used up and the quote does end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The bracket is counted before the comparison, so exactly MaxJsonConfigurationDepth open
      // levels pass and one more is refused.
      if (++depth > MaxJsonConfigurationDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above 0: a surplus closing bracket would otherwise wrap the unsigned depth to
      // a huge value. Such a text is left for the parser to refuse.
      --depth;
    }
  }
  return true;
}

// Either list may be null when the caller does not want it. Both are assigned only after the whole
// configuration has been read, so on an exception from reading they keep what they held.
void ReadJsonConfiguration(const char* text, XmlServiceConfiguration& configuration,
                           std::vector<std::string>* unknownMembers, std::vector<std::string>* repeatedMembers) {
  using QorSerialization::DeserializationException;
  try {
    if (!JsonConfigurationDepthWithinLimit(text)) {
      // No member is set for a failure of the whole text, so the message takes the form "the
      // configuration is nested more than ... levels deep; expected a JSON object".
      throw DeserializationException(
          "jsonValue.IsObject()", "a JSON object",
          FormatString("nested more than %llu levels deep", static_cast<unsigned long long>(MaxJsonConfigurationDepth)));
    }
    rapidjson::Document document;
    // A null text is parsed as an empty one, which RapidJSON reports as an error, so it throws and
    // does not pass as a configuration of defaults.
    document.Parse(text != nullptr ? text : "");
    if (document.HasParseError()) {
      // Some editors start every file they save with a byte-order mark; the
      // parser would only call it an invalid value at offset 0. It is not
      // skipped: the host's --listen override parses the same text and would
      // leave it unchanged, so the server would listen where the file says.
      if (text != nullptr && std::string_view(text).substr(0, 3) == "\xEF\xBB\xBF") {
        throw DeserializationException(
            "jsonValue.IsObject()", "a JSON object",
            "not valid JSON (it begins with a UTF-8 byte-order mark; save the file without one)");
      }
      throw DeserializationException(
          "jsonValue.IsObject()", "a JSON object",
          FormatString("not valid JSON (%s at offset %llu)", rapidjson::GetParseError_En(document.GetParseError()),
                       static_cast<unsigned long long>(document.GetErrorOffset())));
    }
    QorSerialization::Json::JsonValueReader<QorSerialization::Json::ConfigurationDeserializer,
                                            XmlServiceConfiguration>::Read(document, configuration);
    if (unknownMembers != nullptr) *unknownMembers = QorSerialization::Json::UnknownMembers(document);
    if (repeatedMembers != nullptr) *repeatedMembers = QorSerialization::Json::RepeatedMembers(document);
  } catch (const DeserializationException& e) {
    // Keeps the log entry to the first line of the message; without a newline find returns npos
    // and the whole message is logged.
    QOR_LOG(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Error, "Deserialization error: %s",
            std::string(e.what()).substr(0, std::string(e.what()).find('\n')));
    // Logging does not settle the failure: the same exception goes on to the caller, which must
    // not use the configuration as if it were complete.
    throw;
  }
}

}  // namespace QorMisc
