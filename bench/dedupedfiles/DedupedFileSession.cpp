/*
 * Pushes the block set through a deduped file service one batch at a time and checks what comes
 * back. Write matches a batch's keys and then sends just the records left without an id, while
 * WriteUnaligned sends shifted bytes with no match at all. ReadBack opens a file by name and
 * compares it with the source by position, so Write must have finished that file first. The calls
 * share only the service, the block set and the batch size.
 */
#include "bench/dedupedfiles/DedupedFileSession.h"

#include "bench/record/BlockSet.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace QorBench {

namespace {

using QorDataStructs::ChunkDescriptor;
using QorDataStructs::QorErrorCodes;

// The tag keeps the three calls' caller ids apart: Write uses 1, ReadBack 2 and WriteUnaligned 3.
QorDataStructs::CallerInfo BenchCaller(uint8_t tag) {
  QorDataStructs::Uuid id{{0xDE, 0xD0, tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  return QorDataStructs::CallerInfo::Local(id);
}

QorRemoteCommon::WriteSession BenchSession(const QorDataStructs::CallerInfo& caller) {
  return QorRemoteCommon::WriteSession::Local(caller.CallerId);
}

std::string BenchFailure(const char* what, uint64_t record, uint64_t code) {
  return std::string(what) + " of record " + std::to_string(record) + " failed with code " + std::to_string(code);
}

}  // namespace

// The service and the block set are held by reference and must outlive the session; batch must be
// above zero, since the loops advance by it.
DedupedFileSession::DedupedFileSession(QorCore::IDedupedFileService& files, const BlockSet& blocks, uint32_t batch)
    : files_(files), blocks_(blocks), batch_(batch) {}

void DedupedFileSession::Write(const std::string& name, uint32_t format) {
  constexpr uint32_t kSize = BlockSet::kRecordSize;
  const auto caller = BenchCaller(1);
  const auto session = BenchSession(caller);
  const uint64_t records = blocks_.RecordCount();
  const auto file = files_.CreateDedupedFile(
      name, QorDataStructs::DedupedFileInfo::Request(format, kSize, 0, records), caller);
  std::vector<uint8_t> data(size_t{batch_} * kSize);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(batch_);
  std::vector<QorDataStructs::QorRecordKey> keys(batch_);
  for (uint64_t at = 0; at < records; at += batch_) {
    // The last batch may be short: 8192 records in batches of 300 make 27 full ones and a last one
    // of 92.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch_, records - at));
    // Cumulative files place writes by bytes, the others by positions; each
    // reads the fields it uses.
    const std::vector<ChunkDescriptor> chunks = {{at, count, at * kSize, uint64_t{count} * kSize}};
    for (uint32_t r = 0; r < count; ++r) keys[r] = blocks_.Key(at + r);
    const auto match =
        files_.MatchKeysIncRefs(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileAskKeysIncrementRefs>(
            session, keys.data(), 2, count, at, file, chunks.size(), chunks.data()));
    // Records without an id are packed to the front of the buffers: if a batch of 4 matches at r =
    // 0 and 2, records 1 and 3 go to slots 0 and 1 and missing ends at 2.
    uint32_t missing = 0;
    for (uint32_t r = 0; r < count; ++r) {
      if (!match->RecordIds[r].IsEmpty()) continue;
      std::memcpy(data.data() + size_t{missing} * kSize, blocks_.Record(at + r), kSize);
      metadata[missing] = QorDataStructs::QorRecordMetadata{};
      metadata[missing].Key = keys[r];
      metadata[missing].DataSize = kSize;
      ++missing;
    }
    if (missing == 0) continue;
    // The record count and byte length cover only the packed records, but the chunk still spans
    // all count positions of the batch.
    const auto written = files_.WriteRawData(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileWrite>(
        session, data.data(), metadata.data(), 2, missing, uint64_t{missing} * kSize, at, file, chunks.size(),
        chunks.data(), true, kSize));
    // A record still in the pending cache counts as written. Here r is a packed slot and not a
    // position, so the message gives the batch's first position.
    for (uint32_t r = 0; r < missing; ++r) {
      if (written->Errors[r] != QorDataStructs::QorNoError &&
          written->Errors[r] != QorDataStructs::QorRecordInPendingCache) {
        throw std::runtime_error(BenchFailure("the deduped-file write", at, written->Errors[r]));
      }
    }
  }
  files_.FlushDedupedFile(file, session);
  files_.CloseDedupedFile(file, session);
}

void DedupedFileSession::WriteUnaligned(const std::string& name) {
  constexpr uint32_t kSize = BlockSet::kRecordSize;
  constexpr uint32_t kHalf = kSize / 2;
  const auto caller = BenchCaller(3);
  const auto session = BenchSession(caller);
  const uint64_t records = blocks_.RecordCount();
  // The half-block shift makes the data end inside one more block: 4 records cover bytes 32768 to
  // 294912, which touches 5 blocks of 65536.
  const auto file = files_.CreateDedupedFile(
      name, QorDataStructs::DedupedFileInfo::Request(QorDataStructs::IfCumulativeBase, kSize, 0, records + 1), caller);
  std::vector<uint8_t> data(size_t{batch_} * kSize);
  std::vector<QorDataStructs::QorRecordMetadata> metadata(batch_);
  for (uint64_t at = 0; at < records; at += batch_) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch_, records - at));
    // The batch's bytes start half a record into block `at`: a plain head
    // and tail around count - 1 whole blocks, each the second half of one
    // record and the first half of the next (stored as they are, no dedupe:
    // the client has no keys for them).
    const std::vector<ChunkDescriptor> chunks = {{at, count + 1, at * kSize + kHalf, uint64_t{count} * kSize}};
    std::memcpy(data.data(), blocks_.Record(at), kHalf);
    // A batch of one record has no whole block, so this loop does nothing and the two halves
    // copied around it make up that record unchanged.
    for (uint32_t r = 0; r + 1 < count; ++r) {
      uint8_t* block = data.data() + kHalf + size_t{r} * kSize;
      std::memcpy(block, blocks_.Record(at + r) + kHalf, kHalf);
      std::memcpy(block + kHalf, blocks_.Record(at + r + 1), kHalf);
      metadata[r] = QorDataStructs::QorRecordMetadata{};
      metadata[r].Key = blocks_.Key(at + r);
      // The block mixes two records, so it must not go out under the first one's real key; the
      // flipped bits make the key differ from it.
      metadata[r].Key.Bytes[0] ^= 0xA5;
      metadata[r].DataSize = kSize;
    }
    std::memcpy(data.data() + kHalf + size_t{count - 1} * kSize, blocks_.Record(at + count - 1) + kHalf, kHalf);
    auto item = std::make_shared<QorCore::ExecutionQueueItems::DedupedFileWrite>(
        session, data.data(), metadata.data(), 2, count - 1, uint64_t{count - 1} * kSize, at, file, chunks.size(),
        chunks.data(), false, kSize);
    // The constructor was given the length of the whole blocks only. It is raised here to include
    // the head and tail: for 256 records, from 16711680 to 16777216 bytes.
    item->DataLength = uint64_t{count} * kSize;
    const auto written = files_.WriteRawData(item);
    for (size_t r = 0; r < written->Errors.size(); ++r) {
      if (written->Errors[r] != QorDataStructs::QorNoError &&
          written->Errors[r] != QorDataStructs::QorRecordInPendingCache) {
        throw std::runtime_error(BenchFailure("the unaligned deduped-file write", at, written->Errors[r]));
      }
    }
  }
  files_.FlushDedupedFile(file, session);
  files_.CloseDedupedFile(file, session);
}

void DedupedFileSession::ReadBack(const std::string& name) {
  constexpr uint32_t kSize = BlockSet::kRecordSize;
  const auto caller = BenchCaller(2);
  const auto session = BenchSession(caller);
  const auto info = files_.OpenDedupedFile(name, caller, 2);
  const QorDataStructs::DedupedFileHandle file{static_cast<uint64_t>(info.Handle), info.Mode};
  const uint64_t records = blocks_.RecordCount();
  if (info.BlockCount != records)
    throw std::runtime_error("the deduped file holds " + std::to_string(info.BlockCount) + " positions");
  std::vector<uint8_t> data(size_t{batch_} * kSize);
  for (uint64_t at = 0; at < records; at += batch_) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch_, records - at));
    const std::vector<ChunkDescriptor> chunks = {{at, count, 0, 0}};
    const auto read = files_.ReadRawData(std::make_shared<QorCore::ExecutionQueueItems::DedupedFileRead>(
        session, kSize, count, data.data(), file, chunks.size(), chunks.data()));
    uint64_t offset = 0;
    for (uint32_t r = 0; r < count; ++r) {
      // The error is checked before the bytes, because the buffer is reused and could still hold
      // an earlier batch.
      if (read->Errors[r] != QorErrorCodes::QorNoError) {
        throw std::runtime_error(BenchFailure("the deduped-file read", at + r, read->Errors[r]));
      }
      if (read->Metadata[r].DataSize != kSize ||
          std::memcmp(data.data() + offset, blocks_.Record(at + r), kSize) != 0) {
        throw std::runtime_error("record " + std::to_string(at + r) +
                                 " came back from the deduped file with other bytes");
      }
      offset += kSize;
    }
  }
  files_.CloseDedupedFile(file, session);
}

}  // namespace QorBench
