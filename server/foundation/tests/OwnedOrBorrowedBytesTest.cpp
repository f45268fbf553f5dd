#include "server/foundation/memory/OwnedOrBorrowedBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

using QorMisc::OwnedOrBorrowedBytes;

// The sanitizer build turns a double free, a free of borrowed bytes or a lost
// owned range in these tests into a failure of its own.

TEST(OwnedOrBorrowedBytesTest, BorrowedBytesAreNeverFreed) {
  std::vector<uint8_t> lender(64, 7);
  {
    OwnedOrBorrowedBytes borrowed = OwnedOrBorrowedBytes::Borrow(lender.data(), lender.size());
    EXPECT_EQ(borrowed.Data(), lender.data());
    EXPECT_EQ(borrowed.Size(), 64u);
    EXPECT_FALSE(borrowed.Owns());
    OwnedOrBorrowedBytes moved(std::move(borrowed));
    EXPECT_EQ(moved.Data(), lender.data());
    moved.Reset();
    EXPECT_EQ(moved.Data(), nullptr);
  }
  EXPECT_EQ(lender[63], 7);  // still the lender's
}

TEST(OwnedOrBorrowedBytesTest, AllocatedBytesAreOwnedAndZeroed) {
  OwnedOrBorrowedBytes zeroed = OwnedOrBorrowedBytes::Allocate(4096);
  ASSERT_NE(zeroed.Data(), nullptr);
  EXPECT_TRUE(zeroed.Owns());
  EXPECT_EQ(zeroed.Size(), 4096u);
  EXPECT_TRUE(std::all_of(zeroed.Data(), zeroed.Data() + zeroed.Size(), [](uint8_t b) { return b == 0; }));

  OwnedOrBorrowedBytes raw = OwnedOrBorrowedBytes::AllocateUninitialized(16);
  EXPECT_TRUE(raw.Owns());
  std::memset(raw.Data(), 1, raw.Size());

  // Nothing to allocate: an empty range that owns nothing.
  for (auto* make : {&OwnedOrBorrowedBytes::Allocate, &OwnedOrBorrowedBytes::AllocateUninitialized}) {
    const OwnedOrBorrowedBytes none = make(0);
    EXPECT_EQ(none.Data(), nullptr);
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_FALSE(none.Owns());
  }
}

TEST(OwnedOrBorrowedBytesTest, AdoptedBytesAreFreedWithTheRange) {
  auto bytes = std::make_unique<uint8_t[]>(32);
  uint8_t* const address = bytes.get();
  OwnedOrBorrowedBytes adopted = OwnedOrBorrowedBytes::Adopt(std::move(bytes), 32);
  EXPECT_EQ(adopted.Data(), address);
  EXPECT_TRUE(adopted.Owns());

  const OwnedOrBorrowedBytes nothing = OwnedOrBorrowedBytes::Adopt(nullptr, 32);
  EXPECT_EQ(nothing.Data(), nullptr);
  EXPECT_EQ(nothing.Size(), 0u);
  EXPECT_FALSE(nothing.Owns());
}

// Ownership moves with the range, the source is left empty, and an
// assignment frees what the target owned before: every owned range is freed
// exactly once whatever the sequence.
TEST(OwnedOrBorrowedBytesTest, MovesHandOwnershipOverOnce) {
  uint8_t lent[8] = {};
  OwnedOrBorrowedBytes first = OwnedOrBorrowedBytes::Allocate(100);
  uint8_t* const firstData = first.Data();

  OwnedOrBorrowedBytes second(std::move(first));
  EXPECT_EQ(second.Data(), firstData);
  EXPECT_TRUE(second.Owns());
  EXPECT_EQ(first.Data(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(first.Size(), 0u);
  EXPECT_FALSE(first.Owns());

  OwnedOrBorrowedBytes third = OwnedOrBorrowedBytes::Allocate(50);
  third = std::move(second);  // frees the 50 bytes, takes the 100
  EXPECT_EQ(third.Data(), firstData);
  EXPECT_EQ(third.Size(), 100u);

  auto& alias = third;
  third = std::move(alias);  // a self-move keeps the range
  EXPECT_EQ(third.Data(), firstData);
  EXPECT_TRUE(third.Owns());

  third = OwnedOrBorrowedBytes::Borrow(lent, sizeof(lent));  // frees the 100 bytes
  EXPECT_EQ(third.Data(), lent);
  EXPECT_FALSE(third.Owns());
  third = OwnedOrBorrowedBytes::Allocate(10);  // a borrowed range is dropped, not freed
  EXPECT_TRUE(third.Owns());

  std::vector<OwnedOrBorrowedBytes> many;
  for (int i = 0; i < 100; ++i) many.push_back(OwnedOrBorrowedBytes::Allocate(static_cast<uint64_t>(i) + 1));
  many.erase(many.begin(), many.begin() + 50);  // shifts by moves
  EXPECT_EQ(many.front().Size(), 51u);
}

// Release hands owned bytes to the caller, who frees them once; borrowed
// bytes are never handed over as if they were the caller's to free.
TEST(OwnedOrBorrowedBytesTest, ReleaseHandsOverOnlyOwnedBytes) {
  OwnedOrBorrowedBytes owned = OwnedOrBorrowedBytes::Allocate(24);
  uint8_t* const address = owned.Data();
  std::unique_ptr<uint8_t[]> taken = owned.Release();
  EXPECT_EQ(taken.get(), address);
  EXPECT_EQ(owned.Data(), nullptr);
  EXPECT_EQ(owned.Size(), 0u);
  EXPECT_FALSE(owned.Owns());

  uint8_t lent[4] = {1, 2, 3, 4};
  OwnedOrBorrowedBytes borrowed = OwnedOrBorrowedBytes::Borrow(lent, sizeof(lent));
  EXPECT_EQ(borrowed.Release(), nullptr);
  EXPECT_EQ(borrowed.Data(), nullptr);
  EXPECT_EQ(lent[3], 4);
}
