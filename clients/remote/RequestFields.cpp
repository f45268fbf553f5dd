/*
 * Turns caller arguments into wire fields and throws ArgumentException for those that do not fit,
 * so a caller that builds its request first has sent nothing by then.
 */
#include "clients/remote/RequestFields.h"

#include "server/foundation/errors/QorException.h"

#include <cstring>
#include <limits>

namespace QorRemoteClientCommon {

QorRemoteCommon::OverNetworkStructures::IoRequestHeader RecordsRequestHeader(uint64_t count, uint32_t option,
                                                                             uint32_t dataSize,
                                                                             const QorDataStructs::Uuid& clientId,
                                                                             uint8_t flag) {
  // The wire count is a signed 32-bit value: 2147483647 passes, and 2147483648 would turn negative
  // in the cast below.
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw QorMisc::ArgumentException("count");
  QorRemoteCommon::OverNetworkStructures::IoRequestHeader header;
  header.RecordsCount = static_cast<int32_t>(count);
  header.RecordSize = option;
  header.DedupedDataSize = dataSize;
  header.WriteSessionId = clientId;
  header.Dedupe = flag;
  header.Reserved = 1;
  return header;
}

void CopyTextField(const char* text, char* field, size_t capacity, const char* argument) {
  if (text == nullptr) throw QorMisc::ArgumentException(argument);
  const size_t length = ::strnlen(text, capacity);
  // strnlen returns the capacity when it finds no terminator within it. With a capacity of 8,
  // seven characters and their NUL fit, and eight characters are refused.
  if (length == capacity) throw QorMisc::ArgumentException(argument);
  std::memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace QorRemoteClientCommon
