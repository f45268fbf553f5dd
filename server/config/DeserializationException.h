#pragma once

#include "server/foundation/errors/QorException.h"

#include <memory>
#include <string>

namespace QorSerialization {

// A JSON text that does not have the expected shape. Code 108
// (QorDeserializationError). The message names the member (a path such as
// "storageLocations[0].id"; none for the root), the value found and what was
// expected:
//   configuration member "port" has the value 70000; expected an integer from 0 to 65535
// The value of a member that holds a secret (passwords, connection strings,
// accounts) is not shown. GetCheckText keeps the check that failed
// ("jsonValue.IsUint()"), for diagnostics.
class DeserializationException : public QorMisc::QorException {
 public:
  // A check without further detail: the check text is the message.
  explicit DeserializationException(const std::string& checkText);
  // A value of the wrong type or range, not yet placed in its member.
  DeserializationException(const std::string& checkText, const std::string& expected, const std::string& valueText);

  // The same failure inside `member`: a member name, or "[<index>]" for an
  // array element, prepended to the path found so far. The value is hidden
  // when `member` is the innermost member and `secret` is set.
  DeserializationException Within(const std::string& member, bool secret) const;

  const std::string& GetCheckText() const { return checkText_; }
  const std::string& GetMember() const { return member_; }
  const std::string& GetExpected() const { return expected_; }
  const std::string& GetValueText() const { return valueText_; }

 private:
  DeserializationException(const std::string& checkText, const std::string& expected, const std::string& valueText,
                           const std::string& member);
  static std::string Describe(const std::string& checkText, const std::string& expected, const std::string& valueText,
                              const std::string& member);

  std::string checkText_;
  std::string expected_;
  std::string valueText_;
  std::string member_;
};

}  // namespace QorSerialization
