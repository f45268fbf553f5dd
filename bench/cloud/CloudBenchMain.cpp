// qor_cloud_bench: the cloud datastores against the raw storage client they
// are built on, in one run against one storage account.
//
//   qor_cloud_bench [--mib N] [--dir PATH] [--connection TEXT]
//
// (a) raw: Put Block of 2 MiB blocks, N MiB in all, committed as one blob,
//     then ranged GETs of 64 KiB over it;
// (b) datastores: WriteRecords of 64 KiB records in batches of 256 into
//     active datastores (max block 2 MiB, max size 64 MiB) with their
//     commits, then ReadData of every record through protected datastores
//     opened with their metadata (one GET each, into the caller's buffer).
// N is 256 by default. Rates are MB/s (10^6 bytes); the ratios (b)/(a) are
// printed with the targets, never asserted. The account comes from
// --connection or QOR_TEST_AZURE_CONNECTION_STRING (scripts/test-servers.sh
// starts the emulator and sets it); --dir holds the active datastores'
// mirror files. Each run uses a container of its own and deletes it.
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
  std::string dir = "cloud-bench";
  std::string connection;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  namespace po = boost::program_options;
  po::options_description description;
  for (const char* name : {"mib", "dir", "connection"}) description.add_options()(name, po::value<std::string>());
  try {
    const po::variables_map values =
        QorBench::ParseBenchCommandLine(description, std::vector<std::string>(argv + 1, argv + argc));
    // The whole bytes of the run are held at once; 2 MiB blocks need two at least.
    if (values.count("mib") != 0) {
      options.mib = QorBench::BenchWholeNumber("--mib", values["mib"].as<std::string>(), 2, 1u << 20);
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

Rates RawClient(const QorAzureStorage::BlobClient& client, const std::string& container,
                const std::vector<uint8_t>& data) {
  Rates rates;
  const std::string blob = "raw";
  std::vector<QorAzureStorage::BlockListItem> list;
  const auto writeStart = Clock::now();
  for (uint64_t offset = 0, number = 1; offset < data.size(); offset += BlockSize, ++number) {
    const std::string id = QorAzure::BlockIdFromNumber(number);
    const uint64_t length = std::min<uint64_t>(BlockSize, data.size() - offset);
    client.PutBlock(container, blob, id, std::span<const uint8_t>(data.data() + offset, length));
    list.push_back({id, QorAzureStorage::BlockMode::Latest});
  }
  client.PutBlockList(container, blob, list);
  rates.write = Rate(data.size(), Clock::now() - writeStart);

  std::vector<uint8_t> record(RecordSize);
  const auto readStart = Clock::now();
  for (uint64_t offset = 0; offset + RecordSize <= data.size(); offset += RecordSize) {
    client.DownloadRange(container, blob, offset, record);
  }
  rates.read = Rate(data.size() / RecordSize * RecordSize, Clock::now() - readStart);
  return rates;
}

Rates Datastores(const std::shared_ptr<const QorAzureStorage::BlobClient>& client, const std::string& container,
                 const std::vector<uint8_t>& data, const std::string& dir) {
  using Active = QorAzure::ActiveDatastore<QorDataStructs::QorRecordMetadata>;
  using Protected = QorAzure::ProtectedDatastore<QorDataStructs::QorRecordRawMetadata>;
  Rates rates;
  const size_t records = data.size() / RecordSize;
  std::vector<QorDataStructs::QorRecordMetadata> metadata(records);
  for (size_t i = 0; i < records; ++i) {
    std::memcpy(reinterpret_cast<uint8_t*>(&metadata[i].Key), &i, sizeof(i));
    reinterpret_cast<uint8_t*>(&metadata[i].Key)[47] = 1;
    metadata[i].DataSize = RecordSize;
  }
  std::vector<QorDataStructs::QorRecordId> ids(records);
  auto parameters = [&](uint64_t number) {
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
  };
  auto blobs = [&](const QorAzure::BlobDatastoreParameters& p) -> QorAzure::BlobReferenceFactory {
    return [client, container, name = QorCore::FormatDatastoreName(p.DatastoreId())] {
      return std::make_unique<QorAzure::CloudBlobReference>(client, container, name);
    };
  };
  auto files = std::make_shared<QorMisc::Filesystem::FileFactory>();
  // Each committed datastore with its metadata, for the reads.
  std::vector<std::pair<QorAzure::BlobDatastoreParameters, QorDataStructs::DatastoreMetadata>> committed;

  const auto writeStart = Clock::now();
  uint64_t number = 1;
  auto active = std::make_unique<Active>(parameters(number), blobs(parameters(number)), boost::uuids::uuid{}, nullptr,
                                         files);
  size_t written = 0;
  auto commit = [&] {
    std::vector<uint8_t> packed;
    QorDataStructs::DatastoreMetadata committedMetadata;
    active->Commit(packed, committedMetadata);
    committed.push_back({parameters(number), std::move(committedMetadata)});
  };
  while (written < records) {
    const size_t count = std::min(BatchRecords, records - written);
    uint64_t position = 0;
    uint64_t bytes = 0;
    bool full = false;
    active->WriteRecords(data.data() + written * RecordSize, metadata.data() + written, count, ids.data() + written,
                         position, bytes, full);
    written += position;
    if (full) {
      commit();
      ++number;
      active = std::make_unique<Active>(parameters(number), blobs(parameters(number)), boost::uuids::uuid{}, nullptr,
                                        files);
    }
  }
  commit();
  rates.write = Rate(written * RecordSize, Clock::now() - writeStart);

  std::vector<uint8_t> record(RecordSize);
  uint64_t read = 0;
  const auto readStart = Clock::now();
  for (const auto& [p, committedMetadata] : committed) {
    Protected reader(committedMetadata, p, blobs(p), boost::uuids::uuid{}, nullptr);
    for (const auto& [index, holder] : committedMetadata.RecordsStored) {
      const auto entry = holder.Get<QorDataStructs::QorRecordRawMetadata>();
      reader.ReadData(entry.DataOffset, entry.DataSize, record.data());
      read += entry.DataSize;
    }
  }
  rates.read = Rate(read, Clock::now() - readStart);
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: qor_cloud_bench [--mib N>=2] [--dir PATH] [--connection TEXT]\n"
                 "       (or QOR_TEST_AZURE_CONNECTION_STRING for the account)\n");
    return 2;
  }
  try {
    auto account = std::make_shared<const QorAzureStorage::StorageAccount>(
        QorAzureStorage::StorageAccount::Parse(options.connection));
    auto client = std::make_shared<const QorAzureStorage::BlobClient>(
        account, std::make_shared<QorAzureStorage::CurlHttpTransport>());
    std::random_device seed;
    const std::string container = "bench" + std::to_string(seed()) + std::to_string(seed());
    client->CreateContainer(container);
    std::filesystem::create_directories(options.dir);

    std::vector<uint8_t> data(options.mib << 20);
    std::mt19937_64 random(42);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t value = random();
      std::memcpy(data.data() + i, &value, 8);
    }
    Rates raw;
    Rates datastores;
    try {
      raw = RawClient(*client, container, data);
      datastores = Datastores(client, container, data, options.dir);
    } catch (...) {
      client->DeleteContainer(container);
      throw;
    }
    client->DeleteContainer(container);

    std::printf("cloud datastores, %llu MiB of 64 KiB records\n", static_cast<unsigned long long>(options.mib));
    std::printf("  (a) raw client:  Put Block 2 MiB %9.1f MB/s   ranged GET 64 KiB %9.1f MB/s\n", raw.write, raw.read);
    std::printf("  (b) datastores:  WriteRecords    %9.1f MB/s   ReadData          %9.1f MB/s\n", datastores.write,
                datastores.read);
    std::printf("  (b)/(a):         writes %5.1f%% (target 80%%)    reads %5.1f%% (target 90%%)\n",
                raw.write > 0 ? 100 * datastores.write / raw.write : 0,
                raw.read > 0 ? 100 * datastores.read / raw.read : 0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qor_cloud_bench failed: %s\n", e.what());
    return 1;
  }
}
