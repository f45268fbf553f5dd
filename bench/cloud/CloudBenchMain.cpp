// qor_cloud_bench: the cloud datastores against the raw storage client they
// are built on, in one run against one storage account.
//
//   qor_cloud_bench [--mib N] [--repeat K] [--dir PATH] [--connection TEXT]
//
// (a) raw: Put Block of 2 MiB blocks, N MiB in all, committed as one blob,
//     then ranged GETs of 64 KiB over it;
// (b) datastores: WriteRecords of 64 KiB records in batches of 256 into
//     active datastores (max block 2 MiB, max size 64 MiB) with their
//     commits, then ReadData of every record through protected datastores
//     opened with their metadata (one GET each, into the caller's buffer).
// N is 256 by default. Each of K rounds (3 by default) runs (a) and (b) on the
// same bytes in a container of its own, deleted after it. The writes take
// turns one datastore's worth (64 MiB) at a time, the reads one path after
// the other, (a) first in odd rounds and (b) first in even ones, so that
// neighbours' load and the emulator's state weigh on both alike (a load that
// changes within a round would otherwise fall on one path only). Rates are
// MB/s (10^6 bytes), the median over the rounds with the lowest and highest;
// the ratios (b)/(a) are the median of the rounds' ratios with their spread,
// printed with the targets, never asserted. The account comes from --connection or
// QOR_TEST_AZURE_CONNECTION_STRING (scripts/test-servers.sh starts the
// emulator and sets it); --dir holds the active datastores' mirror files.
//
// Exit status: 0 when every call succeeded, whatever the speed; 1 when a run
// failed; 2 for a bad command line or no account.

#include "bench/common/BenchCommandLine.h"
#include "plugins/azure/ActiveDatastore.h"
#include "plugins/azure/BlockId.h"
#include "plugins/azure/CloudBlobReference.h"
#include "plugins/azure/ProtectedDatastore.h"
#include "plugins/azure/storage/BlobClient.h"
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/common/DatastoreName.h"
#include "server/foundation/files/FileFactory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t BlockSize = 2 << 20;
constexpr uint32_t RecordSize = 64 << 10;
constexpr size_t BatchRecords = 256;
constexpr uint64_t DatastoreMaxSize = 64 << 20;

struct Options {
  uint64_t mib = 256;
  uint64_t repeat = 3;
  std::string dir = "cloud-bench";
  std::string connection;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  namespace po = boost::program_options;
  po::options_description description;
  for (const char* name : {"mib", "repeat", "dir", "connection"}) description.add_options()(name, po::value<std::string>());
  try {
    const po::variables_map values =
        QorBench::ParseBenchCommandLine(description, std::vector<std::string>(argv + 1, argv + argc));
    // The whole bytes of the run are held at once; 2 MiB blocks need two at least.
    if (values.count("mib") != 0) {
      options.mib = QorBench::BenchWholeNumber("--mib", values["mib"].as<std::string>(), 2, 1u << 20);
    }
    if (values.count("repeat") != 0) {
      options.repeat = QorBench::BenchWholeNumber("--repeat", values["repeat"].as<std::string>(), 1, 100);
    }
    if (values.count("dir") != 0) options.dir = values["dir"].as<std::string>();
    if (values.count("connection") != 0) options.connection = values["connection"].as<std::string>();
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "qor_cloud_bench: %s\n", e.what());
    return false;
  }
  if (options.connection.empty()) {
    const char* fromEnvironment = std::getenv("QOR_TEST_AZURE_CONNECTION_STRING");
    if (fromEnvironment != nullptr) options.connection = fromEnvironment;
  }
  return !options.connection.empty();
}

double Rate(uint64_t bytes, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

struct Rates {
  double write = 0;
  double read = 0;
};

// A figure over the rounds: median, lowest, highest.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  const double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {median, values.front(), values.back()};
}

double Ratio(double part, double whole) { return whole > 0 ? 100 * part / whole : 0; }

// (a)'s writes: Put Blocks of one blob, a piece at a time, committed as one
// list at the end.
class RawWriter {
 public:
  RawWriter(const QorAzureStorage::BlobClient& client, std::string container)
      : client_(client), container_(std::move(container)) {}

  void Write(const std::vector<uint8_t>& data, uint64_t begin, uint64_t end) {
    const auto start = Clock::now();
    for (uint64_t offset = begin; offset < end; offset += BlockSize) {
      const std::string id = QorAzure::BlockIdFromNumber(list_.size() + 1);
      const uint64_t length = std::min<uint64_t>(BlockSize, end - offset);
      client_.PutBlock(container_, Blob, id, std::span<const uint8_t>(data.data() + offset, length));
      list_.push_back({id, QorAzureStorage::BlockMode::Latest});
    }
    elapsed_ += Clock::now() - start;
  }
  void Finish() {
    const auto start = Clock::now();
    client_.PutBlockList(container_, Blob, list_);
    elapsed_ += Clock::now() - start;
  }
  Clock::duration Elapsed() const { return elapsed_; }

  static constexpr const char* Blob = "raw";

 private:
  const QorAzureStorage::BlobClient& client_;
  const std::string container_;
  std::vector<QorAzureStorage::BlockListItem> list_;
  Clock::duration elapsed_{};
};

double RawReads(const QorAzureStorage::BlobClient& client, const std::string& container,
                const std::vector<uint8_t>& data) {
  std::vector<uint8_t> record(RecordSize);
  const auto readStart = Clock::now();
  for (uint64_t offset = 0; offset + RecordSize <= data.size(); offset += RecordSize) {
    client.DownloadRange(container, RawWriter::Blob, offset, record);
  }
  return Rate(data.size() / RecordSize * RecordSize, Clock::now() - readStart);
}

using ActiveStore = QorAzure::ActiveDatastore<QorDataStructs::QorRecordMetadata>;
using ProtectedStore = QorAzure::ProtectedDatastore<QorDataStructs::QorRecordRawMetadata>;
// Each committed datastore with its metadata, for the reads.
using CommittedStores = std::vector<std::pair<QorAzure::BlobDatastoreParameters, QorDataStructs::DatastoreMetadata>>;

QorAzure::BlobDatastoreParameters StoreParameters(uint64_t number, const std::string& dir) {
  QorAzure::BlobDatastoreParameters p;
  p.StorageAccountId = 1;
  p.InstanceId = 1;
  p.DatastoreNumber = number;
  p.RecordType = 1;
  p.MaxDatastoreSize = DatastoreMaxSize;
  p.MaxBlockSize = BlockSize;
  p.ParallelWriteThreads = 1;
  p.ActiveDatastoresPath = dir;
  return p;
}

QorAzure::BlobReferenceFactory StoreBlobs(const std::shared_ptr<const QorAzureStorage::BlobClient>& client,
                                          const std::string& container, const QorAzure::BlobDatastoreParameters& p) {
  return [client, container, name = QorCore::FormatDatastoreName(p.DatastoreId())] {
    return std::make_unique<QorAzure::CloudBlobReference>(client, container, name);
  };
}

// (b)'s writes: WriteRecords in batches into active datastores, each
// committed when it reports full and the last one at the end.
class DatastoreWriter {
 public:
  DatastoreWriter(std::shared_ptr<const QorAzureStorage::BlobClient> client, std::string container,
                  const std::vector<uint8_t>& data, std::string dir)
      : client_(std::move(client)), container_(std::move(container)), data_(data), dir_(std::move(dir)),
        metadata_(data.size() / RecordSize), ids_(metadata_.size()) {
    for (size_t i = 0; i < metadata_.size(); ++i) {
      std::memcpy(reinterpret_cast<uint8_t*>(&metadata_[i].Key), &i, sizeof(i));
      reinterpret_cast<uint8_t*>(&metadata_[i].Key)[47] = 1;
      metadata_[i].DataSize = RecordSize;
    }
  }

  // The records that start in [begin, end) of the data.
  void Write(uint64_t begin, uint64_t end) {
    const auto start = Clock::now();
    const size_t last = std::min<size_t>(metadata_.size(), (end + RecordSize - 1) / RecordSize);
    size_t written = begin / RecordSize;
    while (written < last) {
      // Opened when there is something to write: a full one is committed
      // at once, and no empty datastore is committed at the end.
      if (!active_) Open();
      const size_t count = std::min(BatchRecords, last - written);
      uint64_t position = 0;
      uint64_t bytes = 0;
      bool full = false;
      active_->WriteRecords(data_.data() + written * RecordSize, metadata_.data() + written, count,
                            ids_.data() + written, position, bytes, full);
      written += position;
      bytes_ += position * RecordSize;
      if (full) Commit();
    }
    elapsed_ += Clock::now() - start;
  }
  void Finish() {
    const auto start = Clock::now();
    if (active_) Commit();
    elapsed_ += Clock::now() - start;
  }
  Clock::duration Elapsed() const { return elapsed_; }
  uint64_t Bytes() const { return bytes_; }
  const CommittedStores& Committed() const { return committed_; }

 private:
  void Open() {
    ++number_;
    const auto p = StoreParameters(number_, dir_);
    active_ = std::make_unique<ActiveStore>(p, StoreBlobs(client_, container_, p), boost::uuids::uuid{}, nullptr, files_);
  }
  void Commit() {
    std::vector<uint8_t> packed;
    QorDataStructs::DatastoreMetadata committedMetadata;
    active_->Commit(packed, committedMetadata);
    committed_.push_back({StoreParameters(number_, dir_), std::move(committedMetadata)});
    active_.reset();
  }

  const std::shared_ptr<const QorAzureStorage::BlobClient> client_;
  const std::string container_;
  const std::vector<uint8_t>& data_;
  const std::string dir_;
  std::vector<QorDataStructs::QorRecordMetadata> metadata_;
  std::vector<QorDataStructs::QorRecordId> ids_;
  std::shared_ptr<QorMisc::Filesystem::FileFactory> files_ = std::make_shared<QorMisc::Filesystem::FileFactory>();
  std::unique_ptr<ActiveStore> active_;
  uint64_t number_ = 0;
  uint64_t bytes_ = 0;
  CommittedStores committed_;
  Clock::duration elapsed_{};
};

double DatastoreReads(const std::shared_ptr<const QorAzureStorage::BlobClient>& client, const std::string& container,
                      const CommittedStores& committed) {
  std::vector<uint8_t> record(RecordSize);
  uint64_t read = 0;
  const auto readStart = Clock::now();
  for (const auto& [p, committedMetadata] : committed) {
    ProtectedStore reader(committedMetadata, p, StoreBlobs(client, container, p), boost::uuids::uuid{}, nullptr);
    for (const auto& [index, holder] : committedMetadata.RecordsStored) {
      const auto entry = holder.Get<QorDataStructs::QorRecordRawMetadata>();
      reader.ReadData(entry.DataOffset, entry.DataSize, record.data());
      read += entry.DataSize;
    }
  }
  return Rate(read, Clock::now() - readStart);
}

// One round: the writes of (a) and (b) take turns a datastore's worth at a
// time, so that a change in the neighbours' load weighs on both; then the
// reads, one path after the other.
void Round(const std::shared_ptr<const QorAzureStorage::BlobClient>& client, const std::string& container,
           const std::vector<uint8_t>& data, const std::string& dir, bool rawFirst, Rates& raw, Rates& datastores) {
  RawWriter rawWriter(*client, container);
  DatastoreWriter datastoreWriter(client, container, data, dir);
  for (uint64_t begin = 0; begin < data.size(); begin += DatastoreMaxSize) {
    const uint64_t end = std::min<uint64_t>(data.size(), begin + DatastoreMaxSize);
    if (rawFirst) rawWriter.Write(data, begin, end);
    datastoreWriter.Write(begin, end);
    if (!rawFirst) rawWriter.Write(data, begin, end);
  }
  rawWriter.Finish();
  datastoreWriter.Finish();
  raw.write = Rate(data.size(), rawWriter.Elapsed());
  datastores.write = Rate(datastoreWriter.Bytes(), datastoreWriter.Elapsed());
  if (rawFirst) raw.read = RawReads(*client, container, data);
  datastores.read = DatastoreReads(client, container, datastoreWriter.Committed());
  if (!rawFirst) raw.read = RawReads(*client, container, data);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: qor_cloud_bench [--mib N>=2] [--repeat K] [--dir PATH] [--connection TEXT]\n"
                 "       (or QOR_TEST_AZURE_CONNECTION_STRING for the account)\n");
    return 2;
  }
  try {
    auto account = std::make_shared<const QorAzureStorage::StorageAccount>(
        QorAzureStorage::StorageAccount::Parse(options.connection));
    auto client = std::make_shared<const QorAzureStorage::BlobClient>(
        account, std::make_shared<QorAzureStorage::CurlHttpTransport>());
    std::random_device seed;
    const std::string prefix = "bench" + std::to_string(seed()) + std::to_string(seed());
    std::filesystem::create_directories(options.dir);

    std::vector<uint8_t> data(options.mib << 20);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t value = random();
      std::memcpy(data.data() + i, &value, 8);
    }
    std::vector<double> rawWrites, rawReads, datastoreWrites, datastoreReads, writeRatios, readRatios;
    for (uint64_t round = 1; round <= options.repeat; ++round) {
      const std::string container = prefix + "r" + std::to_string(round);
      client->CreateContainer(container);
      Rates raw;
      Rates datastores;
      try {
        Round(client, container, data, options.dir, round % 2 == 1, raw, datastores);
      } catch (...) {
        client->DeleteContainer(container);
        throw;
      }
      client->DeleteContainer(container);
      rawWrites.push_back(raw.write);
      rawReads.push_back(raw.read);
      datastoreWrites.push_back(datastores.write);
      datastoreReads.push_back(datastores.read);
      writeRatios.push_back(Ratio(datastores.write, raw.write));
      readRatios.push_back(Ratio(datastores.read, raw.read));
    }

    auto rate = [](const std::vector<double>& values) {
      const Spread spread = SpreadOf(values);
      std::printf("%7.1f (%.1f-%.1f)", spread.median, spread.low, spread.high);
    };
    auto ratio = [](const char* name, const std::vector<double>& values, int target) {
      const Spread spread = SpreadOf(values);
      std::printf("  (b)/(a) %-7s %5.1f%% (%.1f-%.1f%%, target %d%%)\n", name, spread.median, spread.low, spread.high,
                  target);
    };
    std::printf("cloud datastores, %llu MiB of 64 KiB records, %llu rounds; MB/s median (lowest-highest)\n",
                static_cast<unsigned long long>(options.mib), static_cast<unsigned long long>(options.repeat));
    std::printf("  (a) raw client:  Put Block 2 MiB ");
    rate(rawWrites);
    std::printf("   ranged GET 64 KiB ");
    rate(rawReads);
    std::printf("\n  (b) datastores:  WriteRecords    ");
    rate(datastoreWrites);
    std::printf("   ReadData          ");
    rate(datastoreReads);
    std::printf("\n");
    ratio("writes", writeRatios, 80);
    ratio("reads", readRatios, 90);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qor_cloud_bench failed: %s\n", e.what());
    return 1;
  }
}
