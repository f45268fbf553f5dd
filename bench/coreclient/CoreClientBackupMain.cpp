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
//       does: while the core client works on some, the next are read and
//       posted. Stores one u64 record id per block in IDS (host byte order).
//   qor_core_backup restore --connect HOST:PORT --ids IDS --out FILE
//                           [--batch N] [--in-flight N] [--connections N]
//       Reads every id of IDS through slot 13 into FILE, the same way.
//
// backup and restore print "<phase>_seconds S" and "<phase>_mbps R" (10^6
// bytes of blocks per second, from the first post to the last completion) on
// stdout. Exit status 0 on success, 1 when a batch fails (its statuses are
// printed), 2 for a wrong command line.

#include "qor/CoreClientExports.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBlockSize = 64 * 1024;
constexpr uint8_t kInstance = 1;
constexpr uint32_t kCompressFlag = 0x2;

struct Options {
  std::string Command;
  std::map<std::string, std::string> Values;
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

bool Parse(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.Command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--compress") {
      options.Compress = true;
    } else if (name.rfind("--", 0) == 0 && i + 1 < argc) {
      options.Values[name.substr(2)] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

bool Number(const Options& options, const std::string& name, uint64_t fallback, uint64_t& value) {
  const auto found = options.Values.find(name);
  if (found == options.Values.end()) {
    value = fallback;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(found->second.c_str(), &end, 10);
  return errno == 0 && end != found->second.c_str() && *end == '\0';
}

std::string Text(const Options& options, const std::string& name) {
  const auto found = options.Values.find(name);
  return found == options.Values.end() ? std::string() : found->second;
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
  uint64_t mib = 0, seed = 0;
  const std::string out = Text(options, "out");
  if (out.empty() || !Number(options, "mib", 0, mib) || mib == 0 || !Number(options, "seed", 1, seed)) return Usage();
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

// One posted batch: its buffer, statuses and completion. The completion
// callback runs on the core client's pool and wakes the host thread.
class BatchSlot {
 public:
  explicit BatchSlot(uint64_t batch) : data_(batch * kBlockSize), statuses_(batch) {}

  static void Done(void* context) {
    auto* self = static_cast<BatchSlot*>(context);
    std::lock_guard lock(self->mutex_);
    self->done_ = true;
    self->changed_.notify_one();
  }
  // Marks the slot posted for blocks [first, first + count).
  void Posted(uint64_t first, uint32_t count) {
    first_ = first;
    count_ = count;
    aggregate_ = 0;
    busy_ = true;
  }
  // The post was refused: no callback comes.
  void Abandon() { busy_ = false; }
  bool Busy() const { return busy_; }
  // Waits for the posted batch and gives its aggregate status.
  void Wait(uint64_t& aggregate) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return done_; });
      done_ = false;
    }
    busy_ = false;
    aggregate = aggregate_;
  }

  uint8_t* Data() { return data_.data(); }
  uint64_t* Statuses() { return statuses_.data(); }
  const std::vector<uint64_t>& StatusList() const { return statuses_; }
  uint64_t* Aggregate() { return &aggregate_; }
  uint64_t First() const { return first_; }
  uint32_t Count() const { return count_; }

 private:
  std::vector<uint8_t> data_;
  std::vector<uint64_t> statuses_;
  uint64_t aggregate_ = 0;
  uint64_t first_ = 0;
  uint32_t count_ = 0;
  bool busy_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// The slots of a run, used in turn: slot k % n carries batch k, so a slot is
// reused only once the batch posted n batches before has completed.
std::vector<std::unique_ptr<BatchSlot>> MakeSlots(uint64_t inFlight, uint64_t batch) {
  std::vector<std::unique_ptr<BatchSlot>> slots;
  for (uint64_t i = 0; i < inFlight; ++i) slots.push_back(std::make_unique<BatchSlot>(batch));
  return slots;
}

ClientHandle Connect(const Options& options) {
  const std::string address = Text(options, "connect");
  const auto colon = address.rfind(':');
  uint64_t connections = 0;
  if (colon == std::string::npos || !Number(options, "connections", 2, connections) || connections == 0) return {};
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

// Waits for the slot's batch when one is posted; false when it failed
// (reported on stderr).
bool FinishSlot(const char* phase, BatchSlot& slot) {
  if (!slot.Busy()) return true;
  uint64_t aggregate = 0;
  slot.Wait(aggregate);
  return ReportBatch(phase, slot.First(), aggregate, slot.StatusList(), slot.Count());
}

bool BatchOptions(const Options& options, uint64_t& batch, uint64_t& inFlight) {
  return Number(options, "batch", 64, batch) && batch > 0 && batch <= 4096 &&
         Number(options, "in-flight", 8, inFlight) && inFlight > 0 && inFlight <= 64;
}

int Backup(const Options& options) {
  uint64_t batch = 0, inFlight = 0;
  const std::string in = Text(options, "in"), idsPath = Text(options, "ids");
  if (in.empty() || idsPath.empty() || !BatchOptions(options, batch, inFlight)) return Usage();
  std::ifstream file(in, std::ios::binary);
  file.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(file.tellg());
  file.seekg(0);
  if (!file || size % kBlockSize != 0) {
    std::cerr << "qor_core_backup: " << in << " is not a whole number of 64 KiB blocks\n";
    return 1;
  }
  ClientHandle client = Connect(options);
  if (!client) return 1;

  const uint64_t blocks = size / kBlockSize;
  std::vector<uint64_t> ids(blocks);
  auto slots = MakeSlots(inFlight, batch);
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  uint64_t posted = 0;
  for (uint64_t first = 0; first < blocks && ok; first += batch, ++posted) {
    BatchSlot& slot = *slots[posted % inFlight];
    if (!FinishSlot("backup", slot)) {
      ok = false;
      break;
    }
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch, blocks - first));
    file.read(reinterpret_cast<char*>(slot.Data()), static_cast<std::streamsize>(count) * kBlockSize);
    if (!file) {
      std::cerr << "qor_core_backup: cannot read " << in << "\n";
      ok = false;
      break;
    }
    slot.Posted(first, count);
    const uint64_t code = client->qor_write_records(
        kInstance, slot.Data(), ids.data() + first, options.Compress ? kCompressFlag : 0, kBlockSize, count, nullptr,
        &BatchSlot::Done, &slot, nullptr, slot.Aggregate(), slot.Statuses());
    if (code != 0) {
      std::cerr << "qor_core_backup: qor_write_records gave 0x" << std::hex << code << std::dec << "\n";
      slot.Abandon();
      ok = false;
    }
  }
  // Every posted batch completes before its buffers go.
  for (auto& slot : slots) ok = FinishSlot("backup", *slot) && ok;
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
  return 0;
}

int Restore(const Options& options) {
  uint64_t batch = 0, inFlight = 0;
  const std::string out = Text(options, "out"), idsPath = Text(options, "ids");
  if (out.empty() || idsPath.empty() || !BatchOptions(options, batch, inFlight)) return Usage();
  std::ifstream idsFile(idsPath, std::ios::binary);
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; idsFile.read(reinterpret_cast<char*>(&id), sizeof(id));) ids.push_back(id);
  ClientHandle client = Connect(options);
  if (!client) return 1;

  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  auto slots = MakeSlots(inFlight, batch);
  bool ok = true;
  // A completed batch goes to the file before its slot carries the next one;
  // slots complete in the order they were posted, so the blocks land in order.
  const auto drain = [&](BatchSlot& slot) {
    const bool busy = slot.Busy();
    if (!FinishSlot("restore", slot)) return false;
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
      slot.Abandon();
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
  if (!Parse(argc, argv, options)) return Usage();
  if (options.Command == "generate") return Generate(options);
  if (options.Command == "backup") return Backup(options);
  if (options.Command == "restore") return Restore(options);
  return Usage();
}
