/*
 * Builds log file names and reads them back. Both readers first strip the directory with Of, then
 * share one number helper: Parse demands that the whole name fits, ExpectedDatastoreId looks only
 * at the leading digits.
 */
#include "server/refcount/RefCountLogFileName.h"

#include <charconv>
#include <system_error>

namespace QorCore {

namespace {

// Reads one unsigned decimal number that fills [first, last) exactly.
bool RefCountLogNameNumber(const char* first, const char* last, uint64_t& value) {
  if (first == last || *first < '0' || *first > '9') return false;
  const auto [end, error] = std::from_chars(first, last, value, 10);
  // Requiring the end rejects trailing text: in "17-4.failed" the second number stops at the dot,
  // so Parse returns false, while ExpectedDatastoreId still gives 17.
  return error == std::errc() && end == last;
}

}  // namespace

std::string RefCountLogFileName::Make(uint64_t datastoreId, uint64_t sequenceNumber) {
  return std::to_string(datastoreId) + "-" + std::to_string(sequenceNumber);
}

std::string RefCountLogFileName::Of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t RefCountLogFileName::ExpectedDatastoreId(const std::string& path) {
  const std::string name = Of(path);
  const char* begin = name.data();
  const char* end = begin + name.size();
  const char* digits = begin;
  while (digits != end && *digits >= '0' && *digits <= '9') ++digits;
  uint64_t datastoreId = 0;
  if (!RefCountLogNameNumber(begin, digits, datastoreId)) return 0;
  return datastoreId;
}

bool RefCountLogFileName::Parse(const std::string& path, uint64_t& datastoreId, uint64_t& sequenceNumber) {
  const std::string name = Of(path);
  const auto dash = name.find('-');
  if (dash == std::string::npos) return false;
  const char* begin = name.data();
  // The first number is stored before the second is checked, so `datastoreId` may be changed even
  // when the result is false.
  return RefCountLogNameNumber(begin, begin + dash, datastoreId) &&
         RefCountLogNameNumber(begin + dash + 1, begin + name.size(), sequenceNumber);
}

}  // namespace QorCore
