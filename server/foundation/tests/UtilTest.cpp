#include "server/foundation/errors/Assert.h"
#include "server/foundation/util/Crc16.h"
#include "server/foundation/util/LocalAddresses.h"
#include "server/foundation/util/OnScopeExit.h"
#include "server/foundation/util/RandomUuid.h"
#include "server/foundation/util/Semaphore.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace QorMisc;

namespace {

// Enough for a thread that is free to go to get there on a loaded machine;
// used only to show that a blocked thread did NOT get through.
constexpr auto kSettle = std::chrono::milliseconds(200);
constexpr auto kUtilGenerous = std::chrono::seconds(60);

}  // namespace

TEST(SemaphoreTest, ThirdWaitBlocksUntilARelease) {
  Semaphore semaphore(2);
  semaphore.Wait();
  semaphore.Wait();
  auto third = std::async(std::launch::async, [&] { semaphore.Wait(); });
  EXPECT_EQ(third.wait_for(kSettle), std::future_status::timeout);
  semaphore.Release();
  EXPECT_EQ(third.wait_for(kUtilGenerous), std::future_status::ready);
  semaphore.Release();
  semaphore.Release();
}

TEST(SemaphoreTest, WaitAllReturnsOnceEveryPermitIsBack) {
  Semaphore semaphore(3);
  semaphore.WaitAll();  // idle: at once
  semaphore.Wait();
  semaphore.Wait();
  auto all = std::async(std::launch::async, [&] { semaphore.WaitAll(); });
  semaphore.Release();
  EXPECT_EQ(all.wait_for(kSettle), std::future_status::timeout);
  semaphore.Release();
  EXPECT_EQ(all.wait_for(kUtilGenerous), std::future_status::ready);
  // Every permit is free again afterwards.
  for (int i = 0; i < 3; ++i) semaphore.Wait();
  for (int i = 0; i < 3; ++i) semaphore.Release();
}

TEST(SemaphoreTest, BoundedFanOut) {
  Semaphore semaphore(4);
  std::atomic<int> inFlight{0}, peak{0}, completed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 20; ++i) {
    semaphore.Wait();
    workers.emplace_back([&] {
      const int now = ++inFlight;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --inFlight;
      ++completed;
      semaphore.Release();
    });
  }
  semaphore.WaitAll();
  EXPECT_EQ(completed.load(), 20);
  EXPECT_LE(peak.load(), 4);
  for (auto& worker : workers) worker.join();
}

TEST(SemaphoreTest, MisuseFailsAssertions) {
  try {
    Semaphore semaphore(0);
    FAIL();
  } catch (const AssertionFailedException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("_maxCount > 0 && \"_maxCount > 0\"\n")) << e.what();
  }
  Semaphore semaphore(1);
  try {
    semaphore.Release();
    FAIL();
  } catch (const AssertionFailedException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("result == TRUE && \"result == TRUE\"\n")) << e.what();
  }
  semaphore.Wait();  // the refused release changed nothing
  semaphore.Release();
}

TEST(OnScopeExitTest, SwallowingGuardRunsActionAndNeverThrows) {
  int runs = 0;
  {
    OnScopeExit guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  EXPECT_NO_THROW({ OnScopeExit guard([] { throw std::runtime_error("ignored"); }); });
  EXPECT_NO_THROW({ OnScopeExit guard(std::function<void()>{}); });
  try {
    OnScopeExit guard([&] { ++runs; });
    throw std::logic_error("unwinding");
  } catch (const std::logic_error&) {
  }
  EXPECT_EQ(runs, 2);
}

TEST(OnScopeExitTest, RethrowingGuardLetsTheFailureOut) {
  int runs = 0;
  {
    OnScopeExitRethrowing guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  EXPECT_THROW({ OnScopeExitRethrowing guard([] { throw std::runtime_error("out"); }); }, std::runtime_error);
  EXPECT_THROW({ OnScopeExitRethrowing guard(std::function<void()>{}); }, std::bad_function_call);
}

TEST(Crc16Test, XmodemCheckValues) {
  struct Case {
    std::string bytes;
    uint16_t crc;
  };
  for (const Case& c : {Case{"123456789", 0x31C3}, Case{"", 0}, Case{std::string(1, '\x01'), 0x1021},
                        Case{std::string(1, '\x03'), 0x3063}, Case{"A", 0x58E5}}) {
    EXPECT_EQ(Crc16Xmodem(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes;
  }
  EXPECT_EQ(QorMisc::Crc16Xmodem(nullptr, 0), 0);
}

namespace {

// The table-driven CRC-16 the foundation computed before it used Boost's,
// kept here as the reference: every value it gave lives on (Redis keys were
// placed on their instances by it, metadata files carry it in their header).
uint16_t Crc16FormerTableCrc(const uint8_t* bytes, size_t length) {
  static const auto table = [] {
    std::array<uint16_t, 256> entries{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 8;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
      entries[i] = static_cast<uint16_t>(crc);
    }
    return entries;
  }();
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ bytes[i]) & 0xFF]);
  return crc;
}

}  // namespace

// Any other CRC-16 (the reflected "XMODEM" over 0x8408, say) would move keys
// and refuse headers already written: every length up to a few blocks, at
// every alignment, of patterned, all-zero and all-one bytes gives the former
// value, as do a few pinned ones.
TEST(Crc16Test, KeepsThePlacementsAndHeadersAlreadyMade) {
  std::vector<uint8_t> patterned(4096 + 8);
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<uint8_t>(i * 131 + 17);
  const std::vector<uint8_t> zeros(600, 0x00);
  const std::vector<uint8_t> ones(600, 0xFF);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 520; ++length) {
      ASSERT_EQ(Crc16Xmodem(patterned.data() + offset, length), Crc16FormerTableCrc(patterned.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
  }
  for (const auto* bytes : {&zeros, &ones}) {
    for (size_t length = 0; length <= bytes->size(); ++length) {
      ASSERT_EQ(Crc16Xmodem(bytes->data(), length), Crc16FormerTableCrc(bytes->data(), length)) << length;
    }
  }
  EXPECT_EQ(Crc16Xmodem(patterned.data(), 4096), Crc16FormerTableCrc(patterned.data(), 4096));

  uint8_t counting[16];
  for (uint8_t i = 0; i < 16; ++i) counting[i] = i;
  EXPECT_EQ(Crc16Xmodem(counting, sizeof(counting)), 20797);  // a key on instance 20797 % n
  EXPECT_EQ(Crc16Xmodem(patterned.data(), 4096), 0xE178);
  EXPECT_EQ(Crc16Xmodem(patterned.data(), 1000), 0xD513);
}

TEST(LocalAddressesTest, PickLocalAddressTakesFirstOnTenZeroNetwork) {
  struct Case {
    std::vector<std::string> addresses;
    std::string picked;
  };
  for (const Case& c : {Case{{"192.168.1.5", "10.0.3.7"}, "10.0.3.7"},
                        Case{{"192.168.1.5"}, "127.0.0.1"},
                        Case{{}, "127.0.0.1"},
                        Case{{"110.0.0.1"}, "127.0.0.1"},
                        Case{{"192.10.0.5", "10.0.0.9", "10.0.0.1"}, "10.0.0.9"},
                        Case{{"10.0."}, "10.0."},
                        Case{{"10.0"}, "127.0.0.1"}}) {
    EXPECT_EQ(PickLocalAddress(c.addresses), c.picked);
  }
}

TEST(LocalAddressesTest, ResolvesNamesToIpv4Only) {
  const auto loopback = GetLocalIpv4Addresses("localhost");
  for (const auto& address : loopback) EXPECT_NE(address.find('.'), std::string::npos) << address;
  EXPECT_FALSE(GetLocalHostName().empty());
  EXPECT_THROW(GetLocalIpv4Addresses("no-such-host.invalid"), boost::system::system_error);
}

// Version 4, RFC 4122 variant, and no repeat among many drawn on several
// threads at once (a generator state shared or copied between them would
// repeat).
TEST(RandomUuidTest, DrawsDistinctVersionFourUuids) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::vector<boost::uuids::uuid>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(QorMisc::NewRandomUuid());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<boost::uuids::uuid> distinct;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_EQ(id.data[6] >> 4, 4);
      EXPECT_EQ(id.data[8] >> 6, 2);
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), size_t{kThreads * kEach});
}
