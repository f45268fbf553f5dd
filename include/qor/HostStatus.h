#pragma once
// The host statuses of qor_core_client: the 64-bit outcome every slot of
// ICoreClient that reports one gives the host volume library, one bit per
// class of outcome, 0 for success. Which storage error codes fall into which
// class is the core client's conversion (HostStatusFromErrorCode); the
// values themselves are fixed here for hosts.

#include <cstdint>

namespace QorHostStatus {

inline constexpr uint64_t Success = 0;
inline constexpr uint64_t NoResources = 0x2;                      // 122, 123
inline constexpr uint64_t IntegrityDamage = 0x8;                  // integrity check result bit 0
inline constexpr uint64_t CompressionFailed = 0x10;               // 18, 71
inline constexpr uint64_t DedupeCacheFailed = 0x40;               // 20 to 39
inline constexpr uint64_t NoFreeSpace = 0x100;                    // 107
inline constexpr uint64_t RecordNotFound = 0x800;                 // 1, 2, 3, 56; integrity result bit 1
inline constexpr uint64_t RecordCheckFailed = 0x2000;             // 66, 67, 69, 70
inline constexpr uint64_t ConnectFailed = 0x40000;                // qor_connect
inline constexpr uint64_t NoSuchInstance = 0x800000;              // no descriptor for the instance id
inline constexpr uint64_t CommunicationFailed = 0x2000000;        // 43, 44, 50
inline constexpr uint64_t BadKey = 0x40000000;                    // 4
inline constexpr uint64_t EncryptionFailed = 0x100000000;         // 72
inline constexpr uint64_t InvalidParameter = 0x200000000;         // 8; a null pointer or zero size
inline constexpr uint64_t FilesystemError = 0x800000000;          // 14
inline constexpr uint64_t SimpleFileBusy = 0x8000000000000;       // 81, 82
inline constexpr uint64_t SimpleFileMissing = 0x100000000000000;  // 80
// 7; also a slot called before qor_initialize, after qor_shutdown, or
// without the record processor it needs.
inline constexpr uint64_t InvalidOperation = 0x1000000000000000;
inline constexpr uint64_t StdError = 0x2000000000000000;         // 10
inline constexpr uint64_t AssertionFailed = 0x4000000000000000;  // 76
inline constexpr uint64_t OtherError = 0x8000000000000000;       // every other code

}  // namespace QorHostStatus
