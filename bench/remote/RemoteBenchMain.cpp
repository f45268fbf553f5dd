// qor_remote_bench: the same raw-record batches written through the flat API's
// WriteRawRecords in process and over loopback TCP, in one run, and the ratio
// of the two; then the same small deduped files written both ways.
//
//   qor_remote_bench [--mib N] [--sessions S] [--batch B] [--repeat K] [--dir PATH]
//                    [--transport both|in-process|tcp] [--io-threads N]
//                    [--files N] [--file-clients LIST] [--large-files 0|1] [--results FILE]
//
// Records are 64 KiB of pseudo-random (incompressible) bytes with their MD5
// keys computed before the clock starts. Two phases of N MiB each (256 by
// default): "unique", every record new, then "50% duplicate", where every
// second record repeats one of the first phase. S sessions (4) write batches of
// B records (256) in parallel, each session ending with a finalizing Flush.
//
// Small deduped files (SmallFileClients.h): after the record phases, for each
// count C of --file-clients (1,8), C clients at once each create, write and
// close N files (--files, 200; 0 leaves them out) of one 4 KiB block holding
// 3,000 bytes; each file is durable when its close returns. Rates are files
// per second of all clients together; a second table gives each call's
// (create, write, close) median and mean latency over all clients' files.
// --mib 0 leaves the record phases out.
//
// Large deduped files (--large-files 1): after the record phases and the
// small files, on a fresh server of their own, the same sessions write as many
// fresh records again, each session into one deduped file of 64 KiB blocks
// (index format 1) that it creates first and closes at the end, in the same
// batches; the rate is compared with the unique phase's.
//
// Each transport gets a fresh server in a fresh directory (and the large files
// another), started the same way (the inline-JSON export, listening on
// 127.0.0.1), and every call goes through the exports of qor_api_client: in
// process over the handle the start export returned; over TCP over a handle of
// qor_remote_client's Connect with one socket per session (per small-file
// client, a Connect of its own), to that server's listener. --repeat K runs K
// rounds, in process and over TCP in turn within each; the tables give the
// median rate and the median ratio with its spread (lowest and highest of the
// rounds' ratios). --transport runs one side only (for a profiler);
// --io-threads sets the listener's "ioServiceThreadsCount" (128 by default).
// Rates are logical MB/s (10^6 bytes). --results also writes every figure as
// "name value" lines (for bench/compare.sh).
//
// Exit status: 0 when every call succeeded, whatever the speed; 1 when a run
// failed; 2 for a bad command line.

#include "bench/common/BenchCommandLine.h"
#include "bench/record/ClientKeyCalculator.h"
#include "bench/remote/SmallFileClients.h"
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
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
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
  uint32_t FilesPerClient = 200;
  std::vector<uint32_t> FileClients{1, 8};
  bool LargeFiles = false;
  std::string ResultsPath;
};

constexpr uint32_t kSmallFileBytes = 3000;

// The records of both phases: `records` per phase; the first phase's are all
// distinct, the second phase's odd positions repeat first-phase records.
class Workload {
 public:
  // `seed`: workloads of other seeds share no record.
  Workload(uint64_t mib, const QorBench::ClientKeyCalculator& keys, uint64_t seed = 0x9E3779B97F4A7C15ull)
      : records_(mib * 1024 * 1024 / kRecordSize) {
    if (records_ < 2) throw std::invalid_argument("--mib must give at least two records");
    const uint64_t distinct = records_ + records_ / 2;
    bytes_.resize(distinct * kRecordSize);
    uint64_t state = seed;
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
// `intoFiles`: each session writes its batches into one deduped file of its
// own instead, created first and closed at the end.
double WritePhase(QorApi::IStorageApi* handle, const Workload& workload, const std::vector<uint64_t>& order,
                  uint32_t sessions, uint32_t batch, uint8_t phaseTag, bool intoFiles = false) {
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
        QorDataStructs::DedupedFileHandle file{};
        uint64_t position = 0;
        if (intoFiles) {
          uint64_t blocks = 0;
          for (uint64_t b = s; b < batches; b += sessions) blocks += std::min<uint64_t>(batch, order.size() - b * batch);
          const std::string name = "large-" + std::to_string(phaseTag) + "-" + std::to_string(s);
          const uint64_t code = CreateDedupedFile(handle, &id, name.c_str(), &file, blocks, blocks * kRecordSize,
                                                  QorDataStructs::IfJolvBase, static_cast<int32_t>(kRecordSize));
          if (code != 0) throw std::runtime_error("CreateDedupedFile failed with code " + std::to_string(code));
        }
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
          uint64_t code = 0;
          if (intoFiles) {
            const QorDataStructs::ChunkDescriptor chunk{position, count, 0, uint64_t{count} * kRecordSize};
            position += count;
            code = WriteRawDataInDedupedFile(handle, &id, data.data(), nullptr, metadata.data(),
                                             static_cast<int32_t>(count), 0, file, 1, &chunk,
                                             static_cast<int32_t>(count * kRecordSize), 1, errors.data(),
                                             static_cast<int32_t>(kRecordSize), nullptr);
          } else {
            code = WriteRawRecords(handle, &id, static_cast<int32_t>(count), data.data(),
                                   static_cast<int32_t>(count * kRecordSize), 1, metadata.data(), nullptr, ids.data(),
                                   errors.data(), static_cast<int32_t>(kRecordSize));
          }
          if (code != 0) throw std::runtime_error("a write failed with code " + std::to_string(code));
          for (uint32_t r = 0; r < count; ++r) {
            if (errors[r] != QorDataStructs::QorNoError && errors[r] != QorDataStructs::QorRecordInPendingCache) {
              throw std::runtime_error("a record failed with code " + std::to_string(errors[r]));
            }
          }
        }
        if (intoFiles) {
          const uint64_t code = CloseDedupedFile(handle, &id, file);
          if (code != 0) throw std::runtime_error("CloseDedupedFile failed with code " + std::to_string(code));
        } else {
          QorDataStructs::WriteSessionStats statistics;
          const uint64_t code = Flush(handle, &id, 1, &statistics);
          if (code != 0) throw std::runtime_error("the final flush failed with code " + std::to_string(code));
        }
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
  double LargeFileSeconds = 0;
  // One per entry of --file-clients.
  std::vector<QorBench::SmallFileRun> SmallFiles;
};

// `count` connections of `sockets` sockets each to 127.0.0.1:`port`,
// disconnected when it goes.
class Connections {
 public:
  Connections(int port, size_t count, int32_t sockets) {
    for (size_t i = 0; i < count; ++i) {
      QorApi::IStorageApi* handle = nullptr;
      const uint64_t code = Connect("127.0.0.1", port, sockets, &handle);
      if (code != 0) throw std::runtime_error("Connect failed with code " + std::to_string(code));
      handles_.push_back(handle);
    }
  }
  ~Connections() {
    for (QorApi::IStorageApi* handle : handles_) Disconnect(handle);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  const std::vector<QorApi::IStorageApi*>& Handles() const { return handles_; }

 private:
  std::vector<QorApi::IStorageApi*> handles_;
};

Round RunTransport(const Options& options, const std::filesystem::path& runDirectory, const Workload* workload,
                   const Workload* largeWorkload, const QorBench::SmallFileBlocks& smallFiles, bool overTcp,
                   uint32_t round) {
  const std::string prefix = overTcp ? "tcp-" : "in-process-";
  Round result;
  {
    const int port = FreeLoopbackPort();
    ListeningServer server(runDirectory / (prefix + std::to_string(round)), port, options.IoThreads);
    if (workload != nullptr) {
      const Connections connections(port, overTcp ? 1 : 0, static_cast<int32_t>(options.Sessions));
      QorApi::IStorageApi* handle = overTcp ? connections.Handles().front() : server.Handle();
      SettleFileSystem(runDirectory);
      result.UniqueSeconds = WritePhase(handle, *workload, workload->Unique(), options.Sessions, options.Batch, 1);
      SettleFileSystem(runDirectory);
      result.HalfDuplicateSeconds =
          WritePhase(handle, *workload, workload->HalfDuplicate(), options.Sessions, options.Batch, 2);
    }
    uint64_t firstBlock = 0;
    for (size_t i = 0; i < options.FileClients.size() && options.FilesPerClient > 0; ++i) {
      const uint32_t clients = options.FileClients[i];
      const Connections connections(port, overTcp ? clients : 0, 1);
      const std::vector<QorApi::IStorageApi*> handles =
          overTcp ? connections.Handles() : std::vector<QorApi::IStorageApi*>(clients, server.Handle());
      SettleFileSystem(runDirectory);
      result.SmallFiles.push_back(QorBench::RunSmallFileClients(handles, smallFiles, firstBlock, options.FilesPerClient,
                                                                static_cast<uint8_t>(10 + i)));
      firstBlock += uint64_t{clients} * options.FilesPerClient;
    }
  }
  if (workload != nullptr && largeWorkload != nullptr) {
    // Compared with the unique phase, so written from where that phase
    // started: a fresh server, the previous one's files gone. Third into the
    // record phases' server, even raw records like the unique phase's came
    // out at two thirds to four fifths of that phase's rate, and the large
    // files carried that into their ratio.
    const int port = FreeLoopbackPort();
    ListeningServer server(runDirectory / (prefix + "large-files-" + std::to_string(round)), port, options.IoThreads);
    const Connections connections(port, overTcp ? 1 : 0, static_cast<int32_t>(options.Sessions));
    QorApi::IStorageApi* handle = overTcp ? connections.Handles().front() : server.Handle();
    SettleFileSystem(runDirectory);
    result.LargeFileSeconds =
        WritePhase(handle, *largeWorkload, largeWorkload->Unique(), options.Sessions, options.Batch, 3, true);
  }
  return result;
}

Options ParseOptions(int argc, char** argv) {
  namespace po = boost::program_options;
  po::options_description description;
  const char* valued[] = {"mib",    "files", "file-clients", "results",   "sessions",   "batch",
                          "repeat", "dir",   "io-threads",   "transport", "large-files"};
  for (const char* name : valued) description.add_options()(name, po::value<std::string>());
  const po::variables_map values =
      QorBench::ParseBenchCommandLine(description, std::vector<std::string>(argv + 1, argv + argc));
  Options options;
  // Counts beyond what the run can use are cut to its limit.
  const auto count = [&](const char* name, uint64_t minimum, uint64_t limit, auto& target) {
    if (values.count(name) == 0) return;
    const std::string option = std::string("--") + name;
    const uint64_t value = QorBench::BenchWholeNumber(option, values[name].as<std::string>(), minimum, 999999999);
    target = static_cast<std::remove_reference_t<decltype(target)>>(std::min(value, limit));
  };
  count("mib", 0, UINT64_MAX, options.Mib);
  count("files", 0, 100000, options.FilesPerClient);
  count("sessions", 1, 64, options.Sessions);
  count("batch", 1, 4096, options.Batch);
  count("repeat", 1, 20, options.Repeat);
  count("io-threads", 1, 1024, options.IoThreads);
  if (values.count("large-files") != 0) {
    options.LargeFiles = QorBench::BenchWholeNumber("--large-files", values["large-files"].as<std::string>(), 0, 1) != 0;
  }
  if (values.count("file-clients") != 0) {
    options.FileClients.clear();
    for (const uint64_t clients :
         QorBench::BenchWholeNumbers("--file-clients", values["file-clients"].as<std::string>(), 1, 999999999)) {
      options.FileClients.push_back(static_cast<uint32_t>(std::min<uint64_t>(clients, 64)));
    }
  }
  if (values.count("results") != 0) options.ResultsPath = values["results"].as<std::string>();
  if (values.count("dir") != 0) options.Directory = values["dir"].as<std::string>();
  if (values.count("transport") != 0) {
    const std::string& transport = values["transport"].as<std::string>();
    if (transport != "both" && transport != "in-process" && transport != "tcp") {
      throw std::invalid_argument("--transport takes both, in-process or tcp");
    }
    options.InProcess = transport != "tcp";
    options.OverTcp = transport != "in-process";
  }
  return options;
}

double Rate(double units, double seconds) { return seconds > 0 ? units / seconds : 0; }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A figure over the rounds: median, lowest, highest.
struct Spread {
  double Median = 0;
  double Low = 0;
  double High = 0;
};

Spread SpreadOf(const std::vector<double>& values) {
  if (values.empty()) return {};
  return {Median(values), *std::min_element(values.begin(), values.end()),
          *std::max_element(values.begin(), values.end())};
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Rates of both transports over the rounds, from each round's seconds
// (`units` per phase), and the per-round ratios TCP / in process.
struct Comparison {
  Spread InProcess;
  Spread OverTcp;
  Spread Ratio;
};

Comparison Compare(double units, const std::vector<double>& local, const std::vector<double>& remote) {
  std::vector<double> localRates, remoteRates, ratios;
  for (const double seconds : local) localRates.push_back(Rate(units, seconds));
  for (const double seconds : remote) remoteRates.push_back(Rate(units, seconds));
  for (size_t i = 0; i < std::min(localRates.size(), remoteRates.size()); ++i) {
    if (localRates[i] > 0) ratios.push_back(remoteRates[i] / localRates[i]);
  }
  return {SpreadOf(localRates), SpreadOf(remoteRates), SpreadOf(ratios)};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what()
              << "\nusage: qor_remote_bench [--mib N] [--sessions S] [--batch B] [--repeat K] [--dir PATH]"
                 " [--transport both|in-process|tcp] [--io-threads N] [--files N] [--file-clients LIST] [--large-files 0|1]"
                 " [--results FILE]\n";
    return 2;
  }
  std::filesystem::path runDirectory;
  try {
    std::filesystem::create_directories(options.Directory);
    std::string pattern = (options.Directory / "qor-remote-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + pattern);
    runDirectory = pattern;

    QorBench::ClientKeyCalculator keys;
    std::unique_ptr<Workload> workload;
    if (options.Mib > 0) {
      std::cerr << "generating " << options.Mib << " MiB per phase of 64 KiB records\n";
      workload = std::make_unique<Workload>(options.Mib, keys);
    }
    std::unique_ptr<Workload> largeWorkload;
    if (options.Mib > 0 && options.LargeFiles) largeWorkload = std::make_unique<Workload>(options.Mib, keys, 0x5DEECE66Dull);
    uint64_t smallFileCount = 0;
    for (const uint32_t clients : options.FileClients) smallFileCount += uint64_t{clients} * options.FilesPerClient;
    const QorBench::SmallFileBlocks smallFiles(smallFileCount, kSmallFileBytes, keys);

    std::vector<Round> local, remote;
    for (uint32_t round = 0; round < options.Repeat; ++round) {
      if (options.InProcess) {
        std::cerr << "round " << round + 1 << ": in process\n";
        local.push_back(RunTransport(options, runDirectory, workload.get(), largeWorkload.get(), smallFiles, false, round));
      }
      if (options.OverTcp) {
        std::cerr << "round " << round + 1 << ": over loopback TCP\n";
        remote.push_back(RunTransport(options, runDirectory, workload.get(), largeWorkload.get(), smallFiles, true, round));
      }
    }
    const auto seconds = [](const std::vector<Round>& rounds, auto field) {
      std::vector<double> values;
      for (const Round& round : rounds) values.push_back(field(round));
      return values;
    };
    std::ofstream results;
    if (!options.ResultsPath.empty()) {
      results.open(options.ResultsPath, std::ios::trunc);
      if (!results) throw std::runtime_error("cannot create " + options.ResultsPath);
    }
    const auto result = [&](const std::string& name, double value) {
      if (results.is_open()) results << name << " " << Fixed(value, 3) << "\n";
    };
    const auto spreadText = [](const Spread& spread, double scale, int decimals, const char* unit) {
      return Fixed(spread.Median * scale, decimals) + unit + " (" + Fixed(spread.Low * scale, decimals) + "–" +
             Fixed(spread.High * scale, decimals) + unit + ")";
    };
    const auto resultSpread = [&](const std::string& name, const Spread& spread) {
      result(name, spread.Median);
      result(name + "_min", spread.Low);
      result(name + "_max", spread.High);
    };

    if (workload != nullptr) {
      const double megabytes = static_cast<double>(workload->Records() * kRecordSize) / 1e6;
      std::cout << "# WriteRawRecords in process and over loopback TCP\n\n"
                << options.Mib << " MiB per phase, 64 KiB records, " << options.Sessions << " sessions, batches of "
                << options.Batch << ", " << options.Repeat << (options.Repeat == 1 ? " round" : " rounds") << ", "
                << (options.IoThreads == 0 ? std::string("the default") : std::to_string(options.IoThreads))
                << " io threads\n\n"
                << "| phase | in process MB/s | loopback TCP MB/s | TCP / in process (lowest–highest round) |\n"
                << "|---|---|---|---|\n";
      const auto row = [&](const char* phase, const char* name, auto field) {
        const Comparison c = Compare(megabytes, seconds(local, field), seconds(remote, field));
        std::cout << "| " << phase << " | " << Fixed(c.InProcess.Median, 0) << " | " << Fixed(c.OverTcp.Median, 0)
                  << " | " << spreadText(c.Ratio, 100, 0, "%") << " |\n";
        resultSpread(std::string(name) + "_inprocess_mbps", c.InProcess);
        resultSpread(std::string(name) + "_tcp_mbps", c.OverTcp);
        resultSpread(std::string(name) + "_tcp_ratio", c.Ratio);
      };
      row("unique", "unique", [](const Round& r) { return r.UniqueSeconds; });
      row("50% duplicate", "duplicate", [](const Round& r) { return r.HalfDuplicateSeconds; });
      if (largeWorkload != nullptr) {
        row("unique into large deduped files", "large_files",
            [](const Round& r) { return r.LargeFileSeconds; });
        std::cout << "\n| transport | large deduped files / raw records (lowest–highest round) |\n|---|---|\n";
        const auto versus = [&](const char* transport, const std::vector<Round>& rounds, const std::string& name) {
          if (rounds.empty()) return;
          // Same bytes, so the ratio of rates is the inverse ratio of times.
          const Comparison c = Compare(1.0, seconds(rounds, [](const Round& r) { return r.UniqueSeconds; }),
                                       seconds(rounds, [](const Round& r) { return r.LargeFileSeconds; }));
          std::cout << "| " << transport << " | " << spreadText(c.Ratio, 100, 0, "%") << " |\n";
          resultSpread("large_files_vs_raw_" + name, c.Ratio);
        };
        versus("in process", local, "inprocess");
        versus("loopback TCP", remote, "tcp");
      }
      std::cout << "\n";
    }
    if (options.FilesPerClient > 0 && !options.FileClients.empty()) {
      std::cout << "# Small deduped files in process and over loopback TCP\n\n"
                << options.FilesPerClient << " files per client, each created, written (one 4 KiB block holding "
                << kSmallFileBytes << " bytes) and closed, durable at its close; " << options.Repeat
                << (options.Repeat == 1 ? " round" : " rounds") << "; medians with the lowest–highest round\n\n"
                << "| clients | in process files/s | loopback TCP files/s | TCP / in process |\n"
                << "|---|---|---|---|\n";
      for (size_t i = 0; i < options.FileClients.size(); ++i) {
        const uint32_t clients = options.FileClients[i];
        const auto field = [i](const Round& r) { return r.SmallFiles.at(i).Seconds; };
        const Comparison c = Compare(static_cast<double>(clients) * options.FilesPerClient, seconds(local, field),
                                     seconds(remote, field));
        std::cout << "| " << clients << " | " << spreadText(c.InProcess, 1, 0, "") << " | "
                  << spreadText(c.OverTcp, 1, 0, "") << " | " << spreadText(c.Ratio, 100, 0, "%") << " |\n";
        const std::string at = ".c" + std::to_string(clients);
        resultSpread("small_files_inprocess_fps" + at, c.InProcess);
        resultSpread("small_files_tcp_fps" + at, c.OverTcp);
      }
      // Where a file's time goes: each call's median latency, the median of
      // the rounds' medians.
      std::cout << "\nLatency of each call, ms: median (mean), each the median of the rounds'\n\n"
                << "| clients | transport | create | write | close |\n|---|---|---|---|---|\n";
      for (size_t i = 0; i < options.FileClients.size(); ++i) {
        const auto calls = [&](const char* transport, const char* name, const std::vector<Round>& rounds) {
          if (rounds.empty()) return;
          std::cout << "| " << options.FileClients[i] << " | " << transport << " |";
          const auto middle = [&](auto field) {
            std::vector<double> values;
            for (const Round& r : rounds) values.push_back(field(r.SmallFiles.at(i)));
            return Fixed(Median(std::move(values)) * 1e3, 2);
          };
          static constexpr const char* kCalls[] = {"create", "write", "close"};
          for (size_t call = 0; call < 3; ++call) {
            const std::string median =
                middle([call](const QorBench::SmallFileRun& run) { return run.MedianCallSeconds[call]; });
            std::cout << " " << median << " ("
                      << middle([call](const QorBench::SmallFileRun& run) { return run.MeanCallSeconds[call]; })
                      << ") |";
            if (results.is_open()) {
              results << "small_files_" << name << "_" << kCalls[call] << "_ms.c" << options.FileClients[i] << " "
                      << median << "\n";
            }
          }
          std::cout << "\n";
        };
        calls("in process", "inprocess", local);
        calls("loopback TCP", "tcp", remote);
      }
    }
    if (results.is_open()) {
      results.close();
      if (!results) throw std::runtime_error("writing " + options.ResultsPath + " failed");
    }
  } catch (const std::exception& e) {
    std::cerr << "qor_remote_bench: " << e.what() << "\n";
    if (!runDirectory.empty()) std::cerr << "kept " << runDirectory.string() << "\n";
    return 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(runDirectory, ignored);
  return 0;
}
