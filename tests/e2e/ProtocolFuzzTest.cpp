// Protocol fuzzing of a qor_server process: requests of every operation code
// (StopInstance aside, and dedupe-cache resizes kept below 64 MiB), built
// from plausible payloads and mutated (bits,
// counts and sizes set to edge values, payloads cut, stretched or declared
// otherwise than sent, signatures broken, peers gone mid-request), sent over
// several connections at once. Throughout, the server must stay alive,
// answer a fresh client's version request, and keep its resident memory
// within its budget and what it held before; afterwards the records written
// before must read back byte for byte and the server must stop cleanly.
//
// Seeded and timed by the environment: QOR_FUZZ_SEED (20261215 by default)
// and QOR_FUZZ_SECONDS (20 by default); every tenth of the run the server's
// resident memory, threads and descriptors, the slowest version probe since
// the last print and the load average are printed.

#include "qor/ApiClientExports.h"
#include "qor/RemoteClientExports.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/CreateDedupedFileChildRequest.h"
#include "server/remoting/wire/CreateDedupedFileRequest.h"
#include "server/remoting/wire/CreateSimpleFileRequest.h"
#include "server/remoting/wire/DedupeMapEntry.h"
#include "server/remoting/wire/DedupedFileIoHeader.h"
#include "server/remoting/wire/DedupedFileNamesRequest.h"
#include "server/remoting/wire/DedupedFileRequest.h"
#include "server/remoting/wire/FileSystemEntryRequest.h"
#include "server/remoting/wire/IoRequestHeader.h"
#include "server/remoting/wire/ListDedupeFilesRequest.h"
#include "server/remoting/wire/ListEventsRequest.h"
#include "server/remoting/wire/MetadataValueRequest.h"
#include "server/remoting/wire/MigrateDedupeCacheRequest.h"
#include "server/remoting/wire/PathRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "server/remoting/wire/RenameRequest.h"
#include "server/remoting/wire/SimpleFileIoRequest.h"
#include "server/remoting/wire/SimpleFileRequest.h"
#include "tests/e2e/HostProcess.h"
#include "tests/e2e/ResidentMemory.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

namespace ProtocolFuzzTestNames {

namespace Wire = QorRemoteCommon::OverNetworkStructures;
using Clock = std::chrono::steady_clock;
using QorDataStructs::QorRecordId;
using QorEndToEnd::HostProcess;
using QorEndToEnd::ResidentBytes;
using QorServerTest::MakeProcessedRecords;
using QorServerTest::ProcessedBatch;
using Random = std::mt19937_64;
using namespace std::chrono_literals;

constexpr uint64_t kFuzzMiB = 1024 * 1024;
constexpr uint64_t kFuzzBudget = 256 * kFuzzMiB;
constexpr int kFuzzWorkers = 4;
constexpr uint32_t kFuzzRecordSize = 16 * 1024;
constexpr uint32_t kFuzzRecords = 200;
const QorDataStructs::Uuid kFuzzCaller{{0xF0, 0x22}};

uint64_t EnvironmentNumber(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Values that break counts and sizes.
constexpr uint64_t kEdgeValues[] = {0,          1,          2,          255,        4096,       65535,
                                    65536,      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 1ull << 32, 1ull << 40,
                                    1ull << 50, 1ull << 62, 1ull << 63, ~0ull,      ~0ull - 1,  1ull << 20};

template <typename T>
void FuzzAppend(std::vector<uint8_t>& bytes, const T& value) {
  const auto* first = reinterpret_cast<const uint8_t*>(&value);
  bytes.insert(bytes.end(), first, first + sizeof(T));
}

void FuzzAppendRandom(std::vector<uint8_t>& bytes, size_t count, Random& random) {
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(random()));
}

template <typename T>
std::vector<uint8_t> Zeroed() {
  return std::vector<uint8_t>(sizeof(T), 0);
}

// A plausible payload of `operation`: the shape its handler expects, with
// small counts. Ids are random unless `known` ids may be read; nothing that
// deletes, increments or validates ever names them.
std::vector<uint8_t> SeedPayload(int32_t operation, Random& random, const std::vector<QorRecordId>& known) {
  std::vector<uint8_t> payload;
  const auto count = static_cast<int32_t>(random() % 4 + 1);
  Wire::IoRequestHeader io;
  io.RecordsCount = count;
  io.RecordSize = random() % 2 == 0 ? kFuzzRecordSize : 4096;
  io.Dedupe = 1;
  const auto ids = [&](bool mayBeKnown) {
    for (int32_t i = 0; i < count; ++i) {
      const uint64_t id = mayBeKnown && random() % 2 == 0 ? known[random() % known.size()].Record : random();
      FuzzAppend(payload, id);
    }
  };
  switch (operation) {
    case Wire::WriteRawRecords:
    case Wire::WriteUglyRawRecords: {
      const bool ugly = operation == Wire::WriteUglyRawRecords;
      const uint32_t each = static_cast<uint32_t>(random() % 2048 + 1);
      io.DedupedDataSize = each * static_cast<uint32_t>(count);
      FuzzAppend(payload, io);
      for (int32_t i = 0; i < count; ++i) {
        const size_t start = payload.size();
        FuzzAppendRandom(
            payload, ugly ? sizeof(QorDataStructs::QorUglyRecordMetadata) : sizeof(QorDataStructs::QorRecordMetadata),
            random);
        std::memcpy(payload.data() + start + (ugly ? 48 : 57), &each, sizeof(each));
      }
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t entry[3] = {each * static_cast<uint32_t>(i), each * static_cast<uint32_t>(i), each};
        FuzzAppend(payload, entry);
      }
      FuzzAppendRandom(payload, io.DedupedDataSize, random);
      break;
    }
    case Wire::ReadRawRecords:
    case Wire::ReadUglyRawRecords:
    case Wire::ReadKeys:
    case Wire::ReadMetadata:
      FuzzAppend(payload, io);
      ids(true);
      break;
    case Wire::DeleteRecords:
    case Wire::ValidateRecords:
      FuzzAppend(payload, io);
      ids(false);
      break;
    case Wire::IncrementRefs:
      FuzzAppend(payload, io);
      ids(false);
      if (random() % 2 == 0) FuzzAppendRandom(payload, count * sizeof(QorDataStructs::QorRecordKey), random);
      break;
    case Wire::MatchKeys:
    case Wire::MatchKeysIncrementRefs:
    case Wire::MatchKeysNoDedupe:
      FuzzAppend(payload, io);
      FuzzAppendRandom(payload, count * sizeof(QorDataStructs::QorRecordKey), random);
      break;
    case Wire::Flush:
      FuzzAppend(payload, io);
      payload.push_back(static_cast<uint8_t>(random() % 2));
      break;
    case Wire::ForceCompaction:
      FuzzAppend(payload, io);
      break;
    case Wire::MigrateDedupeCache:
      payload = Zeroed<Wire::MigrateDedupeCacheRequest>();
      break;
    case Wire::CreateSimpleFile:
      payload = Zeroed<Wire::CreateSimpleFileRequest>();
      break;
    case Wire::OpenSimpleFile:
    case Wire::DeleteSimpleFile:
    case Wire::CloseSimpleFile:
    case Wire::FlushSimpleFile:
    case Wire::GetSimpleFileSize: {
      Wire::SimpleFileRequest request{};
      request.SimpleFileId = random() % 16;
      FuzzAppend(payload, request);
      break;
    }
    case Wire::WriteSimpleFile:
    case Wire::ReadSimpleFile: {
      Wire::SimpleFileIoRequest request{};
      request.File.SimpleFileId = random() % 16;
      request.Offset = random() % 65536;
      request.Size = static_cast<uint32_t>(random() % 4096);
      FuzzAppend(payload, request);
      if (operation == Wire::WriteSimpleFile) FuzzAppendRandom(payload, request.Size, random);
      break;
    }
    case Wire::CreateDedupedFile:
      payload = Zeroed<Wire::CreateDedupedFileRequest>();
      break;
    case Wire::CreateDedupedFileChild:
      payload = Zeroed<Wire::CreateDedupedFileChildRequest>();
      break;
    case Wire::OpenDedupedFile:
      payload = Zeroed<Wire::DedupedFileRequest>();
      FuzzAppend(payload, uint32_t{1});
      break;
    case Wire::FlushDedupedFile:
    case Wire::CloseDedupedFile:
      payload = Zeroed<Wire::DedupedFileRequest>();
      break;
    case Wire::SetDedupedFileSize:
      payload = Zeroed<Wire::DedupedFileRequest>();
      FuzzAppend(payload, uint64_t{random() % 65536});
      break;
    case Wire::WriteRawDataInDedupedFile:
    case Wire::MatchKeysIncRefsInDedupedFile:
    case Wire::ReadRawDataInDedupedFile: {
      Wire::DedupedFileIoHeader header{};
      header.Handle.Handle = random() % 8;
      header.ChunksCount = 1;
      header.Io = io;
      if (operation == Wire::WriteRawDataInDedupedFile) header.Io.DedupedDataSize = 4096 * static_cast<uint32_t>(count);
      FuzzAppend(payload, header);
      if (operation == Wire::WriteRawDataInDedupedFile) {
        FuzzAppendRandom(payload, count * sizeof(QorDataStructs::QorRecordMetadata), random);
        FuzzAppendRandom(payload, header.Io.DedupedDataSize, random);
      } else if (operation == Wire::MatchKeysIncRefsInDedupedFile) {
        FuzzAppendRandom(payload, count * sizeof(QorDataStructs::QorRecordKey), random);
      }
      const QorDataStructs::ChunkDescriptor chunk{0, static_cast<uint64_t>(count), 0, 4096ull * count};
      FuzzAppend(payload, chunk);
      break;
    }
    case Wire::GetDedupedFilesInfo:
    case Wire::DeleteDedupedFiles: {
      Wire::DedupedFileNamesRequest header{};
      header.FilesCount = static_cast<uint64_t>(count);
      FuzzAppend(payload, header);
      payload.resize(payload.size() + count * sizeof(QorDataStructs::DedupedFileName), 0);
      break;
    }
    case Wire::ListDedupeFiles:
      payload = Zeroed<Wire::ListDedupeFilesRequest>();
      break;
    case Wire::CreateDirectory:
    case Wire::DeleteDirectory:
    case Wire::GetCustomMetadata:
    case Wire::GetDedupedFileSystemEntryInfo:
      payload = Zeroed<Wire::PathRequest>();
      break;
    case Wire::GetMetadataValue:
    case Wire::SetMetadataValue:
    case Wire::DeleteMetadataValue:
      payload = Zeroed<Wire::MetadataValueRequest>();
      break;
    case Wire::LockFileSystemEntry:
    case Wire::UnlockFileSystemEntry:
      payload = Zeroed<Wire::FileSystemEntryRequest>();
      break;
    case Wire::Rename:
      payload = Zeroed<Wire::RenameRequest>();
      break;
    case Wire::SaveLogFileToDedupedFile: {
      const std::string name = random() % 2 == 0 ? "qor_2026-01-01.0.log" : "../../etc/passwd";
      payload.assign(name.begin(), name.end());
      break;
    }
    case Wire::ListEvents: {
      Wire::ListEventsRequest request{};
      request.MaxEvents = random() % 100;
      FuzzAppend(payload, request);
      break;
    }
    case Wire::StartResizingBuiltInDedupeCache:
      FuzzAppend(payload, uint64_t{(random() % 64 + 1) * kFuzzMiB});
      break;
    case Wire::GetServiceVersion:
    case Wire::GetStatistics:
    case Wire::StartIntegrityCheck:
    case Wire::GetIntegrityCheckProgress:
    case Wire::GetLogFilesDescriptionsList:
    case Wire::GetServiceInfo:
    case Wire::CleanupRemoteResources:
    case Wire::PersistDedupeCache:
    case Wire::GetDedupeCacheProperties:
    case Wire::GetResizeDedupeCacheProgress:
      break;
    default:
      FuzzAppendRandom(payload, random() % 512, random);
      break;
  }
  return payload;
}

// Bits flipped, edge values written over counts and sizes, the payload cut
// or stretched.
void Mutate(std::vector<uint8_t>& payload, Random& random) {
  const int rounds = static_cast<int>(random() % 5);
  for (int round = 0; round < rounds; ++round) {
    switch (random() % 6) {
      case 0:
        if (!payload.empty()) payload[random() % payload.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
      case 1:
      case 2: {
        const size_t width = random() % 2 == 0 ? 4 : 8;
        if (payload.size() < width) break;
        // Counts and sizes sit early: favour the first hundred bytes.
        const size_t span = std::min<size_t>(payload.size() - width + 1, random() % 3 == 0 ? payload.size() : 100);
        const uint64_t value = kEdgeValues[random() % std::size(kEdgeValues)];
        std::memcpy(payload.data() + random() % span, &value, width);
        break;
      }
      case 3:
        payload.resize(random() % (payload.size() + 1));
        break;
      case 4:
        FuzzAppendRandom(payload, random() % 1024, random);
        break;
      case 5:
        for (size_t i = 0, n = random() % 64; i < n && !payload.empty(); ++i) {
          payload[random() % payload.size()] = static_cast<uint8_t>(random());
        }
        break;
    }
  }
}

// The operations a fuzzer picks from: every code of the storage API but
// StopInstance, the lock and inter-instance codes, unassigned ones and some
// far outside.
std::vector<int32_t> FuzzOperations() {
  std::vector<int32_t> operations;
  for (int32_t code = 0; code <= 80; ++code) {
    if (code != Wire::StopInstance) operations.push_back(code);
  }
  operations.insert(operations.end(), {-1, -2147483647 - 1, 1000, 2147483647});
  return operations;
}

struct FuzzTally {
  std::mutex Mutex;
  std::map<int64_t, uint64_t> Results;
  uint64_t Requests = 0;
  uint64_t Dropped = 0;
};

// One fuzzing connection: sends a mutated request, reads whatever comes
// back, and starts over on a new socket when the old one is gone.
void Fuzz(int port, uint64_t seed, Clock::time_point end, const std::vector<QorRecordId>& known, FuzzTally& tally) {
  Random random(seed);
  const auto operations = FuzzOperations();
  std::unique_ptr<RemotingTest::RawSocket> socket;
  const auto session = RemotingTest::SessionOf(static_cast<uint8_t>(seed));
  while (Clock::now() < end) {
    if (!socket) {
      socket = std::make_unique<RemotingTest::RawSocket>(port);
      // Replies never take this long; a socket that does is dropped.
      timeval timeout{4, 0};
      ::setsockopt(socket->Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      ::setsockopt(socket->Fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
      if (!socket->Connected() || socket->Handshake(session, 250) != std::optional<uint64_t>(0)) {
        socket.reset();
        std::this_thread::sleep_for(10ms);
        continue;
      }
    }
    const int32_t operation =
        random() % 10 == 0 ? static_cast<int32_t>(random()) : operations[random() % operations.size()];
    std::vector<uint8_t> payload = SeedPayload(operation, random, known);
    if (random() % 4 != 0) Mutate(payload, random);
    // The size of the built-in dedupe cache is the administrator's to choose,
    // and its table is resident: the fuzz keeps it small.
    if (operation == Wire::StartResizingBuiltInDedupeCache && payload.size() == sizeof(uint64_t)) {
      uint64_t size = 0;
      std::memcpy(&size, payload.data(), sizeof(size));
      size %= 64 * kFuzzMiB;
      std::memcpy(payload.data(), &size, sizeof(size));
    }
    uint64_t declared = payload.size();
    const uint64_t shape = random() % 100;
    if (shape < 3)
      declared += random() % 64 + 1;  // the server waits for bytes that never come
    else if (shape < 6 && declared > 0)
      declared -= random() % declared + 1;  // the rest reads as a header
    else if (shape < 9)
      declared = kEdgeValues[random() % std::size(kEdgeValues)];
    Wire::RequestHeaderCommon header(session, operation, 250, declared);
    if (random() % 100 == 0) header.RequestHeader.Bytes[random() % 13] ^= 0x20;
    bool sent = socket->SendValue(header);
    // Now and then the peer leaves half-way.
    const bool leave = random() % 50 == 0;
    const size_t sending = leave ? payload.size() / 2 : payload.size();
    sent = sent && socket->Send(payload.data(), sending);
    {
      std::lock_guard lock(tally.Mutex);
      ++tally.Requests;
    }
    if (!sent || leave) {
      socket.reset();
      continue;
    }
    const auto reply = socket->ReceiveValue<Wire::ResponseHeaderCommon>();
    if (!reply || !reply->ResponseHeader.IsCorrect()) {
      std::lock_guard lock(tally.Mutex);
      ++tally.Dropped;
      socket.reset();
      continue;
    }
    // The reply's payload, read and thrown away in steps.
    uint64_t left = reply->PayloadSize;
    std::vector<uint8_t> sink(256 * 1024);
    bool whole = left <= (uint64_t{1} << 30);
    while (whole && left > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(left, sink.size()));
      whole = socket->Receive(sink.data(), step);
      left -= step;
    }
    std::lock_guard lock(tally.Mutex);
    ++tally.Results[int64_t{reply->Result}];
    if (!whole) {
      ++tally.Dropped;
      socket.reset();
    }
  }
}

// A fresh client's version request, answered; how long it took.
std::optional<Clock::duration> VersionProbe(int port) {
  const auto started = Clock::now();
  RemotingTest::RawSocket socket(port);
  const auto session = RemotingTest::SessionOf(201);
  if (!socket.Connected() || socket.Handshake(session, 250) != std::optional<uint64_t>(0)) return std::nullopt;
  if (!socket.SendValue(Wire::RequestHeaderCommon(session, Wire::GetServiceVersion, 250, 0))) return std::nullopt;
  const auto reply = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
  if (!reply || int64_t{reply->Result} != 0 || int32_t{reply->Operation} != Wire::GetServiceVersion)
    return std::nullopt;
  std::vector<uint8_t> version(reply->PayloadSize);
  if (!socket.Receive(version.data(), version.size())) return std::nullopt;
  return Clock::now() - started;
}

// "Threads" of the process's status.
uint64_t FuzzThreads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

uint64_t FuzzDescriptors(pid_t pid) {
  std::error_code error;
  uint64_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

// The soft and hard limits of open files of the process ("unlimited" as
// RLIM_INFINITY).
std::pair<uint64_t, uint64_t> FuzzOpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    const auto number = [](const std::string& text) {
      return text == "unlimited" ? uint64_t{RLIM_INFINITY} : std::strtoull(text.c_str(), nullptr, 10);
    };
    return {number(soft), number(hard)};
  }
  return {0, 0};
}

std::string FuzzLoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one;
  std::string five;
  std::string fifteen;
  loadavg >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProtocolFuzzTest, EveryOperationMutatedLeavesTheServerServingWithinItsMemoryAndItsRecordsIntact) {
  const uint64_t seed = EnvironmentNumber("QOR_FUZZ_SEED", 20261215);
  const auto duration = std::chrono::seconds(EnvironmentNumber("QOR_FUZZ_SECONDS", 20));
  std::cout << "fuzz seed " << seed << " for " << duration.count() << " s" << std::endl;
  QorTest::TempDirectory directory;
  const int port = RemotingTest::FreePort();
  std::string configuration =
      QorHost::FormatDefaultJsonConfiguration(directory / "qor-data", static_cast<uint16_t>(port));
  configuration.insert(configuration.rfind('}'),
                       ",\"listenAddress\": \"127.0.0.1\", \"remotingMemoryBudget\": " + std::to_string(kFuzzBudget) +
                           ", \"requestDeadlineBaseMs\": 1000, \"requestDeadlineMsPerMiB\": "
                           "50, \"maxFileSize\": 1073741824\n");
  const auto configurationPath = directory / "qor-server.json";
  std::ofstream(configurationPath) << configuration;
  HostProcess host(QOR_SERVER_EXECUTABLE, {"--config", configurationPath.string()}, directory.Path());
  ASSERT_TRUE(host.WaitForOutput("Storage server started", 120s)) << host.Output() << host.Errors();
  // The server took all the descriptors its hard limit allows.
  const auto [softFiles, hardFiles] = FuzzOpenFileLimits(host.Pid());
  EXPECT_EQ(softFiles, hardFiles) << host.Output();

  // Records written before the fuzz.
  QorApi::IStorageApi* client = nullptr;
  ASSERT_EQ(Connect("127.0.0.1", port, 1, &client), 0u);
  std::vector<uint32_t> variants(kFuzzRecords);
  for (uint32_t i = 0; i < kFuzzRecords; ++i) variants[i] = 7000 + i;
  const ProcessedBatch batch = MakeProcessedRecords(variants, kFuzzRecordSize);
  std::vector<QorRecordId> ids(kFuzzRecords);
  std::vector<uint64_t> errors(kFuzzRecords, 99);
  ASSERT_EQ(WriteRawRecords(client, &kFuzzCaller, static_cast<int32_t>(kFuzzRecords), batch.Data.data(),
                            static_cast<int32_t>(batch.Data.size()), 1, batch.Metadata.data(), nullptr, ids.data(),
                            errors.data(), kFuzzRecordSize),
            0u);
  ASSERT_EQ(errors, std::vector<uint64_t>(kFuzzRecords, 0));
  QorDataStructs::WriteSessionStats statistics;
  ASSERT_EQ(Flush(client, &kFuzzCaller, 1, &statistics), 0u);

  const uint64_t baseline = ResidentBytes(host.Pid());
  const auto started = Clock::now();
  const auto end = started + duration;
  FuzzTally tally;
  std::vector<std::thread> workers;
  for (int w = 0; w < kFuzzWorkers; ++w) {
    workers.emplace_back([&, w] { Fuzz(port, seed * 31 + static_cast<uint64_t>(w), end, ids, tally); });
  }
  uint64_t peak = baseline;
  Clock::duration slowest{};
  Clock::duration slowestSincePrint{};
  int probes = 0;
  int unanswered = 0;
  int nextReport = 1;
  std::cout << "resident at 0 s: " << baseline / kFuzzMiB << " MiB" << std::endl;
  while (Clock::now() < end) {
    ASSERT_TRUE(Alive(host.Pid())) << host.Errors();
    const auto answered = VersionProbe(port);
    ++probes;
    if (answered) {
      slowest = std::max(slowest, *answered);
      slowestSincePrint = std::max(slowestSincePrint, *answered);
    } else {
      ++unanswered;
    }
    const uint64_t resident = ResidentBytes(host.Pid());
    peak = std::max(peak, resident);
    const auto elapsed = Clock::now() - started;
    if (elapsed >= duration * nextReport / 10) {
      std::cout << "resident at " << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
                << " s: " << resident / kFuzzMiB << " MiB (anonymous "
                << QorEndToEnd::StatusBytes(host.Pid(), "RssAnon") / kFuzzMiB << " MiB, files "
                << QorEndToEnd::StatusBytes(host.Pid(), "RssFile") / kFuzzMiB << " MiB), threads "
                << FuzzThreads(host.Pid()) << ", descriptors " << FuzzDescriptors(host.Pid())
                << ", slowest version probe "
                << std::chrono::duration_cast<std::chrono::milliseconds>(slowestSincePrint).count() << " ms, load "
                << FuzzLoadAverage() << std::endl;
      slowestSincePrint = {};
      ++nextReport;
    }
    std::this_thread::sleep_for(500ms);
  }
  for (auto& worker : workers) worker.join();
  {
    std::lock_guard lock(tally.Mutex);
    std::cout << tally.Requests << " requests, " << tally.Dropped << " connections dropped; results:";
    for (const auto& [result, count] : tally.Results) std::cout << " " << result << "x" << count;
    std::cout << std::endl;
  }
  std::cout << probes << " version probes, the slowest answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms; peak resident "
            << peak / kFuzzMiB << " MiB" << std::endl;

  ASSERT_TRUE(Alive(host.Pid())) << host.Errors();
  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(slowest, 3s) << "a version request waited";
  EXPECT_LT(peak, baseline + kFuzzBudget + 512 * kFuzzMiB);
  ASSERT_TRUE(VersionProbe(port).has_value());

  // The records written before read back byte for byte.
  for (uint32_t first = 0; first < kFuzzRecords; first += 50) {
    const uint32_t room = kFuzzRecordSize + 1024;
    std::vector<uint8_t> stored(50 * room);
    std::vector<QorDataStructs::QorRecordMetadata> metadata(50);
    std::vector<uint64_t> readErrors(50, 99);
    int32_t bytes = 0;
    ASSERT_EQ(ReadRawRecords(client, &kFuzzCaller, static_cast<int32_t>(room), 50, ids.data() + first, stored.data(),
                             metadata.data(), &bytes, readErrors.data()),
              0u);
    ASSERT_EQ(readErrors, std::vector<uint64_t>(50, 0));
    size_t offset = 0;
    for (uint32_t r = 0; r < 50; ++r) {
      const auto expected = batch.StoredRecord(first + r);
      const uint32_t size = metadata[r].DataSize;  // packed: copied out
      ASSERT_EQ(size, expected.size());
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), stored.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "record " << first + r;
      offset += expected.size();
    }
  }
  EXPECT_EQ(Disconnect(client), 0u);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Errors();
}

}  // namespace ProtocolFuzzTestNames
