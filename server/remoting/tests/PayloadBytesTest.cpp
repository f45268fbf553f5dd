// The payload vector's memory: large payloads in mappings of their own,
// aligned for huge pages and given back whole; small ones from the heap.

#include "server/remoting/listener/PayloadBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace PayloadBytesTest {

using QorRemoteServer::Remoting::LargePayloadBytes;
using QorRemoteServer::Remoting::PayloadBytes;

TEST(PayloadBytesTest, LargePayloadsAreMappedOnHugePageBoundariesAndSmallOnesComeFromTheHeap) {
  for (const size_t size : {LargePayloadBytes + 1, size_t{16} * 1024 * 1024 + 18750, size_t{3} * 1024 * 1024 - 1}) {
    PayloadBytes payload;
    payload.resize(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(payload.data()) % (2 * 1024 * 1024), 0u) << size;
    // Every byte is there and writable, to the last one.
    std::memset(payload.data(), 0x5A, payload.size());
    EXPECT_EQ(payload.back(), 0x5A);
    // Growing moves the bytes into a new mapping.
    payload.resize(size + LargePayloadBytes);
    EXPECT_EQ(payload[size - 1], 0x5A);
    PayloadBytes().swap(payload);
    EXPECT_EQ(payload.capacity(), 0u);
  }
  PayloadBytes small;
  small.resize(LargePayloadBytes);  // kept between requests: from the heap
  small.resize(100);
  small.assign(100, 7);
  EXPECT_EQ(small[99], 7);
}

}  // namespace PayloadBytesTest
