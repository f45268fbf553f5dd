#pragma once
// Who opens, creates or closes a simple file: the caller's 16-byte client id,
// the caller's socket address as the network layer reports a TCP peer (the
// same 28 bytes as a WriteSession's endpoint) and the id of the remoting
// session the request came in on. The server keeps one copy per opener of a
// simple file: a close must name the opener's caller id, and the end of a
// remoting session drops every opener that carries its session id. In-process
// callers pass an all-zero session id; callers inside the server also an
// all-zero caller id.

#include "qor/Uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QorDataStructs {

#pragma pack(push, 1)
struct CallerInfo {
  Uuid CallerId{};
  std::array<uint8_t, 28> RemoteEndpoint{};
  Uuid SessionId{};

  // An in-process caller: the given caller id, the default IPv4 endpoint
  // (family 2, port 0, address 0.0.0.0) and no remoting session.
  static CallerInfo Local(const Uuid& callerId) {
    CallerInfo caller;
    caller.CallerId = callerId;
    caller.RemoteEndpoint[0] = 2;
    return caller;
  }

  // The caller of work done inside the server: all-zero ids.
  static CallerInfo None() { return Local(Uuid{}); }
};
#pragma pack(pop)
static_assert(sizeof(CallerInfo) == 60);
static_assert(offsetof(CallerInfo, RemoteEndpoint) == 16);
static_assert(offsetof(CallerInfo, SessionId) == 44);

}  // namespace QorDataStructs
