#pragma once
// Helpers of the local-file plug-in's tests: records with recognisable data,
// the shared per-session statistics fake, the datastore factory's services,
// little-endian
// field readers, and arming a crash point in a forked child.

#include "qor/QorRecordMetadata.h"
#include "platform/crash/CrashPoints.h"
#include "plugins/common/SingleNodeInstanceInfoProvider.h"
#include "plugins/common/interfaces/ISpaceInfoRetriever.h"
#include "plugins/filesystem/FileDatastoreServices.h"
#include "server/foundation/errors/FormatString.h"
#include "tests/fakes/SessionStatsOnly.h"

#include <boost/uuid/uuid.hpp>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace QorFilesystemTest {

// What a test gives the local-file datastore factory; the factory runs
// without a configuration. Outlives the factories made from it.
struct FactoryServices {
  std::shared_ptr<QorMisc::IInstanceInfoProvider> InstanceInfoProvider;
  std::shared_ptr<QorMisc::ISpaceInfoRetriever> SpaceInfoRetriever;
  QorMisc::IStatService* StatService = nullptr;

  QorFilesystem::FileDatastoreServices Get() const {
    return {.InstanceRegistry = InstanceInfoProvider.get(),
            .SpaceInfo = SpaceInfoRetriever.get(),
            .Statistics = StatService};
  }
  // A registry over the database at `path`; the previous one closes first
  // (two registries on one file would share it).
  void OpenRegistry(const std::string& path) {
    InstanceInfoProvider.reset();
    InstanceInfoProvider = std::make_shared<QorMisc::SingleNodeInstanceInfoProvider>(uint8_t{1}, path);
  }
};

// Records of the given sizes; record i's data bytes are (i * 31 + j) & 0xFF
// and its key is filled with i + 1.
struct RecordBatch {
  std::vector<QorDataStructs::QorRecordMetadata> records;
  std::vector<uint8_t> data;

  explicit RecordBatch(const std::vector<uint32_t>& sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      QorDataStructs::QorRecordMetadata record;
      record.Key.Bytes.fill(static_cast<uint8_t>(i + 1));
      record.ProcessingWord = 0x01020304u + static_cast<uint32_t>(i);
      record.ProcessingByte = static_cast<uint8_t>(0x40 + i);
      record.ProcessingInfo = 0xAB000000u | sizes[i];
      record.DataSize = sizes[i];
      records.push_back(record);
      for (uint32_t j = 0; j < sizes[i]; ++j) data.push_back(static_cast<uint8_t>((i * 31 + j) & 0xFF));
    }
  }

  // Record i's data as written.
  std::vector<uint8_t> Data(size_t i) const {
    size_t offset = 0;
    for (size_t k = 0; k < i; ++k) offset += records[k].DataSize;
    return std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                data.begin() + static_cast<std::ptrdiff_t>(offset + records[i].DataSize));
  }
};

// The first line of an exception's text (a QorException adds its type and
// code on further lines).
inline std::string FirstLine(const std::exception& e) {
  const std::string text = e.what();
  return text.substr(0, text.find('\n'));
}

template <typename T>
T ReadField(const std::string& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

using SessionStatsOnly = QorTest::SessionStatsOnly;

inline boost::uuids::uuid SessionId(uint8_t seed) {
  boost::uuids::uuid id{};
  for (auto& byte : id) byte = seed;
  return id;
}

// Inside a forked child: ends the process at the `nth` trigger of crash
// point `point` from now on (the child inherits the parent's hit counts).
inline void ArmCrashPoint(uint32_t point, uint64_t nth = 1) {
  const std::string armed =
      QorMisc::FormatString("%d:%d", point, GetCrashPointHitCount(point) + nth);
  setenv("QOR_CRASH_POINT", armed.c_str(), 1);
  ReloadCrashPointsFromEnvironment();
}

}  // namespace QorFilesystemTest
