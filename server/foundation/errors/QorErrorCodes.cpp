#include "server/foundation/errors/QorErrorCodes.h"

#include <array>
#include <cstddef>

namespace QorDataStructs {

namespace {

// The names and values come from the one list that also makes the enumeration.
#define QOR_ERROR_CODE_NAME(name, value) #name,
constexpr std::array Names = {QOR_ERROR_CODE_LIST(QOR_ERROR_CODE_NAME)};
#undef QOR_ERROR_CODE_NAME

#define QOR_ERROR_CODE_VALUE(name, value) uint64_t{value},
constexpr std::array Values = {QOR_ERROR_CODE_LIST(QOR_ERROR_CODE_VALUE)};
#undef QOR_ERROR_CODE_VALUE

// The name table is indexed by value: that holds only while the values run
// 0, 1, 2, ... without a gap or a repeat, ending at LastErrorMarker.
constexpr bool ValuesAreConsecutive() {
  for (size_t i = 0; i < Values.size(); ++i) {
    if (Values[i] != i) return false;
  }
  return true;
}
static_assert(ValuesAreConsecutive(), "the error codes must be numbered 0, 1, 2, ... in list order");
static_assert(Names.size() == static_cast<size_t>(LastErrorMarker) + 1);
static_assert(Values.back() == LastErrorMarker);

}  // namespace

const char* ErrorCodeToString(uint64_t code) {
  return code < Names.size() ? Names[code] : nullptr;
}

std::ostream& operator<<(std::ostream& out, QorErrorCodes code) {
  const char* name = ErrorCodeToString(code);
  out << (name != nullptr ? name : "<cannot convert to string, invalid error code integer value>") << '('
      << static_cast<uint64_t>(code) << ')';
  return out;
}

}  // namespace QorDataStructs
