#include "clients/core/InFlightKeys.h"

#include <algorithm>
#include <utility>

namespace QorCoreClient {

// One place per claimed record: whether its hold has ended. Guarded by the
// table's mutex.
struct InFlightKeys::Holder {
  std::vector<uint8_t> Released;
};

InFlightKeys::InFlightKeys() {
  // Room for the keys of many batches in flight, so that claiming does not
  // rehash in the steady state.
  table_.reserve(4096);
}

InFlightKeys::Claim InFlightKeys::ClaimKeys(uint8_t instance, const QorDataStructs::QorRecordKey* keys,
                                            uint32_t count) {
  Claim claim;
  claim.owner_ = this;
  claim.instance_ = instance;
  claim.holder_ = std::make_shared<Holder>();
  claim.claimed_.reserve(count);
  claim.claimedKeys_.reserve(count);
  // A place for every record before any key goes into the table: when an
  // insertion throws (the table cannot grow), the claim goes and releases the
  // keys it has entered by their places.
  claim.holder_->Released.assign(count, 0);
  std::lock_guard lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    const auto [found, inserted] =
        table_.try_emplace(TableKey{keys[i], instance}, Held{claim.holder_, static_cast<uint32_t>(claim.claimed_.size())});
    if (inserted) {
      claim.claimed_.push_back(i);
      claim.claimedKeys_.push_back(keys[i]);
    } else {
      claim.followers_.push_back(i);
      claim.followed_.push_back(found->second);
    }
  }
  return claim;
}

size_t InFlightKeys::HeldCount() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

InFlightKeys::Claim::Claim(Claim&& other) noexcept { *this = std::move(other); }

InFlightKeys::Claim& InFlightKeys::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    ReleaseAll();
    owner_ = std::exchange(other.owner_, nullptr);
    instance_ = other.instance_;
    holder_ = std::move(other.holder_);
    claimed_ = std::move(other.claimed_);
    claimedKeys_ = std::move(other.claimedKeys_);
    followers_ = std::move(other.followers_);
    followed_ = std::move(other.followed_);
  }
  return *this;
}

InFlightKeys::Claim::~Claim() { ReleaseAll(); }

template <typename Pick>
void InFlightKeys::Claim::ReleaseWhere(Pick pick) {
  if (owner_ == nullptr || holder_ == nullptr) return;
  bool any = false;
  {
    std::lock_guard lock(owner_->mutex_);
    auto& released = holder_->Released;
    for (uint32_t place = 0; place < claimed_.size(); ++place) {
      if (released[place] != 0 || !pick(place)) continue;
      released[place] = 1;
      owner_->table_.erase(TableKey{claimedKeys_[place], instance_});
      any = true;
    }
  }
  if (any) owner_->released_.notify_all();
}

void InFlightKeys::Claim::Release(const std::vector<uint32_t>& indices) {
  // Both lists ascend: one pass over the claimed records.
  size_t next = 0;
  ReleaseWhere([&](uint32_t place) {
    const uint32_t record = claimed_[place];
    while (next < indices.size() && indices[next] < record) ++next;
    return next < indices.size() && indices[next] == record;
  });
}

void InFlightKeys::Claim::ReleaseAll() {
  ReleaseWhere([](uint32_t) { return true; });
}

void InFlightKeys::Claim::DropFollowers(const std::vector<uint32_t>& indices) {
  size_t next = 0;
  size_t kept = 0;
  for (size_t j = 0; j < followers_.size(); ++j) {
    while (next < indices.size() && indices[next] < followers_[j]) ++next;
    if (next < indices.size() && indices[next] == followers_[j]) continue;
    followers_[kept] = followers_[j];
    followed_[kept] = std::move(followed_[j]);
    ++kept;
  }
  followers_.resize(kept);
  followed_.resize(kept);
}

std::vector<uint32_t> InFlightKeys::Claim::AwaitFollowers() {
  ReleaseAll();
  if (owner_ != nullptr && !followers_.empty()) {
    std::unique_lock lock(owner_->mutex_);
    owner_->released_.wait(lock, [this] {
      return std::all_of(followed_.begin(), followed_.end(),
                         [](const Held& held) { return held.By->Released[held.Place] != 0; });
    });
  }
  followed_.clear();
  return std::exchange(followers_, {});
}

}  // namespace QorCoreClient
