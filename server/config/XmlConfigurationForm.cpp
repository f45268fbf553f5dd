/*
 * Converts between attribute text and typed configuration values. Reading a number goes through
 * ParseNumber, which keeps sign and magnitude apart; the overload for the target's type then
 * checks its own range and assigns last, so a throw leaves the target as it was. Writing starts
 * from AppendKeyElement, to which scalars add one "value" attribute and lists add child elements.
 * The attribute and item names written here must match those XmlServiceConfiguration looks up.
 * Nothing is kept between calls; the help comments are a constant table.
 */
#include "server/config/XmlConfigurationForm.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace QorMisc::XmlConfigurationForm {

namespace {

// The fourteen help comments. They are part of the file users read and edit,
// so their wording, tabs and blanks are kept exactly.
const char* const Comments[] = {
    "\n\t\tLogger configuration.\n\n\t\toptions:\n\t\t\t- LogLevel - minimal log level. 0 - trace, 1 - debug, 2 - info, 3 - warning, 4 - error, 5 - fatal\n\t\t\t- LocalLogFilePath - path to directory, where logs will be stored\n\t",
    "\n\t\tDatastores storage configuration.\n\t\tDatastores are files, used for storing blocks data.\n\t\tFor better performance of deduplication, datastores metadata should be stored on separate storage device with fast random I/O, for example, on SSD.\n\n\t\toptions:\n\t\t\t- StorageLocations - at least one pair of data and metadata paths that is used to store datastores and corresponding metadata.\n\t\t\t                               Each storage location must have unique integer ID\n\t\t\t                               For better IO performance it's recommended to put each storage location to a separate physical device\n\t\t\t- DatastoreMetadataCacheSize - max size of datastore metadata cache (number of datastores).\n\t\t\t                               Datastore metadata cache is needed to reduce storage device I/O.\n\t\t\t                               Datastore metadata cache is stored in RAM.\n\t\t\t- DatastoreMaxSize - maximum datastore size in bytes. Default is 32 MB.\n\t\t\t- MaxActiveDatastores - maximum simultaneously opened for write datastores.\n\t",
    " Simple and deduped files are regular files on filesystem, used for metadata and snapshot index files. ",
    " Statistics storage path is a path to the binary file, used for persisting storage service statistics. ",
    "\n\t\tRegistry is a database, which contains information about existing datastores and simple files.\n\t\tIt is used for storage integrity checks.\n\n\t\toptions:\n\t\t\t- FileSystemObjectsRegistryType. 0 for none (registry will not be used), 1 - SQLite.\n\t\t\t- RegistryDbLocation - path to SQLite database, which contains registry.\n\t",
    " Needed for persisting storage service internal information, usually accessed only at service start and shutdown. ",
    " Stores events. ",
    "\n\t\tCompaction is a process of shrinking datastores, when storage service deletes blocks with zero reference count.\n\t\tCompaction can be inline or deferred.\n\t\tInline compaction deletes blocks with zero ref count immediately, deferred compaction processes datastores in background thread.\n\n\t\toptions:\n\t\t\t- DeferredDatastoreCompactionEnabled - enables or disables deferred compaction, a boolean value (0 - disable, 1 - enable).\n\t\t\t- CompactionQueueDbLocation - path to SQLite database, which will be used for enqueueing datastores for compaction.\n\t",
    "\n\t\tReference count logs can be used to improve deduplication performance.\n\t\tFor the best performance, use separate storage device with fast I/O performance and low capacity.\n\n\t\toptions:\n\t\t\t- ReferenceCountLogsStoragePath - path to a directory with reference count logs.\n\t\t\t- GeneratingRefCountLogsEnabled - a boolean value, which enables or disables reference count logs (0 - disable, 1 - enable).\n\t",
    "\n\t\tFor deduplication cache, storage service uses one or multiple redis instances.\n\t\tEach redis instance configuration requires next options to be set:\n\t\t\t- maxmemory <memory limit for cache (e.g. 8gb)>\n\t\t\t- maxmemory-policy allkeys-lru\n\t\tIf there are multiple redis instances, use same maxmemory limit on all the instances for better cache distribution.\n\n\t\toptions:\n\t\t\t- DeduplicationCacheInstances - contains one or multiple RedisInstance entries with host, port and password of each redis instance.\n\t",
    " Storage service listener port. ",
    " Thread pools configuration. ",
    " Built-in dedupe cache configuration. ",
    " Azure-related configuration parameters. ",
};

// The magnitude uses the full 64 bits with the sign beside it, so one parse serves both the
// unsigned and the signed overloads: "-5" gives magnitude 5, negative true and text "-5".
struct ParsedNumber {
  uint64_t magnitude = 0;
  bool negative = false;
  // The sign and digits that were read; errors show only these, never the
  // rest of the attribute.
  std::string text;
};

// Reads a number the way the standard string-to-unsigned-long-long conversion
// does, but keeps the sign apart instead of wrapping a negative value. The
// errors name `what`: a file has dozens of numbers, and the conversion's own
// text says nothing of which one failed.
ParsedNumber ParseNumber(const char* text, const char* what) {
  // The text must not be null; callers filter out null and empty first. Text of blanks alone
  // passes their check and ends below as "not a number". The cast in the loop matters because
  // std::isspace is undefined for a negative char, which UTF-8 bytes can be.
  const char* at = text;
  while (*at != '\0' && std::isspace(static_cast<unsigned char>(*at))) ++at;
  ParsedNumber parsed;
  // One sign at most is consumed, so "+-5" leaves "-5", where no digit is found, and is refused.
  if (*at == '+' || *at == '-') {
    parsed.negative = *at == '-';
    ++at;
  }
  // Stops at the first character that is not a decimal digit: "12abc" reads as 12, "1.5" as 1 and
  // "0x10" as 0.
  const char* digitsEnd = at;
  while (*digitsEnd >= '0' && *digitsEnd <= '9') ++digitsEnd;
  if (digitsEnd == at) {
    // The text itself is not shown: it may be a secret put in the wrong place.
    throw std::invalid_argument(
        FormatString("Configuration value of %s is not a number (invalid stoull argument)", what));
  }
  // Filled before the conversion because the overflow error quotes it. A plus sign is dropped and
  // leading zeros stay: "+7" becomes "7", "-007" stays "-007".
  parsed.text = (parsed.negative ? "-" : "") + std::string(at, digitsEnd);
  // std::from_chars accepts neither white space nor a plus sign, so it starts behind both. At
  // least one digit is certain here, which leaves overflow as the one possible failure:
  // 18446744073709551615 still fits, one more does not.
  const auto result = std::from_chars(at, digitsEnd, parsed.magnitude, 10);
  if (result.ec == std::errc::result_out_of_range) {
    throw std::out_of_range(
        FormatString("Configuration value \"%s\" of %s is out of range (stoull argument out of "
                     "range)",
                     parsed.text, what));
  }
  return parsed;
}

// The range is message text only; the caller has already done the comparison. Being noreturn, it
// lets callers go straight on to the assignment after their check.
[[noreturn]] void ThrowOutOfRange(const ParsedNumber& parsed, const char* what, const std::string& range) {
  throw QorException(QorDataStructs::QorInvalidConfiguration,
                     FormatString("Configuration value \"%s\" of %s is out of range (%s)", parsed.text, what, range));
}

// False means there was nothing to read, not that the text was bad; bad text throws. For uint8_t,
// "255" is stored and "256" is refused with the range 0..255.
template <typename T>
bool ParseUnsigned(const char* text, const char* what, T& target) {
  if (text == nullptr || *text == '\0') return false;
  const ParsedNumber parsed = ParseNumber(text, what);
  // Compared in 64 bits before the cast below, which would otherwise turn 65536 into 0 for a
  // uint16_t. "-0" passes as 0. For uint64_t the upper bound cannot trip, since ParseNumber has
  // already refused anything larger.
  if ((parsed.negative && parsed.magnitude != 0) || parsed.magnitude > std::numeric_limits<T>::max()) {
    ThrowOutOfRange(parsed, what, "0.." + std::to_string(std::numeric_limits<T>::max()));
  }
  target = static_cast<T>(parsed.magnitude);
  return true;
}

pugi::xml_node AppendKeyElement(pugi::xml_node parent, const char* key) { return parent.append_child(key); }

void AppendValueElement(pugi::xml_node parent, const char* key, const std::string& text) {
  // pugixml copies the characters in set_value, so a temporary string may end with the statement.
  // Escaping of markup characters happens when the document is saved, so the text goes in raw.
  AppendKeyElement(parent, key).append_attribute("value").set_value(text.c_str());
}

}  // namespace

// The target's type selects the overload and with it the range, so changing the type of a
// configuration entry also changes which files are accepted.
bool Parse(const char* text, const char* what, uint8_t& target) { return ParseUnsigned(text, what, target); }
bool Parse(const char* text, const char* what, uint16_t& target) { return ParseUnsigned(text, what, target); }
bool Parse(const char* text, const char* what, uint32_t& target) { return ParseUnsigned(text, what, target); }
bool Parse(const char* text, const char* what, uint64_t& target) { return ParseUnsigned(text, what, target); }

// An empty text returns false rather than failing, so a missing setting is not treated as 0. The
// XmlServiceConfiguration constructor uses this purely as a check on DatastoreMaxSize and drops
// the value.
bool ParsePositive(const char* text, const char* what, uint32_t& target) {
  if (text == nullptr || *text == '\0') return false;
  const ParsedNumber parsed = ParseNumber(text, what);
  const std::string range = "1.." + std::to_string(std::numeric_limits<uint32_t>::max());
  if (parsed.negative || parsed.magnitude == 0 || parsed.magnitude > std::numeric_limits<uint32_t>::max()) {
    ThrowOutOfRange(parsed, what, range);
  }
  target = static_cast<uint32_t>(parsed.magnitude);
  return true;
}

bool Parse(const char* text, const char* what, int32_t& target) {
  if (text == nullptr || *text == '\0') return false;
  const ParsedNumber parsed = ParseNumber(text, what);
  constexpr uint64_t maxPositive = std::numeric_limits<int32_t>::max();
  // The negative side reaches one further: magnitude 2147483648 is accepted with a minus sign and
  // refused without one.
  if (parsed.magnitude > maxPositive + (parsed.negative ? 1 : 0)) {
    ThrowOutOfRange(parsed, what, "-2147483648..2147483647");
  }
  // Widened to 64 bits before negating, because 2147483648 does not fit in int32_t.
  target = parsed.negative ? static_cast<int32_t>(-static_cast<int64_t>(parsed.magnitude))
                           : static_cast<int32_t>(parsed.magnitude);
  return true;
}

// Takes numbers only: "2" is true and "-0" is false, while the words "true" and "false" throw
// std::invalid_argument.
bool Parse(const char* text, const char* what, bool& target) {
  if (text == nullptr || *text == '\0') return false;
  const ParsedNumber parsed = ParseNumber(text, what);
  if (parsed.negative && parsed.magnitude != 0) ThrowOutOfRange(parsed, what, "0 or 1");
  target = parsed.magnitude != 0;
  return true;
}

// Blanks count as content and are kept. The name parameter is unused because no text is refused
// here.
bool Parse(const char* text, const char*, std::string& target) {
  if (text == nullptr || *text == '\0') return false;
  target = text;
  return true;
}

bool Parse(const char* text, const char*, std::filesystem::path& target) {
  if (text == nullptr || *text == '\0') return false;
  target = std::filesystem::path(std::string(text));
  return true;
}

// Keep in step with CompressionAlgorithmFromName: an algorithm added only here would be written
// under a name that reads back as caNone.
const char* CompressionAlgorithmName(uint32_t algorithm) {
  switch (algorithm) {
    case Compression::caNone: return "caNone";
    case Compression::caLzo: return "caLzo";
    case Compression::caZStd: return "caZStd";
    default: return nullptr;
  }
}

void CheckCompressionAlgorithm(const Compression::AlgorithmDescription& value) {
  if (CompressionAlgorithmName(value.algorithm) == nullptr) {
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("Compression algorithm %d has no name in the configuration file", value.algorithm));
  }
}

// The result alone does not tell a real "caNone" from an unknown name. The reader therefore maps
// it back through CompressionAlgorithmName and compares: "caLZO" gives caNone, whose name differs
// from the text, and a warning is logged.
uint32_t CompressionAlgorithmFromName(std::string_view name) {
  if (name == "caLzo") return Compression::caLzo;
  if (name == "caZStd") return Compression::caZStd;
  return Compression::caNone;
}

// Numbers start at 1, so 0 and 15 both throw. The upper limit follows the table's size, but
// inserting an entry in the middle shifts the numbers of those after it.
const char* Comment(int number) {
  constexpr int count = static_cast<int>(sizeof(Comments) / sizeof(Comments[0]));
  if (number < 1 || number > count) throw ArgumentException("number");
  return Comments[number - 1];
}

// Appends behind the existing children of the parent, so call it before appending the element the
// comment explains.
void AppendComment(pugi::xml_node parent, int number) {
  parent.append_child(pugi::node_comment).set_value(Comment(number));
}

void AppendElement(pugi::xml_node parent, const char* key, uint16_t value) {
  AppendValueElement(parent, key, std::to_string(value));
}

void AppendElement(pugi::xml_node parent, const char* key, uint32_t value) {
  AppendValueElement(parent, key, std::to_string(value));
}

void AppendElement(pugi::xml_node parent, const char* key, uint64_t value) {
  AppendValueElement(parent, key, std::to_string(value));
}

// A string literal given as the value would land here, since pointer to bool ranks above building
// a std::string; pass a std::string for text.
void AppendElement(pugi::xml_node parent, const char* key, bool value) {
  AppendValueElement(parent, key, value ? "1" : "0");
}

// An empty string is written as an empty "value", which Parse treats as not set, so reading it
// back yields the default.
void AppendElement(pugi::xml_node parent, const char* key, const std::string& value) {
  AppendValueElement(parent, key, value);
}

// An empty list still writes its element, without children, and that reads back as an empty list.
// Items keep their order.
void AppendElement(pugi::xml_node parent, const char* key, const RedisInstanceList& value) {
  pugi::xml_node element = AppendKeyElement(parent, key);
  for (const auto& instance : value) {
    pugi::xml_node item = element.append_child("RedisInstance");
    item.append_attribute("host").set_value(instance.Host.c_str());
    // The one attribute of an item that may be empty: the reader ignores a missing password but
    // drops the whole list when host or port is missing.
    item.append_attribute("password").set_value(instance.Password.c_str());
    item.append_attribute("port").set_value(std::to_string(instance.Port).c_str());
  }
}

// The reader requires all three attributes to be non-empty, so one account with an empty
// connection string makes it ignore the whole list.
void AppendElement(pugi::xml_node parent, const char* key, const StorageAccountList& value) {
  pugi::xml_node element = AppendKeyElement(parent, key);
  for (const auto& account : value) {
    pugi::xml_node item = element.append_child("StorageAccount");
    item.append_attribute("id").set_value(std::to_string(account.Id).c_str());
    item.append_attribute("qorServiceId").set_value(std::to_string(account.QorServiceId).c_str());
    item.append_attribute("connectionString").set_value(account.ConnectionString.c_str());
  }
}

// As with accounts, an empty data or metadata path in one location makes the reader ignore the
// whole list.
void AppendElement(pugi::xml_node parent, const char* key, const StorageLocationList& value) {
  pugi::xml_node element = AppendKeyElement(parent, key);
  for (const auto& location : value) {
    pugi::xml_node item = element.append_child("StorageLocation");
    item.append_attribute("id").set_value(std::to_string(location.Id).c_str());
    item.append_attribute("data").set_value(location.DataPath.string().c_str());
    item.append_attribute("metadata").set_value(location.MetadataPath.string().c_str());
  }
}

void AppendElement(pugi::xml_node parent, const char* key, const ExecutionQueueSizesConfig& value) {
  pugi::xml_node element = AppendKeyElement(parent, key);
  // Walks the type numbers rather than the stored sizes, so the order is fixed and each queue
  // appears even when the value holds no size for it. The fallback is the same Defaults() the
  // reader starts from, so filling it in does not change what is read back.
  for (uint32_t type = 0; type < ExecutionQueuesCount; ++type) {
    const auto queueType = static_cast<ExecutionQueueType>(type);
    const auto found = value.GetSizes().find(queueType);
    const uint32_t size = found != value.GetSizes().end() ? found->second
                                                          : ExecutionQueueSizesConfig::Defaults().GetSize(queueType);
    element.append_child(ExecutionQueueTypeName(type)).append_attribute("size").set_value(std::to_string(size).c_str());
  }
}

void AppendElement(pugi::xml_node parent, const char* key, const Compression::AlgorithmDescription& value) {
  // Checked before anything is appended, so a refused algorithm leaves no half-written element in
  // the document.
  CheckCompressionAlgorithm(value);
  const char* name = CompressionAlgorithmName(value.algorithm);
  pugi::xml_node element = AppendKeyElement(parent, key);
  element.append_attribute("CompressionAlgorithmName").set_value(name);
  element.append_attribute("CompressionLevel").set_value(std::to_string(value.level).c_str());
}

}  // namespace QorMisc::XmlConfigurationForm
