// Clients compiled against one release call a server of another through the
// virtual table, so an operation must keep its slot for good. The header
// numbers the operations; this holds the compiled table to those numbers.
// The only project header is the API itself: it must stand on its own.
#include "qor/IStorageApi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using QorApi::IStorageApi;

// The slot of a virtual function in the Itanium C++ ABI (GCC and Clang on
// Linux): its member pointer holds 1 + the byte offset of its table entry.
template <typename Member>
ptrdiff_t SlotOf(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(ptrdiff_t));
  ptrdiff_t words[2];
  std::memcpy(words, &member, sizeof(words));
  return (words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

struct OperationSlot {
  const char* Name;
  ptrdiff_t Slot;
  int Number;
};

#define QOR_OPERATION(name, number) OperationSlot{#name, SlotOf(&IStorageApi::name), number}

}  // namespace

TEST(StorageApiSlots, EveryOperationKeepsItsNumber) {
  // The destructor, operation 0, takes two entries (the complete and the
  // deleting destructor), so operation n sits in entry n + 1.
  const OperationSlot operations[] = {
      QOR_OPERATION(GetServiceVersion, 1),
      QOR_OPERATION(GetServiceInfo, 2),
      QOR_OPERATION(WriteUglyRawRecords, 3),
      QOR_OPERATION(WriteRawRecords, 4),
      QOR_OPERATION(ReadUglyRawRecords, 5),
      QOR_OPERATION(ReadRawRecords, 6),
      QOR_OPERATION(DeleteRecords, 7),
      QOR_OPERATION(ReadKeys, 8),
      QOR_OPERATION(ReadMetadata, 9),
      QOR_OPERATION(MatchKeys, 10),
      QOR_OPERATION(MatchKeysIncrementRefs, 11),
      QOR_OPERATION(MatchKeysNoDedupe, 12),
      QOR_OPERATION(IncrementRefs, 13),
      QOR_OPERATION(GetStatistics, 14),
      QOR_OPERATION(Flush, 15),
      QOR_OPERATION(ValidateRecords, 16),
      QOR_OPERATION(ForceCompaction, 17),
      QOR_OPERATION(MigrateDedupeCache, 18),
      QOR_OPERATION(PersistDedupeCache, 19),
      QOR_OPERATION(StartResizingBuiltInDedupeCache, 20),
      QOR_OPERATION(GetResizeDedupeCacheProgress, 21),
      QOR_OPERATION(GetDedupeCacheProperties, 22),
      QOR_OPERATION(CreateSimpleFile, 23),
      QOR_OPERATION(CreateSimpleFileWithBackingLocalFile, 24),
      QOR_OPERATION(OpenSimpleFile, 25),
      QOR_OPERATION(OpenSimpleFileWithBackingLocalFile, 26),
      QOR_OPERATION(DeleteSimpleFile, 27),
      QOR_OPERATION(CloseSimpleFile, 28),
      QOR_OPERATION(FlushSimpleFile, 29),
      QOR_OPERATION(ReadSimpleFileChunked, 30),
      QOR_OPERATION(ReadSimpleFile, 31),
      QOR_OPERATION(WriteSimpleFileChunked, 32),
      QOR_OPERATION(WriteSimpleFile, 33),
      QOR_OPERATION(GetSimpleFileSize, 34),
      QOR_OPERATION(StartIntegrityCheck, 35),
      QOR_OPERATION(GetIntegrityCheckProgress, 36),
      QOR_OPERATION(CreateDedupedFile, 37),
      QOR_OPERATION(OpenDedupedFile, 38),
      QOR_OPERATION(FlushDedupedFile, 39),
      QOR_OPERATION(CloseDedupedFile, 40),
      QOR_OPERATION(WriteRawDataInDedupedFile, 41),
      QOR_OPERATION(MatchKeysIncRefsInDedupedFile, 42),
      QOR_OPERATION(ReadRawDataInDedupedFile, 43),
      QOR_OPERATION(SetDedupedFileSize, 44),
      QOR_OPERATION(CreateDedupedFileChild, 45),
      QOR_OPERATION(GetDedupedFilesInfo, 46),
      QOR_OPERATION(ListDedupeFiles, 47),
      QOR_OPERATION(DeleteDedupedFiles, 48),
      QOR_OPERATION(CreateDirectoryA, 49),
      QOR_OPERATION(DeleteDirectory, 50),
      QOR_OPERATION(LockFileSystemEntry, 51),
      QOR_OPERATION(UnlockFileSystemEntry, 52),
      QOR_OPERATION(HandleConnectionFinished, 53),
      QOR_OPERATION(GetCustomMetadata, 54),
      QOR_OPERATION(GetMetadataValue, 55),
      QOR_OPERATION(SetMetadataValue, 56),
      QOR_OPERATION(DeleteMetadataValue, 57),
      QOR_OPERATION(GetDedupedFileSystemEntryInfo, 58),
      QOR_OPERATION(GetLogFilesDescriptionsList, 59),
      QOR_OPERATION(Rename, 60),
      QOR_OPERATION(SaveLogFileToDedupedFile, 61),
      QOR_OPERATION(ListEvents, 62),
      QOR_OPERATION(CleanupRemoteResources, 63),
      QOR_OPERATION(IsCleanShutdown, 64),
      QOR_OPERATION(UpdateConfiguration, 65),
  };
  for (const OperationSlot& operation : operations) {
    EXPECT_EQ(operation.Slot, operation.Number + 1) << operation.Name;
  }
}

// The log-file list is a vector of 271-byte records: a client reads the same
// slot with the same out-parameter type.
static_assert(std::is_same_v<decltype(&IStorageApi::GetLogFilesDescriptionsList),
                             uint64_t (IStorageApi::*)(std::vector<QorDataStructs::LogFileDescription>&)>);

#undef QOR_OPERATION

// A client compiled against an older header would hand these operations a
// smaller record than they read: their caller argument is pinned here.
TEST(StorageApiSlots, SimpleFileOpenersAreNamedByCallerRecords) {
  using QorDataStructs::CallerInfo;
  static_assert(std::is_same_v<decltype(&IStorageApi::CreateSimpleFile),
                               uint64_t (IStorageApi::*)(uint64_t, const CallerInfo&, uint64_t&)>);
  static_assert(std::is_same_v<decltype(&IStorageApi::CreateSimpleFileWithBackingLocalFile),
                               uint64_t (IStorageApi::*)(uint64_t, const CallerInfo&, uint64_t&)>);
  static_assert(std::is_same_v<decltype(&IStorageApi::OpenSimpleFile),
                               uint64_t (IStorageApi::*)(const uint64_t&, const CallerInfo&)>);
  static_assert(std::is_same_v<decltype(&IStorageApi::OpenSimpleFileWithBackingLocalFile),
                               uint64_t (IStorageApi::*)(const uint64_t&, const CallerInfo&)>);
  static_assert(std::is_same_v<decltype(&IStorageApi::CloseSimpleFile),
                               uint64_t (IStorageApi::*)(const uint64_t&, const CallerInfo&)>);
  EXPECT_EQ(sizeof(CallerInfo), 60u);
}
