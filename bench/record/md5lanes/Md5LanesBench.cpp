// qor_md5_lanes_bench: MD5 throughput on one core over records of one size,
// OpenSSL one record at a time against the SIMD lanes of qor_data_processor
// (every instruction set this CPU has), with all lanes busy and with only
// some, which sets how few records are still worth a pass through the lanes.
//
//   qor_md5_lanes_bench [--mib N] [--record-size BYTES]
//
// MB/s are of thread CPU time (1 MB = 10^6 bytes); the records (64 MiB) are
// larger than the caches, as a client's batches are.

#include "platform/dataprocessor/detail/Md5MultiBuffer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using DataProcessorDetail::Md5MultiBuffer;

// Counts only the time this thread spends on a CPU, so being preempted by other work does not
// lower the rates.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Records {
  std::vector<uint8_t> bytes;
  size_t size = 0;
  size_t count = 0;
  // Wraps around, so a row can hash more than the buffer holds: with 1024 records, index 1024 is
  // record 0 again. count must not be 0.
  const uint8_t* At(size_t i) const { return bytes.data() + (i % count) * size; }
};

// Collects a byte of the computed digests. main reads it at the end, which gives the hashing a
// used result, so it cannot be dropped as dead work.
uint64_t sink = 0;

double OpenSslMBps(const Records& records, uint64_t total) {
  // The algorithm is fetched and the context made once, before the clock starts, so the loop times
  // only the init, update and final of each record.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (md5 == nullptr || context == nullptr) throw std::runtime_error("OpenSSL has no MD5 here");
  // Only whole records are hashed, and the rate is taken from n * size, not from total. 512 MiB of
  // 65,536-byte records are 8192.
  const size_t n = total / records.size;
  const double start = ThreadSeconds();
  for (size_t i = 0; i < n; ++i) {
    uint8_t digest[16];
    unsigned length = 0;
    if (EVP_DigestInit_ex(context, md5, nullptr) != 1 || EVP_DigestUpdate(context, records.At(i), records.size) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1) {
      throw std::runtime_error("MD5 failed");
    }
    sink += digest[0];
  }
  const double seconds = ThreadSeconds() - start;
  EVP_MD_CTX_free(context);
  EVP_MD_free(md5);
  return static_cast<double>(n * records.size) / seconds / 1e6;
}

// Hashes `busy` equally long records per call and counts only their bytes, so idle lanes show up
// as a lower rate. The total stays about the same for every row: 8192 records are 1024 calls with
// 8 busy lanes and 8192 calls with one. `busy` must be from 1 to kMaxLanes, the size of the arrays
// below.
double LanesMBps(const Md5MultiBuffer& md5, size_t busy, const Records& records, uint64_t total) {
  const size_t calls = total / records.size / busy;
  const uint8_t* messages[Md5MultiBuffer::kMaxLanes];
  uint8_t digests[Md5MultiBuffer::kMaxLanes][16];
  // Runs on across calls, so each call takes the records after the previous call's and the whole
  // buffer is walked.
  size_t next = 0;
  const double start = ThreadSeconds();
  for (size_t call = 0; call < calls; ++call) {
    for (size_t j = 0; j < busy; ++j) messages[j] = records.At(next++);
    md5.Hash(messages, busy, records.size, digests);
    sink += digests[0][0];
  }
  const double seconds = ThreadSeconds() - start;
  return static_cast<double>(calls * busy * records.size) / seconds / 1e6;
}

const char* Name(Md5MultiBuffer::Isa isa) { return isa == Md5MultiBuffer::Isa::kAvx512 ? "AVX-512" : "AVX2"; }

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  size_t recordSize = 65536;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if ((option == "--mib" || option == "--record-size") && i + 1 < argc) {
      const unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
      // strtoull also returns 0 for text without digits. Zero has to be refused because the record
      // size is a divisor further down.
      if (value == 0) {
        std::fprintf(stderr, "%s takes a whole number above 0\n", option.c_str());
        return 2;
      }
      if (option == "--mib") mib = value;
      if (option == "--record-size") recordSize = value;
    } else {
      std::fprintf(stderr, "usage: qor_md5_lanes_bench [--mib N] [--record-size BYTES]\n");
      return 2;
    }
  }
  Records records;
  records.size = recordSize;
  // 64 MiB worth of records, but at least 16: 65,536-byte records give 1024, while 8 MiB records
  // would give 8 and are raised to 16, making the buffer 128 MiB.
  records.count = std::max<size_t>(16, (size_t{64} << 20) / recordSize);
  records.bytes.resize(records.count * records.size);
  // The fixed seed makes every run hash the same bytes.
  std::mt19937_64 random(46);
  // Fills whole 8-byte words; a tail of up to 7 bytes keeps the zeros from resize.
  for (size_t i = 0; i + 8 <= records.bytes.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(records.bytes.data() + i, &word, 8);
  }
  const uint64_t total = mib << 20;

  std::printf("MD5 on one core, %zu-byte records, %llu MiB per row (MB/s of thread CPU time)\n\n", recordSize,
              static_cast<unsigned long long>(mib));
  std::printf("| path | busy lanes | MB/s | x OpenSSL |\n|---|---|---|---|\n");
  // Measured first, as the last column of each later row divides by it.
  const double openssl = OpenSslMBps(records, total);
  std::printf("| OpenSSL | 1 | %.0f | 1.00 |\n", openssl);
  for (const auto isa : {Md5MultiBuffer::Isa::kAvx2, Md5MultiBuffer::Isa::kAvx512}) {
    // Tested before the hasher for this instruction set is constructed; a CPU without it gets a
    // row saying so.
    if (!Md5MultiBuffer::CpuHas(isa)) {
      std::printf("| %s | - | not on this CPU | |\n", Name(isa));
      continue;
    }
    const Md5MultiBuffer md5(isa);
    // Halves the busy lanes down to one, for example 8, 4, 2, 1; then 1 / 2 is 0 and the loop
    // ends. Rows with a ratio above 1 are the lane counts at which a pass beats OpenSSL.
    for (size_t busy = md5.Lanes(); busy >= 1; busy /= 2) {
      const double rate = LanesMBps(md5, busy, records, total);
      std::printf("| %s | %zu | %.0f | %.2f |\n", Name(isa), busy, rate, rate / openssl);
    }
  }
  return sink == 42 ? 1 : 0;
}
