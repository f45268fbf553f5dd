#pragma once

#include <string>
#include <string_view>

namespace QorSerialization::Json {

// The JSON member name of a key or record field: characters other than ASCII
// letters and digits are dropped and upper-case the next kept character; the
// first kept character is lower-cased. "DatastoreMaxSize" -> "datastoreMaxSize".
struct CamelCaseFieldNameResolver {
  static std::string Resolve(std::string_view fieldName);
};

}  // namespace QorSerialization::Json
