// qor_core_backup: a host program of the core client. It reaches storage only
// through the two exports of qor_core_client, as a host volume library does,
// and serves both the end-to-end test and bench/core_client_compare.sh.
//
//   qor_core_backup generate --out FILE --mib N [--seed S]
//       FILE gets N MiB of 64 KiB blocks, half of them repeats of an earlier
//       block; the same seed always gives the same bytes.
//   qor_core_backup backup --connect HOST:PORT --in FILE --ids IDS
//                          [--batch N] [--in-flight N] [--connections N] [--compress]
//       Writes FILE's blocks through slot 11 in batches of N blocks (64),
//       keeping up to --in-flight batches (8) posted at once as a backup host
//       does: while the core client works on them, reader threads of their own
//       read the next batches into spare buffers, so a place in flight that
//       frees up is taken at once by a batch read already, and a completed
//       batch's buffer goes back to the readers. Ends with qor_flush (slot
//       28), which makes the written records durable.
//       Stores one u64 record id per block in IDS (host byte order).
//   qor_core_backup restore --connect HOST:PORT --ids IDS --out FILE
//                           [--batch N] [--in-flight N] [--connections N]
//       Reads every id of IDS through slot 13 into FILE, the same way.
//
// backup and restore print "<phase>_seconds S" and "<phase>_mbps R" (10^6
// bytes of blocks per second) on stdout: a backup from its first read (the
// first batches are read while the core client starts and connects) to the
// return of the qor_flush that makes its records durable, a restore from its
// first post to its last completion. backup adds "connect_seconds"
// (qor_initialize and qor_connect), "flush_seconds" (the closing qor_flush)
// and "shutdown_seconds" (qor_shutdown and DestroyCoreClient). Exit status 0 on success, 1 when a batch fails (its statuses are
// printed), 2 for a wrong command line.

#include "bench/common/BenchCommandLine.h"
#include "qor/CoreClientExports.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kBlockSize = 64 * 1024;
constexpr uint8_t kInstance = 1;
constexpr uint32_t kCompressFlag = 0x2;

struct Options {
  std::string Command;
  std::string Out;
  std::string In;
  std::string Ids;
  std::string Connect;  // HOST:PORT
  uint64_t Mib = 0;
  uint64_t Seed = 1;
  uint64_t Batch = 64;
  uint64_t InFlight = 8;
  uint64_t Connections = 2;
  bool Compress = false;
};

int Usage() {
  std::cerr << "usage: qor_core_backup generate --out FILE --mib N [--seed S]\n"
               "       qor_core_backup backup --connect HOST:PORT --in FILE --ids IDS [--batch N] [--in-flight N] "
               "[--connections N] [--compress]\n"
               "       qor_core_backup restore --connect HOST:PORT --ids IDS --out FILE [--batch N] [--in-flight N] "
               "[--connections N]\n";
  return 2;
}

// The command and the options its usage line names; throws
// std::invalid_argument naming what is wrong.
Options Parse(int argc, char** argv) {
  namespace po = boost::program_options;
  if (argc < 2) throw std::invalid_argument("no command");
  Options options;
  options.Command = argv[1];
  po::options_description description;
  std::vector<const char*> required;
  if (options.Command == "generate") {
    description.add_options()("out", po::value(&options.Out))("mib", po::value<std::string>())(
        "seed", po::value<std::string>());
    required = {"out", "mib"};
  } else if (options.Command == "backup" || options.Command == "restore") {
    description.add_options()("connect", po::value(&options.Connect))("ids", po::value(&options.Ids))(
        "batch", po::value<std::string>())("in-flight", po::value<std::string>())("connections",
                                                                                  po::value<std::string>());
    if (options.Command == "backup") {
      description.add_options()("in", po::value(&options.In))("compress", po::bool_switch(&options.Compress));
      required = {"connect", "in", "ids"};
    } else {
      description.add_options()("out", po::value(&options.Out));
      required = {"connect", "ids", "out"};
    }
  } else {
    throw std::invalid_argument("unknown command '" + options.Command + "'");
  }
  const po::variables_map values =
      QorBench::ParseBenchCommandLine(description, std::vector<std::string>(argv + 2, argv + argc));
  for (const char* name : required) {
    if (values.count(name) == 0 || values[name].as<std::string>().empty()) {
      throw std::invalid_argument(std::string("--") + name + " needs a value");
    }
  }
  const auto number = [&](const char* name, uint64_t minimum, uint64_t maximum, uint64_t& target) {
    if (values.count(name) == 0) return;
    target = QorBench::BenchWholeNumber(std::string("--") + name, values[name].as<std::string>(), minimum, maximum);
  };
  // The file is written in 64 KiB blocks of a 64-bit count.
  number("mib", 1, uint64_t{1} << 40, options.Mib);
  number("seed", 0, UINT64_MAX, options.Seed);
  number("batch", 1, 4096, options.Batch);
  number("in-flight", 1, 64, options.InFlight);
  number("connections", 1, UINT32_MAX, options.Connections);
  return options;
}

// splitmix64: a cheap, well-mixed filler; the bytes only need to be distinct
// per block and incompressible, not secret.
uint64_t Mix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int Generate(const Options& options) {
  const uint64_t mib = options.Mib, seed = options.Seed;
  const std::string& out = options.Out;
  const uint64_t blocks = mib * 1024 * 1024 / kBlockSize;
  // Exactly half the blocks repeat an earlier one; the first is always new.
  std::vector<bool> repeats(blocks, false);
  for (uint64_t i = blocks / 2; i < blocks; ++i) repeats[i] = true;
  std::mt19937_64 random(seed);
  std::shuffle(repeats.begin() + 1, repeats.end(), random);
  if (blocks > 0) repeats[0] = false;

  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kBlockSize / sizeof(uint64_t));
  uint64_t distinct = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t source = repeats[i] ? random() % distinct : distinct++;
    uint64_t state = seed * 0x100000001B3ull ^ (source + 1) * 0xD6E8FEB86659FD93ull;
    for (auto& word : block) word = Mix(state);
    file.write(reinterpret_cast<const char*>(block.data()), kBlockSize);
  }
  file.close();
  if (!file) {
    std::cerr << "qor_core_backup: cannot write " << out << "\n";
    return 1;
  }
  std::cout << "blocks " << blocks << "\ndistinct_blocks " << distinct << "\n";
  return 0;
}

struct ClientDeleter {
  void operator()(ICoreClient* client) const {
    client->qor_shutdown();
    DestroyCoreClient(client);
  }
};
using ClientHandle = std::unique_ptr<ICoreClient, ClientDeleter>;

class BatchSlot;

// The batches of a run that have completed and not yet been taken, in the
// order their callbacks ran (on the core client's pool).
class Completions {
 public:
  void Finish(BatchSlot* slot) {
    std::lock_guard lock(mutex_);
    finished_.push_back(slot);
    changed_.notify_all();
  }
  // The oldest completed batch not yet taken; waits for one.
  BatchSlot* Next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !finished_.empty(); });
    BatchSlot* slot = finished_.front();
    finished_.pop_front();
    return slot;
  }
  // Waits until `slot` has completed and takes it.
  void Take(BatchSlot* slot) {
    std::unique_lock lock(mutex_);
    std::deque<BatchSlot*>::iterator found;
    changed_.wait(lock, [&] {
      found = std::find(finished_.begin(), finished_.end(), slot);
      return found != finished_.end();
    });
    finished_.erase(found);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BatchSlot*> finished_;
};

struct FreeBytes {
  void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using BatchBytes = std::unique_ptr<uint8_t[], FreeBytes>;

// Room for `size` bytes in whole huge pages where the kernel gives them: a
// batch buffer's first fill then faults in a few 2 MiB pages instead of one
// 4 KiB page per 4 KiB of the batch, which at the start of a run costs more
// than the reads themselves. Throws std::bad_alloc.
BatchBytes AllocateBatchBytes(uint64_t size) {
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  const uint64_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* bytes = std::aligned_alloc(kHugePage, rounded);
  if (bytes == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the buffer works as it is.
  ::madvise(bytes, rounded, MADV_HUGEPAGE);
  return BatchBytes(static_cast<uint8_t*>(bytes));
}

// One posted batch: its buffer, statuses and completion.
class BatchSlot {
 public:
  // The buffer is not zero-filled: the file's blocks, or the restored ones,
  // overwrite every byte a batch uses.
  BatchSlot(uint64_t batch, Completions& completions)
      : data_(AllocateBatchBytes(batch * kBlockSize)), statuses_(batch), completions_(completions) {}

  static void Done(void* context) {
    auto* self = static_cast<BatchSlot*>(context);
    self->completions_.Finish(self);
  }
  // Marks the slot posted for blocks [first, first + count).
  void Posted(uint64_t first, uint32_t count) {
    first_ = first;
    count_ = count;
    aggregate_ = 0;
    busy_ = true;
  }
  // The batch has completed (or its post was refused: no callback comes).
  void Idle() { busy_ = false; }
  bool Busy() const { return busy_; }

  uint8_t* Data() { return data_.get(); }
  uint64_t* Statuses() { return statuses_.data(); }
  const std::vector<uint64_t>& StatusList() const { return statuses_; }
  uint64_t* Aggregate() { return &aggregate_; }
  uint64_t First() const { return first_; }
  uint32_t Count() const { return count_; }

 private:
  BatchBytes data_;
  std::vector<uint64_t> statuses_;
  Completions& completions_;
  uint64_t aggregate_ = 0;
  uint64_t first_ = 0;
  uint32_t count_ = 0;
  bool busy_ = false;
};

// Reads the batches of the input file ahead of their posts, on threads of
// its own: one host thread that reads a batch and only then posts it leaves a
// place in flight empty for as long as each read takes, and one reader alone
// copies from the page cache at about the rate the core client ingests.
// Readers fill the free slots in turn with the next batch of the file; the
// host takes read batches in the order they finished and gives each slot back
// once its batch has completed. Slots may carry batches in any order: each
// knows its first block.
//
// Thread safety: NextRead and Recycle from the host's one thread.
class BatchReader {
 public:
  BatchReader(int fd, uint64_t blocks, uint64_t batch, const std::vector<BatchSlot*>& slots, unsigned threads)
      : fd_(fd), blocks_(blocks), batch_(batch), free_(slots.begin(), slots.end()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;
  ~BatchReader() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // The next batch read (its slot marked posted for its blocks); null once
  // every batch has been handed out, or when a read failed (Failed()).
  BatchSlot* NextRead() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || failed_ || handedOut_ == Batches(); });
    if (failed_ || ready_.empty()) return nullptr;
    BatchSlot* slot = ready_.front();
    ready_.pop_front();
    ++handedOut_;
    return slot;
  }
  // A slot whose batch has completed takes a later batch.
  void Recycle(BatchSlot* slot) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(slot);
    }
    changed_.notify_all();
  }
  bool Failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  uint64_t Batches() const { return (blocks_ + batch_ - 1) / batch_; }

  void Run() {
    for (;;) {
      BatchSlot* slot = nullptr;
      uint64_t first = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || failed_ || next_ >= blocks_ || !free_.empty(); });
        if (stopped_ || failed_ || next_ >= blocks_) return;
        slot = free_.back();
        free_.pop_back();
        first = next_;
        next_ += batch_;
      }
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch_, blocks_ - first));
      const bool read = ReadFully(slot->Data(), uint64_t{count} * kBlockSize, first * kBlockSize);
      {
        std::lock_guard lock(mutex_);
        if (read) {
          slot->Posted(first, count);
          ready_.push_back(slot);
        } else {
          failed_ = true;
        }
      }
      changed_.notify_all();
    }
  }

  bool ReadFully(uint8_t* data, uint64_t size, uint64_t offset) const {
    while (size > 0) {
      const ssize_t got = ::pread(fd_, data, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      data += got;
      size -= static_cast<uint64_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

  const int fd_;
  const uint64_t blocks_;
  const uint64_t batch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BatchSlot*> free_;
  std::deque<BatchSlot*> ready_;
  uint64_t next_ = 0;
  uint64_t handedOut_ = 0;
  bool failed_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

std::vector<std::unique_ptr<BatchSlot>> MakeSlots(uint64_t inFlight, uint64_t batch, Completions& completions) {
  std::vector<std::unique_ptr<BatchSlot>> slots;
  for (uint64_t i = 0; i < inFlight; ++i) slots.push_back(std::make_unique<BatchSlot>(batch, completions));
  return slots;
}

ClientHandle Connect(const Options& options) {
  const std::string& address = options.Connect;
  const auto colon = address.rfind(':');
  const uint64_t connections = options.Connections;
  if (colon == std::string::npos) {
    std::cerr << "qor_core_backup: --connect takes HOST:PORT, not " << address << "\n";
    return {};
  }
  const std::string host = address.substr(0, colon);
  const uint32_t port = static_cast<uint32_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10));
  ClientHandle client(CreateCoreClient());
  if (!client) return {};
  client->qor_initialize();
  const uint64_t status = client->qor_connect(kInstance, host.c_str(), port, static_cast<uint32_t>(connections));
  if (status != 0) {
    std::cerr << "qor_core_backup: qor_connect to " << address << " gave 0x" << std::hex << status << std::dec << "\n";
    return {};
  }
  return client;
}

bool ReportBatch(const char* phase, uint64_t first, uint64_t aggregate, const std::vector<uint64_t>& statuses,
                 uint32_t count) {
  bool failed = aggregate != 0;
  for (uint32_t i = 0; i < count; ++i) failed = failed || statuses[i] != 0;
  if (!failed) return true;
  std::cerr << "qor_core_backup: " << phase << " of blocks " << first << " to " << first + count - 1
            << " failed, aggregate 0x" << std::hex << aggregate;
  for (uint32_t i = 0; i < count; ++i) std::cerr << (i == 0 ? ", statuses 0x" : " 0x") << statuses[i];
  std::cerr << std::dec << "\n";
  return false;
}

void PrintRate(const char* phase, uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%s_seconds %.3f\n%s_mbps %.1f\n", phase, seconds, phase, seconds > 0 ? bytes / 1e6 / seconds : 0.0);
}

void PrintSeconds(const char* phase, std::chrono::steady_clock::duration elapsed) {
  std::printf("%s_seconds %.3f\n", phase, std::chrono::duration<double>(elapsed).count());
}

// Takes the slot's batch once it has completed, when one is posted; false
// when it failed (reported on stderr).
bool FinishSlot(const char* phase, Completions& completions, BatchSlot& slot) {
  if (!slot.Busy()) return true;
  completions.Take(&slot);
  slot.Idle();
  return ReportBatch(phase, slot.First(), *slot.Aggregate(), slot.StatusList(), slot.Count());
}

// The next completed batch of the backup; false when it failed.
bool FinishNext(Completions& completions, BatchSlot*& slot) {
  slot = completions.Next();
  slot->Idle();
  return ReportBatch("backup", slot->First(), *slot->Aggregate(), slot->StatusList(), slot->Count());
}

// The file's reader threads and the spare slots they fill while every place
// in flight is taken.
constexpr unsigned kReaderThreads = 2;
constexpr uint64_t kSpareSlots = 2 * kReaderThreads;

int Backup(const Options& options) {
  const uint64_t batch = options.Batch, inFlight = options.InFlight;
  const std::string &in = options.In, &idsPath = options.Ids;
  const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size % kBlockSize != 0) {
    std::cerr << "qor_core_backup: " << in << " is not a readable whole number of 64 KiB blocks\n";
    if (fd >= 0) ::close(fd);
    return 1;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Closes the file after the readers, which are declared after it, are gone.
  const std::unique_ptr<const int, void (*)(const int*)> closeFile(&fd, [](const int* open) { ::close(*open); });

  const uint64_t blocks = size / kBlockSize;
  std::vector<uint64_t> ids(blocks);
  Completions completions;
  auto slots = MakeSlots(inFlight + kSpareSlots, batch, completions);
  std::vector<BatchSlot*> unposted;
  for (auto& slot : slots) unposted.push_back(slot.get());
  uint64_t busy = 0;
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  // The first batches are read while the core client starts and connects,
  // as a host reads ahead of its writes. The client goes before the reader
  // and the slots: its shutdown waits for every task that uses them.
  BatchReader reader(fd, blocks, batch, unposted, kReaderThreads);
  ClientHandle client = Connect(options);
  if (!client) return 1;
  const auto connectElapsed = std::chrono::steady_clock::now() - start;
  while (ok) {
    // A place in flight frees up first; a slot is reused as soon as its
    // batch completes, whichever that is.
    if (busy == inFlight) {
      BatchSlot* done = nullptr;
      --busy;
      ok = FinishNext(completions, done);
      reader.Recycle(done);
      continue;
    }
    BatchSlot* slot = reader.NextRead();
    if (slot == nullptr) {
      if (reader.Failed()) {
        std::cerr << "qor_core_backup: cannot read " << in << "\n";
        ok = false;
      }
      break;
    }
    const uint64_t code = client->qor_write_records(
        kInstance, slot->Data(), ids.data() + slot->First(), options.Compress ? kCompressFlag : 0, kBlockSize,
        slot->Count(), nullptr, &BatchSlot::Done, slot, nullptr, slot->Aggregate(), slot->Statuses());
    if (code != 0) {
      std::cerr << "qor_core_backup: qor_write_records gave 0x" << std::hex << code << std::dec << "\n";
      slot->Idle();
      ok = false;
    } else {
      ++busy;
    }
  }
  // Every posted batch completes before its buffers can go.
  for (; busy > 0; --busy) {
    BatchSlot* slot = nullptr;
    ok = FinishNext(completions, slot) && ok;
  }
  // A written record is durable once its session is flushed, not when its
  // batch completes: the backup ends with the flush, as a host's does.
  const auto flushing = std::chrono::steady_clock::now();
  if (ok) {
    const uint64_t code = client->qor_flush(kInstance);
    if (code != 0) {
      std::cerr << "qor_core_backup: qor_flush gave 0x" << std::hex << code << std::dec << "\n";
      ok = false;
    }
  }
  const auto flushElapsed = std::chrono::steady_clock::now() - flushing;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!ok) return 1;
  std::ofstream idsFile(idsPath, std::ios::binary | std::ios::trunc);
  idsFile.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(uint64_t)));
  idsFile.close();
  if (!idsFile) {
    std::cerr << "qor_core_backup: cannot write " << idsPath << "\n";
    return 1;
  }
  PrintRate("backup", size, elapsed);
  PrintSeconds("connect", connectElapsed);
  PrintSeconds("flush", flushElapsed);
  const auto stopping = std::chrono::steady_clock::now();
  client.reset();
  PrintSeconds("shutdown", std::chrono::steady_clock::now() - stopping);
  return 0;
}

int Restore(const Options& options) {
  const uint64_t batch = options.Batch, inFlight = options.InFlight;
  const std::string &out = options.Out, &idsPath = options.Ids;
  std::ifstream idsFile(idsPath, std::ios::binary);
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; idsFile.read(reinterpret_cast<char*>(&id), sizeof(id));) ids.push_back(id);
  ClientHandle client = Connect(options);
  if (!client) return 1;

  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  Completions completions;
  auto slots = MakeSlots(inFlight, batch, completions);
  bool ok = true;
  // A completed batch goes to the file before its slot carries the next one;
  // batches are taken in the order they were posted, so the blocks land in
  // order.
  const auto drain = [&](BatchSlot& slot) {
    const bool busy = slot.Busy();
    if (!FinishSlot("restore", completions, slot)) return false;
    if (busy) file.write(reinterpret_cast<const char*>(slot.Data()), std::streamsize{slot.Count()} * kBlockSize);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  uint64_t posted = 0;
  for (uint64_t first = 0; first < ids.size() && ok; first += batch, ++posted) {
    BatchSlot& slot = *slots[posted % inFlight];
    if (!drain(slot)) {
      ok = false;
      break;
    }
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch, ids.size() - first));
    slot.Posted(first, count);
    const uint64_t code =
        client->qor_read_records(kInstance, slot.Data(), ids.data() + first, kBlockSize, count, nullptr,
                                 &BatchSlot::Done, &slot, nullptr, slot.Aggregate(), slot.Statuses());
    if (code != 0) {
      std::cerr << "qor_core_backup: qor_read_records gave 0x" << std::hex << code << std::dec << "\n";
      slot.Idle();
      ok = false;
    }
  }
  // The oldest first.
  for (uint64_t i = 0; i < inFlight; ++i) ok = drain(*slots[(posted + i) % inFlight]) && ok;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  file.close();
  if (!ok) return 1;
  if (!file) {
    std::cerr << "qor_core_backup: cannot write " << out << "\n";
    return 1;
  }
  PrintRate("restore", ids.size() * kBlockSize, elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = Parse(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "qor_core_backup: " << e.what() << "\n";
    return Usage();
  }
  if (options.Command == "generate") return Generate(options);
  if (options.Command == "backup") return Backup(options);
  if (options.Command == "restore") return Restore(options);
  return Usage();
}
