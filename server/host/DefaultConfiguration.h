#pragma once
// The configuration qor_server uses when it is started without --config: the
// local-file storage plug-in and a built-in dedupe cache of 128 MiB, with
// every file of the server (datastores, caches, databases, statistics, logs)
// below one data directory:
//   datastores/data, datastores/metadata   the datastore files
//   logs                                    the log files
//   dedupe-cache, metadata-cache            the persisted caches
//   events.db, registry.db, instance.db,    the event log, the file-system
//   compaction-queue.db                     objects registry, the instance
//                                           registry, the compaction queue
//   statistics.bin                          the statistics
//   simple-files, deduped-files, ref-count-logs

#include "server/config/XmlServiceConfiguration.h"

#include <filesystem>

namespace QorHost {

inline constexpr uint64_t DefaultDedupeCacheSize = 128ull * 1024 * 1024;

QorMisc::XmlServiceConfiguration MakeDefaultConfiguration(const std::filesystem::path& dataDirectory);

// Writes the default configuration for `dataDirectory` to `path` unless a file
// is there already; returns whether it wrote one. Failures throw.
bool WriteDefaultConfigurationIfMissing(const std::filesystem::path& path, const std::filesystem::path& dataDirectory);

}  // namespace QorHost
