// qor_remote_bench: the same raw-record batches written through the flat API's
// WriteRawRecords in process and over loopback TCP, in one run, and the ratio
// of the two.
//
//   qor_remote_bench [--mib N] [--sessions S] [--batch B] [--repeat K] [--dir PATH]
//                    [--transport both|in-process|tcp] [--io-threads N]
//
// Records are 64 KiB of pseudo-random (incompressible) bytes with their MD5
// keys computed before the clock starts. Two phases of N MiB each (256 by
// default): "unique", every record new, then "50% duplicate", where every
// second record repeats one of the first phase. S sessions (4) write batches of
// B records (256) in parallel, each session ending with a finalizing Flush.
//
// Each transport gets a fresh server in a fresh directory, started the same
// way (the inline-JSON export, listening on 127.0.0.1), and every batch goes
// through the exports of qor_api_client: in process over the handle the start
// export returned; over TCP over a handle of qor_remote_client's Connect with
// one socket per session, to that server's listener. With
// --repeat K the best of K rounds counts; --transport runs one side only (for
// a profiler); --io-threads sets the listener's "ioServiceThreadsCount" (128
// by default). Rates are logical MB/s (10^6 bytes).
//
// Exit status: 0 when every call succeeded, whatever the speed; 1 when a run
// failed; 2 for a bad command line.

#include "bench/record/ClientKeyCalculator.h"
#include "qor/ApiClientExports.h"
#include "qor/LocalServerExports.h"
#include "qor/RemoteClientExports.h"
#include "server/host/DefaultConfiguration.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using QorDataStructs::QorErrorCodes;
using QorDataStructs::QorRecordId;

constexpr uint32_t kRecordSize = 64 * 1024;

struct Options {
  uint64_t Mib = 256;
  uint32_t Sessions = 4;
  uint32_t Batch = 256;
  uint32_t Repeat = 1;
  std::filesystem::path Directory = "/var/tmp";
  uint32_t IoThreads = 0;
  bool InProcess = true;
  bool OverTcp = true;
};

// The records of both phases: `records` per phase; the first phase's are all
// distinct, the second phase's odd positions repeat first-phase records.
class Workload {
 public:
  Workload(uint64_t mib, const QorBench::ClientKeyCalculator& keys) : records_(mib * 1024 * 1024 / kRecordSize) {
    if (records_ < 2) throw std::invalid_argument("--mib must give at least two records");
    const uint64_t distinct = records_ + records_ / 2;
    bytes_.resize(distinct * kRecordSize);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto* words = reinterpret_cast<uint64_t*>(bytes_.data());
    for (uint64_t i = 0; i < bytes_.size() / sizeof(uint64_t); ++i) {
      // splitmix64: fast, and nothing a compressor or the dedupe cache finds.
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      words[i] = z ^ (z >> 31);
    }
    keys_.resize(distinct);
    keys.Compute(bytes_.data(), static_cast<uint32_t>(distinct), kRecordSize, keys_.data());
    // Phase 1: records 0..n-1. Phase 2: new records n.. at even positions,
    // spread-out repeats of phase 1 at odd ones.
    for (uint64_t i = 0; i < records_; ++i) unique_.push_back(i);
    uint64_t fresh = records_;
    for (uint64_t i = 0; i < records_; ++i) {
      halfDuplicate_.push_back(i % 2 == 0 ? fresh++ : (i * 7919) % records_);
    }
  }

  uint64_t Records() const { return records_; }
  const std::vector<uint64_t>& Unique() const { return unique_; }
  const std::vector<uint64_t>& HalfDuplicate() const { return halfDuplicate_; }
  const uint8_t* Bytes(uint64_t distinct) const { return bytes_.data() + distinct * kRecordSize; }
  const QorDataStructs::QorRecordKey& Key(uint64_t distinct) const { return keys_[distinct]; }

 private:
  uint64_t records_;
  std::vector<uint8_t> bytes_;
  std::vector<QorDataStructs::QorRecordKey> keys_;
  std::vector<uint64_t> unique_;
  std::vector<uint64_t> halfDuplicate_;
};

int FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (probe >= 0) ::close(probe);
    throw std::runtime_error("no free loopback port");
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

// A server started through the inline-JSON export on the host's default
// configuration, listening on 127.0.0.1:`port`, reference counting inline.
class ListeningServer {
 public:
  // `ioThreads` 0 keeps the configuration's default (128).
  ListeningServer(const std::filesystem::path& directory, int port, uint32_t ioThreads) : directory_(directory) {
    std::filesystem::create_directories(directory_);
    rapidjson::Document document;
    document.Parse(QorHost::FormatDefaultJsonConfiguration(directory_, static_cast<uint16_t>(port)).c_str());
    auto& allocator = document.GetAllocator();
    document.AddMember("listenAddress", "127.0.0.1", allocator);
    document.AddMember("generatingRefCountLogsEnabled", false, allocator);
    if (ioThreads != 0) document.AddMember("ioServiceThreadsCount", ioThreads, allocator);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);
    const uint64_t code = StartServerWithFilesystemStorageInlineJsonConfig(text.GetString(), 0, &server_);
    if (code != 0 || server_ == nullptr) {
      throw std::runtime_error("the server did not start (code " + std::to_string(code) + "); see " +
                               (directory_ / "logs").string());
    }
  }
  ~ListeningServer() {
    if (server_ != nullptr) StopServer(server_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  QorApi::IStorageApi* Handle() const { return server_; }

 private:
  std::filesystem::path directory_;
  QorApi::IStorageApi* server_ = nullptr;
};

void SettleFileSystem(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// Writes `order` in batches from `sessions` threads (batch i to thread
// i mod sessions) and flushes every session; returns the seconds taken.
double WritePhase(QorApi::IStorageApi* handle, const Workload& workload, const std::vector<uint64_t>& order,
                  uint32_t sessions, uint32_t batch, uint8_t phaseTag) {
  std::atomic<bool> failed{false};
  std::mutex failureMutex;
  std::string failure;
  const uint64_t batches = (order.size() + batch - 1) / batch;
  // Every session's buffers are made (and touched) before the clock starts.
  std::vector<std::vector<uint8_t>> buffers(sessions, std::vector<uint8_t>(size_t{batch} * kRecordSize));
  std::latch ready(sessions + 1);
  std::vector<std::thread> threads;
  for (uint32_t s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      ready.arrive_and_wait();
      try {
        QorDataStructs::Uuid id;
        id.Bytes[0] = phaseTag;
        id.Bytes[1] = static_cast<uint8_t>(s + 1);
        id.Bytes[2] = static_cast<uint8_t>((s + 1) >> 8);
        std::vector<uint8_t>& data = buffers[s];
        std::vector<QorDataStructs::QorRecordMetadata> metadata(batch);
        std::vector<QorRecordId> ids(batch);
        std::vector<uint64_t> errors(batch);
        for (uint64_t b = s; b < batches && !failed; b += sessions) {
          const uint64_t first = b * batch;
          const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch, order.size() - first));
          for (uint32_t r = 0; r < count; ++r) {
            const uint64_t record = order[first + r];
            std::memcpy(data.data() + size_t{r} * kRecordSize, workload.Bytes(record), kRecordSize);
            metadata[r] = QorDataStructs::QorRecordMetadata{};
            metadata[r].Key = workload.Key(record);
            metadata[r].DataSize = kRecordSize;
          }
          const uint64_t code =
              WriteRawRecords(handle, &id, static_cast<int32_t>(count), data.data(),
                              static_cast<int32_t>(count * kRecordSize), 1, metadata.data(), nullptr, ids.data(),
                              errors.data(), static_cast<int32_t>(kRecordSize));
          if (code != 0) throw std::runtime_error("a write failed with code " + std::to_string(code));
          for (uint32_t r = 0; r < count; ++r) {
            if (errors[r] != QorDataStructs::QorNoError && errors[r] != QorDataStructs::QorRecordInPendingCache) {
              throw std::runtime_error("a record failed with code " + std::to_string(errors[r]));
            }
          }
        }
        QorDataStructs::WriteSessionStats statistics;
        const uint64_t code = Flush(handle, &id, 1, &statistics);
        if (code != 0) throw std::runtime_error("the final flush failed with code " + std::to_string(code));
      } catch (const std::exception& e) {
        std::lock_guard lock(failureMutex);
        if (!failed.exchange(true)) failure = e.what();
      }
    });
  }
  ready.arrive_and_wait();
  const auto started = std::chrono::steady_clock::now();
  for (auto& thread : threads) thread.join();
  if (failed) throw std::runtime_error(failure);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

struct Round {
  double UniqueSeconds = 0;
  double HalfDuplicateSeconds = 0;
};

Round RunTransport(const Options& options, const std::filesystem::path& runDirectory, const Workload& workload,
                   bool overTcp, uint32_t round) {
  const auto directory = runDirectory / ((overTcp ? "tcp-" : "in-process-") + std::to_string(round));
  const int port = FreeLoopbackPort();
  ListeningServer server(directory, port, options.IoThreads);
  QorApi::IStorageApi* handle = server.Handle();
  if (overTcp) {
    const uint64_t code = Connect("127.0.0.1", port, static_cast<int32_t>(options.Sessions), &handle);
    if (code != 0) throw std::runtime_error("Connect failed with code " + std::to_string(code));
  }
  Round result;
  try {
    SettleFileSystem(runDirectory);
    result.UniqueSeconds = WritePhase(handle, workload, workload.Unique(), options.Sessions, options.Batch, 1);
    SettleFileSystem(runDirectory);
    result.HalfDuplicateSeconds =
        WritePhase(handle, workload, workload.HalfDuplicate(), options.Sessions, options.Batch, 2);
  } catch (...) {
    if (overTcp) Disconnect(handle);
    throw;
  }
  if (overTcp) Disconnect(handle);
  return result;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + argument);
    const std::string value = argv[++i];
    const auto number = [&]() -> uint64_t {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) {
        throw std::invalid_argument(argument + " takes a positive number");
      }
      const uint64_t parsed = std::stoull(value);
      if (parsed == 0) throw std::invalid_argument(argument + " takes a positive number");
      return parsed;
    };
    if (argument == "--mib") {
      options.Mib = number();
    } else if (argument == "--sessions") {
      options.Sessions = static_cast<uint32_t>(std::min<uint64_t>(number(), 64));
    } else if (argument == "--batch") {
      options.Batch = static_cast<uint32_t>(std::min<uint64_t>(number(), 4096));
    } else if (argument == "--repeat") {
      options.Repeat = static_cast<uint32_t>(std::min<uint64_t>(number(), 20));
    } else if (argument == "--dir") {
      options.Directory = value;
    } else if (argument == "--io-threads") {
      options.IoThreads = static_cast<uint32_t>(std::min<uint64_t>(number(), 1024));
    } else if (argument == "--transport") {
      if (value != "both" && value != "in-process" && value != "tcp") {
        throw std::invalid_argument("--transport takes both, in-process or tcp");
      }
      options.InProcess = value != "tcp";
      options.OverTcp = value != "in-process";
    } else {
      throw std::invalid_argument("unknown option " + argument);
    }
  }
  return options;
}

double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what()
              << "\nusage: qor_remote_bench [--mib N] [--sessions S] [--batch B] [--repeat K] [--dir PATH]"
                 " [--transport both|in-process|tcp] [--io-threads N]\n";
    return 2;
  }
  std::filesystem::path runDirectory;
  try {
    std::filesystem::create_directories(options.Directory);
    std::string pattern = (options.Directory / "qor-remote-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + pattern);
    runDirectory = pattern;

    QorBench::ClientKeyCalculator keys;
    std::cerr << "generating " << options.Mib << " MiB per phase of 64 KiB records\n";
    const Workload workload(options.Mib, keys);
    Round inProcess{1e300, 1e300};
    Round overTcp{1e300, 1e300};
    for (uint32_t round = 0; round < options.Repeat; ++round) {
      Round local;
      Round remote;
      if (options.InProcess) {
        std::cerr << "round " << round + 1 << ": in process\n";
        local = RunTransport(options, runDirectory, workload, false, round);
      }
      if (options.OverTcp) {
        std::cerr << "round " << round + 1 << ": over loopback TCP\n";
        remote = RunTransport(options, runDirectory, workload, true, round);
      }
      inProcess.UniqueSeconds = std::min(inProcess.UniqueSeconds, local.UniqueSeconds);
      inProcess.HalfDuplicateSeconds = std::min(inProcess.HalfDuplicateSeconds, local.HalfDuplicateSeconds);
      overTcp.UniqueSeconds = std::min(overTcp.UniqueSeconds, remote.UniqueSeconds);
      overTcp.HalfDuplicateSeconds = std::min(overTcp.HalfDuplicateSeconds, remote.HalfDuplicateSeconds);
    }
    const uint64_t bytes = workload.Records() * kRecordSize;
    std::cout << "# WriteRawRecords in process and over loopback TCP\n\n"
              << options.Mib << " MiB per phase, 64 KiB records, " << options.Sessions << " sessions, batches of "
              << options.Batch << ", best of " << options.Repeat << ", "
              << (options.IoThreads == 0 ? std::string("the default") : std::to_string(options.IoThreads))
              << " io threads\n\n"
              << "| phase | in process MB/s | loopback TCP MB/s | TCP / in process |\n"
              << "|---|---|---|---|\n";
    const auto row = [&](const char* phase, double local, double remote) {
      char line[160];
      std::snprintf(line, sizeof(line), "| %s | %.0f | %.0f | %.0f%% |\n", phase, Rate(bytes, local),
                    Rate(bytes, remote), remote > 0 ? 100.0 * local / remote : 0.0);
      std::cout << line;
    };
    row("unique", inProcess.UniqueSeconds, overTcp.UniqueSeconds);
    row("50% duplicate", inProcess.HalfDuplicateSeconds, overTcp.HalfDuplicateSeconds);
  } catch (const std::exception& e) {
    std::cerr << "qor_remote_bench: " << e.what() << "\n";
    if (!runDirectory.empty()) std::cerr << "kept " << runDirectory.string() << "\n";
    return 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(runDirectory, ignored);
  return 0;
}
