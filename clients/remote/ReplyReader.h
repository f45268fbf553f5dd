#pragma once
// Reads one reply of the remote connection from a borrowed socket, piece by
// piece, and refuses replies that do not fit the request.
//
// The constructor receives the 49-byte response header and checks its
// signature and its operation code (the request's). The payload is then
// received in the order the caller asks for it, straight into the caller's
// memory: nothing is allocated from a size the peer announced, and arrays the
// peer sizes grow only as their bytes arrive. Every read is held to the bytes
// the header announced, and Finish requires that all of them were read.
//
// Errors: RemotingException 52 (QorRemotingInvalidResponse) with the failed
// condition as its message for a reply that does not fit; the transport's
// exceptions (code 50) for a failed receive. Either leaves the stream out of
// step: the caller gives the socket back as unusable (RemoteExchange does).
//
// Thread safety: none; a reader belongs to the borrower of its socket.

#include "server/remoting/client/RemoteContext.h"
#include "server/remoting/wire/ResponseHeaderCommon.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace QorRemoteClientCommon {

class ReplyReader {
 public:
  ReplyReader(QorRemoteCommon::Remoting::RemoteContext& context, int32_t operation);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The call's QorErrorCodes value, the slot's result.
  uint64_t Status() const { return static_cast<uint64_t>(header_.Result); }
  bool Succeeded() const { return header_.Result == 0; }
  uint64_t PayloadSize() const { return header_.PayloadSize; }
  uint64_t Remaining() const { return remaining_; }

  // Throws RemotingException 52 with `condition` as its message unless
  // `holds`.
  static void Require(bool holds, const char* condition);

  // The next `length` bytes of the payload.
  void Receive(void* destination, uint64_t length);
  template <typename T>
  void ReceiveValue(T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "values travel as their bytes");
    Receive(&value, sizeof(T));
  }
  // `count` elements appended to `values`, in steps of at most a megabyte, so
  // that memory follows the bytes received rather than the count announced.
  template <typename T>
  void ReceiveAppended(std::vector<T>& values, uint64_t count) {
    static_assert(std::is_trivially_copyable_v<T>, "values travel as their bytes");
    Require(count <= remaining_ / sizeof(T), "count * sizeof(element) <= remainingPayload");
    constexpr uint64_t step = std::max<uint64_t>(1, (uint64_t{1} << 20) / sizeof(T));
    while (count > 0) {
      const uint64_t now = std::min(count, step);
      const size_t first = values.size();
      values.resize(first + static_cast<size_t>(now));
      Receive(values.data() + first, now * sizeof(T));
      count -= now;
    }
  }
  // Reads and drops the next `length` bytes.
  void Skip(uint64_t length);
  void SkipRest() { Skip(remaining_); }

  // Requires that the whole payload was read.
  void Finish() const;

 private:
  QorRemoteCommon::Remoting::RemoteContext& context_;
  QorRemoteCommon::OverNetworkStructures::ResponseHeaderCommon header_;
  uint64_t remaining_ = 0;
};

}  // namespace QorRemoteClientCommon
