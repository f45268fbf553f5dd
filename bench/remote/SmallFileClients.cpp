/*
 * Times several clients that create, write and close one-block files at the same moment.
 * SmallFileBlocks builds content and keys up front, so the timed part only reads them.
 * RunSmallFileClients starts one thread per handle, each with its own range of blocks, its own
 * directory and its own slot for call times. Apart from the start latch, the threads write shared
 * state only to report a failure. The slots are merged after the threads have been joined.
 */
#include "bench/remote/SmallFileClients.h"

#include "bench/record/ClientKeyCalculator.h"
#include "qor/ApiClientExports.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace QorBench {

// A `bytes` above 4096 is clamped, so ContentBytes() can be lower than the argument. blocks_
// starts zeroed and supplies the padding: with 100 content bytes, bytes 100 to 4095 of each block
// stay 0.
SmallFileBlocks::SmallFileBlocks(uint64_t count, uint32_t bytes, const ClientKeyCalculator& keys)
    : bytes_(std::min(bytes, kBlockSize)), blocks_(count * kBlockSize, 0), keys_(count) {
  // The state runs on from block to block; restarting it for each one would give them all the same
  // content. The fixed seed makes every run write the same data.
  uint64_t state = 0xD1B54A32D192ED03ull;
  for (uint64_t b = 0; b < count; ++b) {
    uint8_t* block = blocks_.data() + b * kBlockSize;
    for (uint32_t i = 0; i < bytes_; ++i) {
      // splitmix64, one byte of each word: cheap and nothing repeats.
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      block[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
  }
  // Keys cover the whole 4096 bytes, padding included, which is also the size WriteSmallFiles
  // sends.
  if (count > 0) keys.Compute(blocks_.data(), static_cast<uint32_t>(count), kBlockSize, keys_.data());
}

namespace {

void CheckSmallFileCall(uint64_t code, const char* call, const std::string& name) {
  if (code != 0)
    throw std::runtime_error(std::string(call) + " of " + name + " failed with code " + std::to_string(code));
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// callSeconds holds create times at index 0, write times at 1 and close times at 2. A failing call
// throws before its time is stored, so a failed write leaves one more entry at 0 than at 1.
void WriteSmallFiles(QorApi::IStorageApi* handle, const QorDataStructs::Uuid& id, const SmallFileBlocks& blocks,
                     uint64_t firstBlock, uint32_t files, const std::string& directory,
                     std::array<std::vector<double>, 3>& callSeconds) {
  CheckSmallFileCall(CreateDirectoryA(handle, &id, directory.c_str()), "CreateDirectoryA", directory);
  constexpr uint32_t kSize = SmallFileBlocks::kBlockSize;
  const QorDataStructs::ChunkDescriptor chunk{0, 1, 0, kSize};
  for (uint32_t f = 0; f < files; ++f) {
    const std::string name = directory + "/" + std::to_string(f);
    QorDataStructs::DedupedFileHandle file{};
    auto start = Clock::now();
    CheckSmallFileCall(CreateDedupedFile(handle, &id, name.c_str(), &file, 1, blocks.ContentBytes(),
                                         QorDataStructs::IfJolvBase, static_cast<int32_t>(kSize)),
                       "CreateDedupedFile", name);
    callSeconds[0].push_back(SecondsSince(start));
    QorDataStructs::QorRecordMetadata metadata{};
    // Key and data must come from the same block index.
    metadata.Key = blocks.Key(firstBlock + f);
    metadata.DataSize = kSize;
    uint64_t error = 0;
    start = Clock::now();
    CheckSmallFileCall(
        WriteRawDataInDedupedFile(handle, &id, blocks.Block(firstBlock + f), nullptr, &metadata, 1, 0, file, 1, &chunk,
                                  static_cast<int32_t>(kSize), 1, &error, static_cast<int32_t>(kSize), nullptr),
        "WriteRawDataInDedupedFile", name);
    callSeconds[1].push_back(SecondsSince(start));
    // The call's return value and the record's own code are separate results. A record in the
    // pending cache counts as written.
    if (error != QorDataStructs::QorNoError && error != QorDataStructs::QorRecordInPendingCache) {
      CheckSmallFileCall(error, "the record of WriteRawDataInDedupedFile", name);
    }
    start = Clock::now();
    CheckSmallFileCall(CloseDedupedFile(handle, &id, file), "CloseDedupedFile", name);
    callSeconds[2].push_back(SecondsSince(start));
  }
}

}  // namespace

SmallFileRun RunSmallFileClients(const std::vector<QorApi::IStorageApi*>& handles, const SmallFileBlocks& blocks,
                                 uint64_t firstBlock, uint32_t files, uint8_t tag) {
  const auto clients = static_cast<uint32_t>(handles.size());
  // Block() and Key() do no range check, so the whole range is checked before a thread starts.
  // With firstBlock 200, 4 clients and 100 files, 600 blocks are needed. Widening to 64 bits keeps
  // the product from wrapping.
  if (firstBlock + uint64_t{clients} * files > blocks.Count()) throw std::logic_error("too few small-file blocks");
  std::atomic<bool> failed{false};
  std::mutex failureMutex;
  std::string failure;
  // One count more than the clients, for this thread, which starts the clock once all have
  // arrived.
  std::latch ready(clients + 1);
  std::vector<std::array<std::vector<double>, 3>> callSeconds(clients);
  for (auto& calls : callSeconds) {
    for (auto& seconds : calls) seconds.reserve(files);
  }
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      ready.arrive_and_wait();
      try {
        QorDataStructs::Uuid id;
        id.Bytes[0] = 0x5F;
        id.Bytes[1] = tag;
        id.Bytes[2] = static_cast<uint8_t>(c + 1);
        // With firstBlock 200 and 100 files, client 2 gets blocks 400 to 499.
        WriteSmallFiles(handles[c], id, blocks, firstBlock + uint64_t{c} * files, files,
                        std::to_string(tag) + "-" + std::to_string(c), callSeconds[c]);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the process, so its text is kept and
        // thrown again after the joins. Only the first failure is stored; the other clients carry
        // on.
        std::lock_guard lock(failureMutex);
        if (!failed.exchange(true)) failure = e.what();
      }
    });
  }
  ready.arrive_and_wait();
  const auto started = std::chrono::steady_clock::now();
  for (auto& thread : threads) thread.join();
  SmallFileRun run;
  run.Seconds = SecondsSince(started);
  if (failed) throw std::runtime_error(failure);
  for (size_t call = 0; call < run.MedianCallSeconds.size(); ++call) {
    std::vector<double> all;
    all.reserve(uint64_t{clients} * files);
    for (const auto& calls : callSeconds) all.insert(all.end(), calls[call].begin(), calls[call].end());
    // With no handles or no files the mean and median stay 0.
    if (all.empty()) continue;
    double sum = 0;
    for (const double seconds : all) sum += seconds;
    run.MeanCallSeconds[call] = sum / static_cast<double>(all.size());
    // For an even count this is the upper of the two middle values: of 4 times, the third
    // smallest.
    auto middle = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
    std::nth_element(all.begin(), middle, all.end());
    run.MedianCallSeconds[call] = *middle;
  }
  return run;
}

}  // namespace QorBench
