#pragma once
// An in-memory record store behind the storage API for the core client's
// pipeline tests: keys map to ids, ids to stored bytes and metadata, as a
// server with dedupe would answer; a few switches make it answer as a faulty
// or failing server does. Operations it does not serve answer as
// RecordingStorageApi does.
//
// Thread safety: a mutex around every call; the switches are set while no
// operation runs. Writes may be held at a gate (HoldWrites) so that a test
// can run other batches while a write is in flight.

#include "clients/api/tests/RecordingStorageApi.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace CoreClientTest {

class RecordStoreFake : public FlatApiTest::RecordingStorageApi {
 public:
  struct Stored {
    std::vector<uint8_t> Bytes;
    RecordMetadata Metadata;
    int32_t References = 1;
  };

  // What the last WriteRawRecords received.
  struct WriteCall {
    uint64_t Count = 0;
    uint32_t DataSize = 0;
    uint8_t Dedupe = 0xFF;
    uint32_t LogicalSize = 0;
    std::vector<RecordDataLayout> Layout;
  };

  // WriteRawRecords fails as a whole with this code when it is not 0.
  uint64_t WriteFailure = 0;
  // The codes of the next writes, in the order they reach the store (0: the
  // write succeeds); WriteFailure holds once they are used up.
  std::deque<uint64_t> NextWriteCodes;
  // A failing write stores this many of its first records before it fails,
  // as a server whose later chunk fails does: they keep their ids and code
  // 0 (their references belong to the caller), the others get the write's
  // code and no id.
  uint64_t StoredBeforeFailure = 0;
  // The codes of the next MatchKeysIncrementRefs calls, in the order they
  // reach the store (0: the match is answered); a nonzero one fails the call
  // as a whole before it raises anything.
  std::deque<uint64_t> NextMatchCodes;
  // Keys (by their position in the match call) answered with code 0 and an
  // empty id although they are not stored.
  std::set<uint64_t> EmptyIdPositions;
  // Records (by their position in the next write call) answered with code 0
  // and an empty id although the write stores nothing for them; the next
  // write uses them up.
  std::set<uint64_t> WriteEmptyIdPositions;
  // The id answered at those positions of a match or a write: 0 (none), or
  // one that names no record as a faulty server might make up (below 2^52,
  // low bits set).
  uint64_t EmptyIdAnswer = 0;
  // Per-record codes of ids the store holds for the reads of records, keys
  // and metadata (the record is not read).
  std::map<uint64_t, QorDataStructs::QorErrorCodes> ReadCodes;
  // Stored sizes a record read reports for ids the store holds in place of
  // their own (the bytes sent stay the record's), as a faulty server would.
  std::map<uint64_t, uint32_t> ReportedSizes;

  // The dedupe cache's answer and the persists asked for.
  QorDataStructs::DedupeCacheProperties Properties;
  int Persists = 0;
  // The integrity check's last answer.
  int32_t IntegrityFlags = 0;

  std::vector<WriteCall> Writes;
  int MatchCalls = 0;

  uint64_t GetDedupeCacheProperties(QorDataStructs::DedupeCacheProperties& properties) override {
    properties = Properties;
    return 0;
  }
  uint64_t PersistDedupeCache() override {
    ++Persists;
    return 0;
  }
  uint64_t StartIntegrityCheck() override { return 0; }
  uint64_t GetIntegrityCheckProgress(uint64_t& total, uint64_t& done, uint8_t& finished, int32_t& result) override {
    total = done = 4;
    finished = 1;
    result = IntegrityFlags;
    return 0;
  }

  // Writes wait at the gate from HoldWrites until OpenWrites.
  void HoldWrites() {
    std::lock_guard lock(gateMutex_);
    gateOpen_ = false;
  }
  void OpenWrites() {
    std::lock_guard lock(gateMutex_);
    gateOpen_ = true;
    gateChanged_.notify_all();
  }
  // Writes waiting at the gate now.
  size_t WritesAtGate() {
    std::lock_guard lock(gateMutex_);
    return atGate_;
  }

  static uint64_t IdOf(uint16_t index) { return QorDataStructs::QorRecordId::Make(1, 1, 3, index, 1).Record; }

  // Stores `bytes` under `key` as a write with dedupe off would.
  uint64_t Put(const RecordKey& key, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    return PutLocked(key, std::move(bytes), RecordMetadata{key, 0, 0, 0, 0});
  }
  int32_t ReferencesOf(uint64_t id) {
    std::lock_guard lock(mutex_);
    return records_.count(id) != 0 ? records_[id].References : 0;
  }
  size_t RecordCount() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  // MatchCalls, while operations may run.
  int MatchCallsNow() {
    std::lock_guard lock(mutex_);
    return MatchCalls;
  }

  uint64_t MatchKeysIncrementRefs(const RecordKey* keys, std::vector<RecordId>& ids, uint64_t count,
                                  const WriteSession&, ErrorVector& errors) override {
    return Match(keys, ids, count, errors, true);
  }
  uint64_t MatchKeys(const RecordKey* keys, std::vector<RecordId>& ids, uint64_t count, const WriteSession&,
                     ErrorVector& errors) override {
    return Match(keys, ids, count, errors, false);
  }
  uint64_t WriteRawRecords(const WriteSession&, const uint8_t* data, const RecordMetadata* metadata,
                           const RecordDataLayout* layout, std::vector<RecordId>& ids, uint64_t count,
                           uint32_t dataSize, uint8_t dedupe, ErrorVector& errors, uint32_t logicalSize) override {
    uint64_t code = 0;
    {
      // A write takes its code as it arrives, before it waits at the gate.
      std::unique_lock gate(gateMutex_);
      code = WriteFailure;
      if (!NextWriteCodes.empty()) {
        code = NextWriteCodes.front();
        NextWriteCodes.pop_front();
      }
      ++atGate_;
      gateChanged_.wait(gate, [this] { return gateOpen_; });
      --atGate_;
    }
    std::lock_guard lock(mutex_);
    Writes.push_back(WriteCall{count, dataSize, dedupe, logicalSize, {layout, layout + count}});
    if (code != 0 && StoredBeforeFailure == 0) return code;
    const uint64_t stored = code != 0 ? std::min(count, StoredBeforeFailure) : count;
    ids.assign(count, RecordId{});
    errors.assign(count, static_cast<QorDataStructs::QorErrorCodes>(code));
    const std::set<uint64_t> emptyIds = std::exchange(WriteEmptyIdPositions, {});
    for (uint64_t i = 0; i < stored; ++i) {
      if (emptyIds.count(i) != 0) {
        ids[i].Record = EmptyIdAnswer;
        errors[i] = QorDataStructs::QorNoError;
        continue;
      }
      const uint8_t* begin = data + layout[i].SourceOffset;
      ids[i].Record = PutLocked(metadata[i].Key, {begin, begin + layout[i].Size}, metadata[i]);
      errors[i] = QorDataStructs::QorNoError;
    }
    return code;
  }
  uint64_t ReadRawRecords(const WriteSession&, const RecordId* ids, uint8_t* data,
                          std::vector<RecordMetadata>& metadata, uint64_t& dataBytes, uint64_t count, uint32_t,
                          ErrorVector& errors) override {
    std::lock_guard lock(mutex_);
    metadata.assign(count, RecordMetadata{});
    errors.assign(count, QorDataStructs::QorNoError);
    dataBytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const auto found = records_.find(ids[i].Record);
      if (found == records_.end()) {
        errors[i] = QorDataStructs::QorNoRecord;
      } else if (ReadCodes.count(ids[i].Record) != 0) {
        errors[i] = ReadCodes[ids[i].Record];
      } else {
        std::memcpy(data + dataBytes, found->second.Bytes.data(), found->second.Bytes.size());
        dataBytes += found->second.Bytes.size();
        metadata[i] = found->second.Metadata;
        if (ReportedSizes.count(ids[i].Record) != 0) metadata[i].DataSize = ReportedSizes[ids[i].Record];
      }
    }
    return 0;
  }
  uint64_t ReadMetadata(const RecordId* ids, std::vector<RecordRawMetadata>& metadata, uint64_t count,
                        const WriteSession&, ErrorVector& errors) override {
    std::lock_guard lock(mutex_);
    metadata.assign(count, RecordRawMetadata{});
    errors.assign(count, QorDataStructs::QorNoError);
    for (uint64_t i = 0; i < count; ++i) {
      const auto found = records_.find(ids[i].Record);
      if (found == records_.end()) {
        errors[i] = QorDataStructs::QorNoRecord;
        continue;
      }
      if (ReadCodes.count(ids[i].Record) != 0) {
        errors[i] = ReadCodes[ids[i].Record];
        continue;
      }
      metadata[i].DataOffset = 0x10;
      metadata[i].DataSize = found->second.Metadata.DataSize;
      metadata[i].Key = found->second.Metadata.Key;
      metadata[i].RefCount = found->second.References;
      metadata[i].ProcessingInfoHigh = 0x04;
      metadata[i].ProcessingByte = 0x33;
    }
    return 0;
  }
  uint64_t ReadKeys(const RecordId* ids, std::vector<RecordKey>& keys, uint64_t count, const WriteSession&,
                    ErrorVector& errors) override {
    std::lock_guard lock(mutex_);
    keys.assign(count, RecordKey{});
    errors.assign(count, QorDataStructs::QorNoError);
    for (uint64_t i = 0; i < count; ++i) {
      const auto found = records_.find(ids[i].Record);
      if (found == records_.end()) {
        errors[i] = QorDataStructs::QorNoRecord;
      } else if (ReadCodes.count(ids[i].Record) != 0) {
        errors[i] = ReadCodes[ids[i].Record];
      } else {
        keys[i] = found->second.Metadata.Key;
      }
    }
    return 0;
  }

 private:
  uint64_t Match(const RecordKey* keys, std::vector<RecordId>& ids, uint64_t count, ErrorVector& errors,
                 bool addReference) {
    std::lock_guard lock(mutex_);
    ++MatchCalls;
    if (addReference && !NextMatchCodes.empty()) {
      const uint64_t code = NextMatchCodes.front();
      NextMatchCodes.pop_front();
      if (code != 0) return code;
    }
    ids.assign(count, RecordId{});
    errors.assign(count, QorDataStructs::QorNoRecord);
    for (uint64_t i = 0; i < count; ++i) {
      if (EmptyIdPositions.count(i) != 0) {
        ids[i].Record = EmptyIdAnswer;
        errors[i] = QorDataStructs::QorNoError;
        continue;
      }
      const auto found = byKey_.find(keys[i].Bytes);
      if (found == byKey_.end()) continue;
      ids[i].Record = found->second;
      errors[i] = QorDataStructs::QorNoError;
      if (addReference) ++records_[found->second].References;
    }
    return 0;
  }
  uint64_t PutLocked(const RecordKey& key, std::vector<uint8_t> bytes, RecordMetadata metadata) {
    const uint64_t id = IdOf(next_++);
    metadata.DataSize = static_cast<uint32_t>(bytes.size());
    records_[id] = Stored{std::move(bytes), metadata, 1};
    byKey_[key.Bytes] = id;
    return id;
  }

  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  bool gateOpen_ = true;
  size_t atGate_ = 0;
  std::mutex mutex_;
  uint16_t next_ = 1;
  std::map<uint64_t, Stored> records_;
  std::map<std::array<uint8_t, 48>, uint64_t> byKey_;
};

}  // namespace CoreClientTest
