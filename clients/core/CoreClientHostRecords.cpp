/*
 * Converts internal statistics, resize progress and stored record metadata into the structures a
 * host reads. Statistics are picked out of the snapshot by byte offset, so these offsets must
 * change together with the snapshot's layout.
 */
#include "qor/CoreClientHostRecords.h"

namespace QorCoreClient {

namespace {

// memcpy avoids alignment and aliasing trouble. Nothing checks the range: offset plus 8 must stay
// within the snapshot.
uint64_t U64At(const QorMisc::StatisticsSnapshot& snapshot, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&snapshot) + offset, sizeof(value));
  return value;
}

uint32_t U32At(const QorMisc::StatisticsSnapshot& snapshot, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&snapshot) + offset, sizeof(value));
  return value;
}

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

void HostStatistics::FillFrom(const QorMisc::StatisticsSnapshot& snapshot) {
  const auto s = [&](size_t offset) { return U64At(snapshot, offset); };
  const double first = static_cast<double>(U32At(snapshot, 1128));
  const double second = static_cast<double>(U32At(snapshot, 1192));
  // Each counter becomes a double before the addition, so the sum cannot wrap at 64 bits.
  TotalMiB = (static_cast<double>(s(232)) + static_cast<double>(s(224))) / kMiB;
  // Mean of both values times 1000: 2 and 4 give 3000.
  AverageRate = (first + second) * 0.5 * 1000.0;
  SecondMiB = static_cast<double>(s(232)) / kMiB;
  SecondRate = second * 1000.0;
  FirstMiB = static_cast<double>(s(224)) / kMiB;
  FirstRate = first * 1000.0;
  const double sum = static_cast<double>(s(8)) + static_cast<double>(s(24)) + static_cast<double>(s(32));
  // The zero test avoids 0/0, which would give NaN. With 60, 30 and 10 at offsets 8, 24 and 32,
  // the ratio is 0.3.
  Ratio = sum == 0.0 ? 0.0 : static_cast<double>(s(24)) / sum;
  SumA = s(80) + s(48);
  SumB = s(96) + s(72);
  Value72 = s(56);
  One80 = 1;
  One88 = 1;
  Zero128 = 0;
  Zero136 = 0;
  Zero144 = 0;
  BlockSize = 512;
  FirstBytes = s(176);
  SecondBytes = s(200);
  // BlockSize must be set before this division, which drops any remainder: 1000 bytes count as 1
  // block.
  FirstBlocks = FirstBytes / BlockSize;
  SecondBlocks = SecondBytes / BlockSize;
}

void HostResizeProgress::FillFrom(
    const QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse& progress,
    uint64_t status) {
  TotalSlots = progress.TotalSlots;
  ProcessedSlots = progress.ProcessedSlots;
  EntriesCount = progress.EntriesCount;
  MovedEntries = progress.MovedEntries;
  State = static_cast<uint32_t>(progress.State);
  Status = status;
}

HostRecordMetadata HostRecordMetadata::FromStored(const QorDataStructs::QorRecordRawMetadata& stored) {
  HostRecordMetadata host{};
  // Hosts read the offset as a sign-extended 32-bit value.
  host.DataOffset = static_cast<int32_t>(stored.DataOffset);
  host.DataSize = stored.DataSize;
  std::memcpy(host.Key, stored.Key.Bytes.data(), sizeof(host.Key));
  host.RefCount = stored.RefCount;
  host.ProcessingInfoLow = stored.ProcessingInfoLow;
  // The OR promotes to int, hence the cast back to one byte; stored bits are kept beside the mark.
  host.ProcessingInfoHigh = static_cast<uint8_t>(stored.ProcessingInfoHigh | FilledMark);
  host.ProcessingWord = stored.ProcessingWord;
  host.ProcessingByte = stored.ProcessingByte;
  return host;
}

}  // namespace QorCoreClient
