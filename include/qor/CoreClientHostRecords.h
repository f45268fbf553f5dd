#pragma once
// Records the host and qor_core_client exchange through the service, record
// and simple-file slots of ICoreClient. Their layouts are part of the
// library's interface: packed, little-endian, sizes fixed below. Each record
// fills itself from the server's record it is made from; bytes a record does
// not name keep what the host put there.

#include "qor/QorRecordRawMetadata.h"
#include "qor/ResizeBuiltInDedupeCacheProgressResponse.h"
#include "qor/StatisticsSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QorCoreClient {

#pragma pack(push, 1)

// The host's view of the server statistics (qor_get_statistics). Sizes in
// MiB, rates as the server's per-second values times 1000.
struct HostStatistics {
  double TotalMiB;
  double AverageRate;
  double SecondMiB;
  double SecondRate;
  double FirstMiB;
  double FirstRate;
  // Share of the middle counter among the three, 0 when all are 0.
  double Ratio;
  uint64_t SumA;
  uint64_t SumB;
  uint64_t Value72;
  uint16_t One80;
  uint8_t Reserved82[6];
  uint16_t One88;
  uint8_t Reserved90[6];
  uint64_t FirstBlocks;
  uint64_t SecondBlocks;
  uint64_t FirstBytes;
  uint64_t SecondBytes;
  uint64_t Zero128;
  uint64_t Zero136;
  uint32_t Zero144;
  uint32_t BlockSize;

  // Writes every named field from the server's 2192-byte record.
  void FillFrom(const QorMisc::StatisticsSnapshot& snapshot);
};
static_assert(sizeof(HostStatistics) == 152);
static_assert(offsetof(HostStatistics, Ratio) == 48);
static_assert(offsetof(HostStatistics, One80) == 80);
static_assert(offsetof(HostStatistics, One88) == 88);
static_assert(offsetof(HostStatistics, FirstBlocks) == 96);
static_assert(offsetof(HostStatistics, BlockSize) == 148);

// Progress of a dedupe-cache resize (qor_get_resize_dedupe_cache_progress):
// the server's values with its error code as a host status.
struct HostResizeProgress {
  uint64_t TotalSlots;
  uint64_t ProcessedSlots;
  uint64_t EntriesCount;
  uint64_t MovedEntries;
  uint32_t State;
  uint8_t Reserved36[4];
  uint64_t Status;

  // `status` is the host status of the progress' error code.
  void FillFrom(const QorRemoteCommon::OverNetworkStructures::ResizeBuiltInDedupeCacheProgressResponse& progress,
                uint64_t status);
};
static_assert(sizeof(HostResizeProgress) == 48);
static_assert(offsetof(HostResizeProgress, State) == 32);
static_assert(offsetof(HostResizeProgress, Status) == 40);

// A stored record's entry as the host reads it (qor_read_metadata).
struct HostRecordMetadata {
  int64_t DataOffset;
  uint32_t DataSize;
  uint8_t Key[48];
  int64_t RefCount;
  uint32_t ProcessingInfoLow;
  // The stored top byte with bit 7 set: the host's mark of a filled entry.
  uint8_t ProcessingInfoHigh;
  uint32_t ProcessingWord;
  uint8_t ProcessingByte;

  static constexpr uint8_t FilledMark = 0x80;

  static HostRecordMetadata FromStored(const QorDataStructs::QorRecordRawMetadata& stored);
};
static_assert(sizeof(HostRecordMetadata) == 78);
static_assert(offsetof(HostRecordMetadata, RefCount) == 60);
static_assert(offsetof(HostRecordMetadata, ProcessingInfoHigh) == 72);
static_assert(offsetof(HostRecordMetadata, ProcessingByte) == 77);

// An open simple file. Made by the create and open slots, freed by a
// successful close; the host owns it in between and must not change it.
struct SimpleFileHandle {
  uint8_t Reserved0[40];
  uint8_t InstanceId;
  uint8_t Mode;
  uint64_t FileId;
  uint8_t Reserved50[32];

  static constexpr uint8_t WriteMode = 'W';
};
static_assert(sizeof(SimpleFileHandle) == 82);
static_assert(offsetof(SimpleFileHandle, InstanceId) == 40);
static_assert(offsetof(SimpleFileHandle, FileId) == 42);

#pragma pack(pop)

}  // namespace QorCoreClient
