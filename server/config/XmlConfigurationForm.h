#pragma once
// The text forms of configuration values in the XML file, one parser and one
// writer per kind, and the help comments the writer puts before each group.
//
// Numbers are decimal. A number is read as the standard string-to-unsigned
// conversion reads it (leading white space skipped, an optional sign, digits up
// to the first non-digit, the rest ignored), but a value that does not fit its
// entry, and a negative value for an unsigned entry, are refused rather than
// wrapped. Booleans: any non-zero number is true; written as "0" or "1".
// Strings and paths are the attribute's UTF-8 bytes as they stand.
//
// Parse functions return false and leave the target alone for an empty text.
// Errors, each naming `what`:
//   no digits after white space and sign -> std::invalid_argument "... is not a number
//                                           (invalid stoull argument)", without the text
//   beyond 64 bits                       -> std::out_of_range "... (stoull argument out of
//                                           range)" with the digits
//   beyond the entry's range, negative   -> QorException 106 (QorInvalidConfiguration)
//                                           with the sign and digits

#include <pugixml.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/config/ServiceConfigurationKeys.h"

namespace QorMisc::XmlConfigurationForm {

bool Parse(const char* text, const char* what, uint8_t& target);
bool Parse(const char* text, const char* what, uint16_t& target);
bool Parse(const char* text, const char* what, uint32_t& target);
bool Parse(const char* text, const char* what, uint64_t& target);
bool Parse(const char* text, const char* what, int32_t& target);
bool Parse(const char* text, const char* what, bool& target);
bool Parse(const char* text, const char* what, std::string& target);
bool Parse(const char* text, const char* what, std::filesystem::path& target);
// Parse for a count that must be at least 1 (a thread count): 0 is refused
// like a value beyond the range, with the range 1..4294967295.
bool ParsePositive(const char* text, const char* what, uint32_t& target);

// "caNone", "caLzo", "caZStd"; null for any other algorithm value.
const char* CompressionAlgorithmName(uint32_t algorithm);
// Throws QorException 106 for an algorithm without a name.
void CheckCompressionAlgorithm(const Compression::AlgorithmDescription& value);
// Exact, case-sensitive names; any other name is caNone.
uint32_t CompressionAlgorithmFromName(std::string_view name);

// The fourteen help comments, 1..14, exactly as the file carries them.
const char* Comment(int number);
void AppendComment(pugi::xml_node parent, int number);

// One element named `key` below `parent` holding the value: scalars in the
// attribute "value", lists as one child per item, queue sizes as eleven
// children in type order, the compression algorithm as two attributes.
void AppendElement(pugi::xml_node parent, const char* key, uint16_t value);
void AppendElement(pugi::xml_node parent, const char* key, uint32_t value);
void AppendElement(pugi::xml_node parent, const char* key, uint64_t value);
void AppendElement(pugi::xml_node parent, const char* key, bool value);
void AppendElement(pugi::xml_node parent, const char* key, const std::string& value);
void AppendElement(pugi::xml_node parent, const char* key, const RedisInstanceList& value);
void AppendElement(pugi::xml_node parent, const char* key, const StorageAccountList& value);
void AppendElement(pugi::xml_node parent, const char* key, const StorageLocationList& value);
void AppendElement(pugi::xml_node parent, const char* key, const ExecutionQueueSizesConfig& value);
// Throws QorException 106 for an algorithm without a name.
void AppendElement(pugi::xml_node parent, const char* key, const Compression::AlgorithmDescription& value);

}  // namespace QorMisc::XmlConfigurationForm
