#pragma once
// Conversions between the API's plain UUID bytes and boost::uuids::uuid,
// which the server keys its per-session state with. Both keep the 16 bytes in
// the same order, so a UUID survives the round trip unchanged.

#include "qor/Uuid.h"

#include <boost/uuid/uuid.hpp>

#include <algorithm>

namespace QorMisc {

inline boost::uuids::uuid ToBoostUuid(const QorDataStructs::Uuid& id) {
  boost::uuids::uuid result;
  std::copy(id.Bytes.begin(), id.Bytes.end(), result.begin());
  return result;
}

inline QorDataStructs::Uuid FromBoostUuid(const boost::uuids::uuid& id) {
  QorDataStructs::Uuid result;
  std::copy(id.begin(), id.end(), result.Bytes.begin());
  return result;
}

}  // namespace QorMisc
