#pragma once
// The system-wide error vocabulary: every exception carries one of these codes
// and every outward interface returns one. The enumerators and their values
// come from qor/QorErrorCodeList.h, which fixes them for every wire and
// exported interface.
//
// C: the same enumerators in the enumeration type QorErrorCodes (every value
// fits an int); functions still return them as uint64_t.

#include "qor/QorErrorCodeList.h"

#ifdef __cplusplus
#include <cstdint>

namespace QorDataStructs {

enum QorErrorCodes : uint64_t {
#else
#include <stdint.h>

typedef enum QorErrorCodes {
#endif
#define QOR_ERROR_CODE_ENUMERATOR(name, value) name = value,
  QOR_ERROR_CODE_LIST(QOR_ERROR_CODE_ENUMERATOR)
#undef QOR_ERROR_CODE_ENUMERATOR
#ifdef __cplusplus
};

// Codes strictly between these two markers are errors of the Redis client; the
// Redis dedupe cache treats exactly those as "cache unavailable".
inline bool IsRedisErrorCode(uint64_t code) { return code > QorRedisStart && code < QorRedisEnd; }

}  // namespace QorDataStructs
#else
} QorErrorCodes;
#endif
