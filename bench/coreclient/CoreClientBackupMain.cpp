// qor_core_backup: a host program of the core client. It reaches storage only
// through the two exports of qor_core_client, as a host volume library does,
// and serves both the end-to-end test and bench/core_client_compare.sh.
//
//   qor_core_backup generate --out FILE --mib N [--seed S]
//       FILE gets N MiB of 64 KiB blocks, half of them repeats of an earlier
//       block; the same seed always gives the same bytes.
//   qor_core_backup backup --connect HOST:PORT --in FILE --ids IDS
//                          [--batch N] [--connections N] [--compress]
//       Writes FILE's blocks through slot 11, one batch after another, and
//       stores one u64 record id per block in IDS (host byte order).
//   qor_core_backup restore --connect HOST:PORT --ids IDS --out FILE
//                           [--batch N] [--connections N]
//       Reads every id of IDS through slot 13 into FILE, block by block.
//
// backup and restore print "<phase>_seconds S" and "<phase>_mbps R" (10^6
// bytes of blocks per second) on stdout. Exit status 0 on success, 1 when a
// batch fails (its statuses are printed), 2 for a wrong command line.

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
               "       qor_core_backup backup --connect HOST:PORT --in FILE --ids IDS [--batch N] [--connections N] "
               "[--compress]\n"
               "       qor_core_backup restore --connect HOST:PORT --ids IDS --out FILE [--batch N] [--connections N]\n";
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

// One batch in flight at a time: the completion callback runs on the core
// client's pool and wakes the caller.
class BatchWaiter {
 public:
  static void Done(void* context) {
    auto* self = static_cast<BatchWaiter*>(context);
    std::lock_guard lock(self->mutex_);
    self->done_ = true;
    self->changed_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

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

int Backup(const Options& options) {
  uint64_t batch = 0;
  const std::string in = Text(options, "in"), idsPath = Text(options, "ids");
  if (in.empty() || idsPath.empty() || !Number(options, "batch", 64, batch) || batch == 0 || batch > 4096)
    return Usage();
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
  std::vector<uint8_t> data(batch * kBlockSize);
  std::vector<uint64_t> ids(blocks), statuses(batch);
  BatchWaiter waiter;
  std::chrono::steady_clock::duration writing{};
  for (uint64_t first = 0; first < blocks; first += batch) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch, blocks - first));
    file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(count) * kBlockSize);
    if (!file) {
      std::cerr << "qor_core_backup: cannot read " << in << "\n";
      return 1;
    }
    uint64_t aggregate = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t posted = client->qor_write_records(kInstance, data.data(), ids.data() + first,
                                                      options.Compress ? kCompressFlag : 0, kBlockSize, count, nullptr,
                                                      &BatchWaiter::Done, &waiter, nullptr, &aggregate, statuses.data());
    if (posted != 0) {
      std::cerr << "qor_core_backup: qor_write_records gave 0x" << std::hex << posted << std::dec << "\n";
      return 1;
    }
    waiter.Wait();
    writing += std::chrono::steady_clock::now() - start;
    if (!ReportBatch("backup", first, aggregate, statuses, count)) return 1;
  }
  std::ofstream idsFile(idsPath, std::ios::binary | std::ios::trunc);
  idsFile.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * sizeof(uint64_t)));
  idsFile.close();
  if (!idsFile) {
    std::cerr << "qor_core_backup: cannot write " << idsPath << "\n";
    return 1;
  }
  PrintRate("backup", size, writing);
  return 0;
}

int Restore(const Options& options) {
  uint64_t batch = 0;
  const std::string out = Text(options, "out"), idsPath = Text(options, "ids");
  if (out.empty() || idsPath.empty() || !Number(options, "batch", 64, batch) || batch == 0 || batch > 4096)
    return Usage();
  std::ifstream idsFile(idsPath, std::ios::binary);
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; idsFile.read(reinterpret_cast<char*>(&id), sizeof(id));) ids.push_back(id);
  ClientHandle client = Connect(options);
  if (!client) return 1;

  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> data(batch * kBlockSize);
  std::vector<uint64_t> statuses(batch);
  BatchWaiter waiter;
  std::chrono::steady_clock::duration reading{};
  for (uint64_t first = 0; first < ids.size(); first += batch) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch, ids.size() - first));
    uint64_t aggregate = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t posted =
        client->qor_read_records(kInstance, data.data(), ids.data() + first, kBlockSize, count, nullptr,
                                 &BatchWaiter::Done, &waiter, nullptr, &aggregate, statuses.data());
    if (posted != 0) {
      std::cerr << "qor_core_backup: qor_read_records gave 0x" << std::hex << posted << std::dec << "\n";
      return 1;
    }
    waiter.Wait();
    reading += std::chrono::steady_clock::now() - start;
    if (!ReportBatch("restore", first, aggregate, statuses, count)) return 1;
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(count) * kBlockSize);
  }
  file.close();
  if (!file) {
    std::cerr << "qor_core_backup: cannot write " << out << "\n";
    return 1;
  }
  PrintRate("restore", ids.size() * kBlockSize, reading);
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
