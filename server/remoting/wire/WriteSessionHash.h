#pragma once
// The hash that keys per-session state by a write session: the 16 id bytes
// alone, as equality compares them.

#include "qor/WriteSession.h"

#include <boost/functional/hash.hpp>

#include <cstddef>

namespace QorRemoteCommon {

struct WriteSessionHash {
  size_t operator()(const WriteSession& session) const {
    return boost::hash_range(session.Id.Bytes.begin(), session.Id.Bytes.end());
  }
};

}  // namespace QorRemoteCommon
