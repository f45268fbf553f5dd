#pragma once
// One request of the remote connection as it goes on the wire: the 51-byte
// request header (the session id, the operation code, service id 250 and
// PayloadSize) and the payload's blocks in order. Records built here are owned
// copies; caller arrays are blocks over the caller's memory, sent without a
// copy, and must stay valid and unchanged until the request is sent.
// PayloadSize is always the sum of the blocks after the header.
//
// Thread safety: none; a request belongs to the thread that builds and sends
// it.

#include "server/remoting/wire/NonOwningDataBuffer.h"
#include "server/remoting/wire/RequestHeaderCommon.h"

#include <cstdint>
#include <type_traits>

namespace QorRemoteClientCommon {

class RequestBuilder {
 public:
  using SessionId = QorRemoteCommon::OverNetworkStructures::SessionId;

  RequestBuilder(const SessionId& sessionId, int32_t operation);
  RequestBuilder(const RequestBuilder&) = delete;
  RequestBuilder& operator=(const RequestBuilder&) = delete;

  // Appends an owned, value-initialised T and returns it to be filled in.
  template <typename T>
  T& AddRecord() {
    T* record = buffer_.PushOwnedDataBlock<T>();
    Grow(sizeof(T));
    return *record;
  }

  // Appends `count` elements of the caller's array (null only when 0).
  template <typename T>
  void AddArray(const T* elements, uint64_t count) {
    static_assert(std::is_trivially_copyable_v<T>, "arrays travel as their bytes");
    buffer_.PushDataBlock(elements, static_cast<size_t>(count));
    Grow(count * sizeof(T));
  }

  // The finished request.
  const QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer& Request() const { return buffer_; }
  uint64_t PayloadSize() const { return header_->PayloadSize; }
  const SessionId& GetSessionId() const { return header_->SessionId; }
  int32_t Operation() const { return header_->Operation; }

 private:
  void Grow(uint64_t bytes) { header_->PayloadSize += bytes; }

  QorRemoteCommon::OverNetworkStructures::NonOwningDataBuffer buffer_;
  QorRemoteCommon::OverNetworkStructures::RequestHeaderCommon* header_ = nullptr;
};

}  // namespace QorRemoteClientCommon
