/*
 * Builds the message of a configuration error together with the path to the failing member. A
 * failure starts without a member, and each enclosing level calls Within, which puts its own name
 * in front, so the path grows from the inside out. Within returns a new exception because the
 * message is composed at construction.
 */
#include "server/config/DeserializationException.h"

namespace QorSerialization {

DeserializationException::DeserializationException(const std::string& checkText)
    : QorMisc::QorException(QorDataStructs::QorDeserializationError, checkText), checkText_(checkText) {}

DeserializationException::DeserializationException(const std::string& checkText, const std::string& expected,
                                                   const std::string& valueText)
    : DeserializationException(checkText, expected, valueText, std::string()) {}

DeserializationException::DeserializationException(const std::string& checkText, const std::string& expected,
                                                   const std::string& valueText, const std::string& member)
    : QorMisc::QorException(QorDataStructs::QorDeserializationError, Describe(checkText, expected, valueText, member)),
      checkText_(checkText),
      expected_(expected),
      valueText_(valueText),
      member_(member) {}

DeserializationException DeserializationException::Within(const std::string& member, bool secret) const {
  std::string path = member;
  // With member_ "id", Within("[0]") gives "[0].id"; Within("storageLocations") on that gives
  // "storageLocations[0].id", with no dot before the bracket.
  if (!member_.empty()) path += member_.front() == '[' ? member_ : "." + member_;
  // Only the innermost level, where no member is set yet, can hide the value. The replacement text
  // is then stored, so outer levels and GetValueText see no more than that.
  const std::string value = secret && member_.empty() ? std::string("(not shown)") : valueText_;
  return DeserializationException(checkText_, expected_, value, path);
}

std::string DeserializationException::Describe(const std::string& checkText, const std::string& expected,
                                               const std::string& valueText, const std::string& member) {
  if (expected.empty()) return checkText;
  if (member.empty()) return "the configuration is " + valueText + "; expected " + expected;
  return "configuration member \"" + member + "\" has the value " + valueText + "; expected " + expected;
}

}  // namespace QorSerialization
