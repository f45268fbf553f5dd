#pragma once
// The write-session descriptor that record operations and every datastore
// factory operation take: the 16-byte session id (a UUID chosen by the client)
// and the caller's socket address as the network layer reports a TCP peer
// (address family, port, then the IPv4 address or the IPv6 flow information,
// address and scope id). The session id alone decides equality and keys every
// per-session state; callers that work outside any session pass an all-zero
// id.

#include "qor/Uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QorRemoteCommon {

#pragma pack(push, 1)
struct WriteSession {
  QorDataStructs::Uuid Id{};
  std::array<uint8_t, 28> RemoteEndpoint{};

  // A session of an in-process caller: the given id and the default IPv4
  // endpoint (family 2, port 0, address 0.0.0.0).
  static WriteSession Local(const QorDataStructs::Uuid& id) {
    WriteSession session;
    session.Id = id;
    session.RemoteEndpoint[0] = 2;
    return session;
  }

  // The session of work done outside any session: all-zero id.
  static WriteSession None() { return Local(QorDataStructs::Uuid{}); }

  bool IsNone() const { return Id.IsNil(); }

  bool operator==(const WriteSession& other) const { return Id == other.Id; }
};
#pragma pack(pop)
static_assert(sizeof(WriteSession) == 44);
static_assert(offsetof(WriteSession, RemoteEndpoint) == 16);

}  // namespace QorRemoteCommon
