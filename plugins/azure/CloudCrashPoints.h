#pragma once
// The numbered crash points of the cloud plug-in's datastores
// (platform/crash): a test harness arms one to end the process at that step
// and checks what the cloud and the local mirror files hold afterwards. The
// numbers are part of the test interface: never renumber them.

#include <cstdint>

namespace QorAzure::CrashPoints {

// Active datastore.
inline constexpr uint32_t BeforeExistenceCheck = 2;
inline constexpr uint32_t BeforeUploadPermit = 3;
inline constexpr uint32_t BeforeBlockMetadataUpdate = 5;
inline constexpr uint32_t BeforeUploadPermitReturn = 6;
inline constexpr uint32_t CommitStart = 7;
inline constexpr uint32_t CommitEnd = 8;

// Mutable datastore.
inline constexpr uint32_t BeforeBlobDelete = 9;
inline constexpr uint32_t AfterBlobDelete = 10;
inline constexpr uint32_t BeforeZombie = 11;
inline constexpr uint32_t AfterZombie = 12;
inline constexpr uint32_t EraseNextBlockIdFound = 13;
inline constexpr uint32_t EraseMetadataUploaded = 14;
inline constexpr uint32_t EraseDataBlockRewritten = 15;
inline constexpr uint32_t EraseBeforeBlockListCommit = 16;
inline constexpr uint32_t EraseAfterBlockListCommit = 17;
inline constexpr uint32_t UpdateBeforeMetadataUpload = 18;
inline constexpr uint32_t UpdateBeforeBlockListCommit = 19;
inline constexpr uint32_t UpdateAfterBlockListCommit = 20;
inline constexpr uint32_t UpdateAfterHeaderReplaced = 21;

// Cloud tables: announced first by every table operation.
inline constexpr uint32_t TableInsertOrReplace = 42;
inline constexpr uint32_t TableRetrieve = 43;
inline constexpr uint32_t TableQuery = 44;
inline constexpr uint32_t TableDelete = 45;
// The active datastore's local mirror flush: the new file is written but not
// synced, synced and closed but not renamed, renamed but its directory not
// synced.
inline constexpr uint32_t MirrorFlushWritten = 130;
inline constexpr uint32_t MirrorFlushSynced = 131;
inline constexpr uint32_t MirrorFlushRenamed = 132;

}  // namespace QorAzure::CrashPoints
