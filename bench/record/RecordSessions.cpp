/*
 * Drives the server with several client sessions at once, writing the block set and reading it
 * back. Ingest and ReadBack both give SessionThreads a body; it splits the records into one
 * contiguous range per session, and each thread works through its range in batches. Ingest stores
 * the ids by record number, and ReadBack needs them in that order to compare each returned record
 * with its source. The sessions share the server, the blocks and the key calculator, while each
 * has its own data buffer. A failure in one session stops the others at their next batch and is
 * thrown to the caller after all threads have ended.
 */
#include "bench/record/RecordSessions.h"

#include "bench/record/BlockSet.h"
#include "bench/record/ClientKeyCalculator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace QorBench {

namespace {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;

// Builds a session id from the phase tag in byte 2 and the index in the last four bytes. Equal
// arguments give the same id again, so phases that need separate sessions on one server must use
// different tags.
QorRemoteCommon::WriteSession SessionOf(uint8_t phaseTag, uint32_t index) {
  QorDataStructs::Uuid id{{0xBE, 0xC4, phaseTag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
  std::memcpy(id.Bytes.data() + 12, &index, sizeof(index));
  return QorRemoteCommon::WriteSession::Local(id);
}

// Runs one body per session on its own thread, all released together; the
// first failure is kept and asks the others to stop.
class SessionThreads {
 public:
  using Body = std::function<void(uint32_t session, uint64_t first, uint64_t end, const std::atomic<bool>& stop)>;

  // Serves one call per object, because stop_ is not cleared afterwards.
  void Run(uint32_t sessions, uint64_t records, const Body& body) {
    std::latch start(sessions);
    std::vector<std::thread> threads;
    threads.reserve(sessions);
    for (uint32_t s = 0; s < sessions; ++s) {
      threads.emplace_back([&, s] {
        // Integer division makes each range end where the next begins, without gaps or overlap: 10
        // records in 4 sessions give 0-2, 2-5, 5-7 and 7-10, ends excluded. With more sessions
        // than records some ranges are empty.
        const uint64_t first = records * s / sessions;
        const uint64_t end = records * (s + 1) / sessions;
        start.arrive_and_wait();
        // An exception that left the thread function would terminate the process, so it is turned
        // into a message here.
        try {
          body(s, first, end, stop_);
        } catch (const std::exception& e) {
          Fail("session " + std::to_string(s) + ": " + e.what());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // All threads have been joined, so the message can be read without the lock.
    if (stop_) throw std::runtime_error(failure_);
  }

 private:
  void Fail(const std::string& message) {
    std::lock_guard lock(mutex_);
    // Only the thread that changes the flag from false stores its message; later failures, often
    // consequences of the first, are dropped.
    if (!stop_.exchange(true)) failure_ = message;
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string failure_;
};

std::string RecordFailure(const char* what, uint64_t record, uint64_t code) {
  return std::string(what) + " of record " + std::to_string(record) + " failed with code " + std::to_string(code);
}

}  // namespace

// Caps the record count at what the block set holds, so a caller may ask for more. The buffers,
// one full batch per session, are allocated here and reused by later phases; two phases of one
// object must therefore not run at the same time.
RecordSessions::RecordSessions(QorApi::IStorageApi& server, const BlockSet& blocks, const ClientKeyCalculator& keys,
                               uint32_t sessions, uint32_t batch, uint64_t records)
    : server_(server),
      blocks_(blocks),
      keys_(keys),
      sessions_(sessions),
      batch_(batch),
      records_(std::min(records, blocks.RecordCount())),
      buffers_(sessions, std::vector<uint8_t>(size_t{batch} * BlockSet::kRecordSize)) {}

void RecordSessions::Ingest(KeySource keySource, uint8_t phaseTag, std::vector<QorRecordId>* ids) {
  constexpr uint32_t kSize = BlockSet::kRecordSize;
  // Sized before the threads start, so that each can store ids in its own range without a lock and
  // without the vector moving.
  if (ids != nullptr) ids->assign(records_, QorRecordId{});
  SessionThreads threads;
  threads.Run(sessions_, records_, [&](uint32_t s, uint64_t first, uint64_t end, const std::atomic<bool>& stop) {
    const auto session = SessionOf(phaseTag, s);
    std::vector<uint8_t>& data = buffers_[s];
    std::vector<QorDataStructs::QorRecordMetadata> metadata(batch_);
    std::vector<QorDataStructs::QorRecordKey> keys(batch_);
    std::vector<QorRecordId> written;
    std::vector<QorErrorCodes> errors;
    for (uint64_t at = first; at < end && !stop; at += batch_) {
      // The last batch of a range may be short: 100 records in batches of 64 go out as 64 and 36.
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch_, end - at));
      for (uint32_t r = 0; r < count; ++r) std::memcpy(data.data() + size_t{r} * kSize, blocks_.Record(at + r), kSize);
      // Computing the keys here puts the hashing on the session's thread and inside the measured
      // phase; the other branch copies keys that are ready.
      if (keySource == KeySource::HashedInSession) {
        keys_.Compute(data.data(), count, kSize, keys.data());
      } else {
        for (uint32_t r = 0; r < count; ++r) keys[r] = blocks_.Key(at + r);
      }
      for (uint32_t r = 0; r < count; ++r) {
        metadata[r] = QorDataStructs::QorRecordMetadata{};
        metadata[r].Key = keys[r];
        metadata[r].DataSize = kSize;
      }
      const uint64_t code = server_.WriteRawRecords(session, data.data(), metadata.data(), nullptr, written, count,
                                                    count * kSize, 1, errors, kSize);
      // A write is checked in three steps: the code of the whole call, then the lengths of both
      // result vectors, which are indexed below, then each record's own error.
      if (code != 0) throw std::runtime_error(RecordFailure("the write", at, code));
      if (written.size() != count || errors.size() != count) {
        throw std::runtime_error("the write of record " + std::to_string(at) + " returned " +
                                 std::to_string(written.size()) + " ids for " + std::to_string(count) + " records");
      }
      for (uint32_t r = 0; r < count; ++r) {
        // A record reported as in the pending cache counts as written too, but it must still come
        // with an id.
        if (errors[r] != QorDataStructs::QorNoError && errors[r] != QorDataStructs::QorRecordInPendingCache) {
          throw std::runtime_error(RecordFailure("the write", at + r, errors[r]));
        }
        if (written[r].IsEmpty())
          throw std::runtime_error("the write of record " + std::to_string(at + r) + " returned no id");
        if (ids != nullptr) (*ids)[at + r] = written[r];
      }
    }
    // After a failure in any session the phase is lost, so the flush is skipped.
    if (stop) return;
    QorDataStructs::WriteSessionStats statistics;
    // Flushing inside the session body makes its cost part of the phase. A session with an empty
    // range flushes as well.
    const uint64_t code = server_.Flush(session, statistics, 1);
    if (code != 0) throw std::runtime_error("the final flush failed with code " + std::to_string(code));
  });
}

void RecordSessions::ReadBack(const std::vector<QorRecordId>& ids, uint8_t phaseTag) {
  constexpr uint32_t kSize = BlockSet::kRecordSize;
  // The threads index into the ids by record number, so a shorter list would be read past its end.
  if (ids.size() != records_) throw std::runtime_error("read-back needs one id per record");
  SessionThreads threads;
  threads.Run(sessions_, records_, [&](uint32_t s, uint64_t first, uint64_t end, const std::atomic<bool>& stop) {
    const auto session = SessionOf(phaseTag, s);
    std::vector<uint8_t>& data = buffers_[s];
    std::vector<QorDataStructs::QorRecordMetadata> metadata;
    std::vector<QorErrorCodes> errors;
    for (uint64_t at = first; at < end && !stop; at += batch_) {
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch_, end - at));
      uint64_t bytes = 0;
      const uint64_t code =
          server_.ReadRawRecords(session, ids.data() + at, data.data(), metadata, bytes, count, kSize, errors);
      if (code != 0) throw std::runtime_error(RecordFailure("the read", at, code));
      if (metadata.size() != count || errors.size() != count) {
        throw std::runtime_error("the read of record " + std::to_string(at) + " returned " +
                                 std::to_string(metadata.size()) + " entries for " + std::to_string(count) +
                                 " records");
      }
      uint64_t offset = 0;
      for (uint32_t r = 0; r < count; ++r) {
        if (errors[r] != QorDataStructs::QorNoError)
          throw std::runtime_error(RecordFailure("the read", at + r, errors[r]));
        // Tested before the comparison, so that it stays within the bytes the server reported: the
        // second record of a batch starts at 65,536 and needs at least 131,072.
        if (metadata[r].DataSize != kSize || offset + kSize > bytes) {
          throw std::runtime_error("record " + std::to_string(at + r) + " came back with " +
                                   std::to_string(metadata[r].DataSize) + " bytes");
        }
        // The returned records are expected back to back in the order of the ids. The key is
        // compared as well as the content, so a record with the right bytes under another key also
        // fails.
        if (std::memcmp(data.data() + offset, blocks_.Record(at + r), kSize) != 0 ||
            !(metadata[r].Key == blocks_.Key(at + r))) {
          throw std::runtime_error("record " + std::to_string(at + r) + " came back with other bytes");
        }
        offset += kSize;
      }
    }
  });
}

}  // namespace QorBench
