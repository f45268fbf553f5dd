/*
 * Measures two limits of the machine, durable sequential writing and single-core MD5, using the
 * distinct records of a BlockSet as input. Both functions time a plain loop with the steady clock
 * and convert bytes and elapsed time to a rate through MBps.
 */
#include "bench/record/MachineRates.h"

#include "bench/record/BlockSet.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace QorBench {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& file) {
  throw std::runtime_error(what + " " + file.string() + ": " + std::strerror(errno));
}

// Reads the clock itself, so the measured span ends at this call. For example, 512 MiB are
// 536,870,912 bytes; written in 2 seconds they give about 268.4.
double MBps(uint64_t bytes, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace

double MeasureSequentialWriteMBps(const std::filesystem::path& directory, uint64_t mib, const BlockSet& blocks) {
  constexpr uint64_t kBlock = 1024 * 1024;
  const auto file = directory / "sequential-write.bin";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) ThrowErrno("cannot create", file);
  // The source cycles through the distinct records, so nothing compresses.
  const uint64_t sourceBlocks = blocks.DistinctBytes() / kBlock;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t b = 0; b < mib; ++b) {
    // Treats the distinct records as one run of bytes starting at record 0. With 3 source blocks,
    // blocks 0 to 4 of the file take source blocks 0, 1, 2, 0, 1.
    const uint8_t* source = blocks.DistinctRecord(0) + (b % sourceBlocks) * kBlock;
    uint64_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (done < kBlock) {
      const ssize_t n = ::write(fd, source + done, kBlock - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        ThrowErrno("writing", file);
      }
      done += static_cast<uint64_t>(n);
    }
  }
  if (::fdatasync(fd) != 0) {
    ::close(fd);
    ThrowErrno("fdatasync of", file);
  }
  // Taken before the close and the removal, which are not part of the rate.
  const double rate = MBps(mib * kBlock, start);
  if (::close(fd) != 0) ThrowErrno("closing", file);
  std::filesystem::remove(file);
  return rate;
}

double MeasureMd5MBpsOneCore(uint64_t mib, const BlockSet& blocks) {
  // With 64 KiB records one MiB holds 16, so 512 MiB mean 8192 digests.
  const uint64_t records = mib * (1024 * 1024 / BlockSet::kRecordSize);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < records; ++i) {
    if (EVP_Digest(blocks.DistinctRecord(i % blocks.DistinctCount()), BlockSet::kRecordSize, digest, &size, EVP_md5(),
                   nullptr) != 1) {
      throw std::runtime_error("MD5 failed");
    }
  }
  return MBps(records * BlockSet::kRecordSize, start);
}

}  // namespace QorBench
