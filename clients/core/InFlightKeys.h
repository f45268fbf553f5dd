#pragma once
// The dedupe keys the write pipelines are matching or writing right now, per
// instance, so that a block that occurs in several batches in flight (or
// twice in one batch) is stored once.
//
// A batch claims its keys before it asks the server about them. A key that
// an earlier claim (of another batch, or of an earlier record of the same
// batch) still holds is not claimed again: its record follows that claim. A
// claim of a key ends when the server has answered for it (found by the
// match, or written or failed by the write). A follower the server already
// knows is settled by its batch's own match; one it does not know waits for
// the claim to end and then has its reference counted by a match of its own,
// which also tells it when the write it followed failed (the key is then
// still unknown and its batch writes it). The keys only save work: every
// reference is counted by the server's answer for the record it belongs to,
// never by this table.
//
// A Claim releases what it still holds when it goes, whatever happened to
// its batch, so a follower never waits for a batch that has given up. A
// claim only ever waits for claims made before it, and it releases its own
// keys before it waits (AwaitFollowers does both), so waits cannot form a
// cycle.
//
// Thread safety: any thread; one Claim belongs to one thread at a time.
// Memory: the table keeps one entry per held key and reuses its room; a claim
// allocates per batch, never per record.

#include "qor/QorRecordKey.h"

#include <tsl/robin_map.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace QorCoreClient {

class InFlightKeys {
  struct Holder;
  struct TableKey {
    QorDataStructs::QorRecordKey Key;
    uint8_t Instance = 0;
    bool operator==(const TableKey& other) const { return Instance == other.Instance && Key == other.Key; }
  };
  struct TableKeyHash {
    size_t operator()(const TableKey& key) const {
      return QorDataStructs::QorRecordKeyHash()(key.Key) ^ (size_t{key.Instance} * 0x9E3779B97F4A7C15ull);
    }
  };
  // Which claim holds a key, and at which of its places.
  struct Held {
    std::shared_ptr<Holder> By;
    uint32_t Place = 0;
  };

 public:
  // The keys of one batch: which records it holds and which follow others.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    // The records (indices into the batch, ascending) whose keys this claim
    // holds until they are released.
    const std::vector<uint32_t>& Claimed() const { return claimed_; }
    // The records still following another claim, ascending.
    const std::vector<uint32_t>& Followers() const { return followers_; }

    // Ends the hold on the records at `indices` (ascending; records this
    // claim does not hold, or no longer holds, are skipped).
    void Release(const std::vector<uint32_t>& indices);
    // Ends the hold on every record.
    void ReleaseAll();
    // Takes the records at `indices` (ascending) out of Followers(): they
    // were settled without the claims they followed.
    void DropFollowers(const std::vector<uint32_t>& indices);
    // Releases every record, waits until the claims of all followers have
    // ended, and gives the followers (ascending), taken out of Followers().
    std::vector<uint32_t> AwaitFollowers();

   private:
    friend class InFlightKeys;
    // Releases the places of `claimed_` for which `pick` is true.
    template <typename Pick>
    void ReleaseWhere(Pick pick);

    InFlightKeys* owner_ = nullptr;
    uint8_t instance_ = 0;
    std::shared_ptr<Holder> holder_;
    std::vector<uint32_t> claimed_;
    std::vector<QorDataStructs::QorRecordKey> claimedKeys_;
    std::vector<uint32_t> followers_;
    // Parallel to followers_.
    std::vector<Held> followed_;
  };

  InFlightKeys();
  InFlightKeys(const InFlightKeys&) = delete;
  InFlightKeys& operator=(const InFlightKeys&) = delete;

  // Claims the keys of `count` records of a batch of `instance`; `keys` is
  // read only here.
  Claim ClaimKeys(uint8_t instance, const QorDataStructs::QorRecordKey* keys, uint32_t count);

  // Keys held now, of every instance.
  size_t HeldCount() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  tsl::robin_map<TableKey, Held, TableKeyHash> table_;
};

}  // namespace QorCoreClient
