#pragma once
// The machine's own limits the record path is compared with: how fast the
// file system under test takes a sequential write made durable, and how fast
// one core computes MD5 (the client's key).

#include <cstdint>
#include <filesystem>

namespace QorBench {

class BlockSet;

// Writes `mib` MiB of the block set's (incompressible) bytes in 1 MiB blocks
// to a new file in `directory`, fdatasyncs it and deletes it; returns MB/s
// (10^6 bytes per second) over the write and the fdatasync. Throws
// std::runtime_error on any I/O error.
double MeasureSequentialWriteMBps(const std::filesystem::path& directory, uint64_t mib, const BlockSet& blocks);

// MD5 (OpenSSL) of 64 KiB records on the calling thread over `mib` MiB;
// returns MB/s. Throws std::runtime_error when the digest fails.
double MeasureMd5MBpsOneCore(uint64_t mib, const BlockSet& blocks);

}  // namespace QorBench
