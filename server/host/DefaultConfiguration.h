#pragma once
// The configuration qor_server uses when it is started without --config (in
// its JSON form, listening for remote clients): the local-file storage
// plug-in and a built-in dedupe cache of 128 MiB, with every file of the
// server (datastores, caches, databases, statistics, logs) below one data
// directory:
//   datastores/data, datastores/metadata   the datastore files
//   logs                                    the log files
//   dedupe-cache, metadata-cache            the persisted caches
//   events.db, registry.db, instance.db,    the event log, the file-system
//   compaction-queue.db                     objects registry, the instance
//                                           registry, the compaction queue
//   statistics.bin                          the statistics
//   simple-files, deduped-files, ref-count-logs

#include "server/config/XmlServiceConfiguration.h"
#include "server/foundation/files/IFileFactory.h"

#include <filesystem>

#include <cstdint>
#include <string>

namespace QorHost {

inline constexpr uint64_t DefaultDedupeCacheSize = 128ull * 1024 * 1024;
// The port the JSON default configuration listens on.
inline constexpr uint16_t DefaultListenerPort = 6666;

QorMisc::XmlServiceConfiguration MakeDefaultConfiguration(const std::filesystem::path& dataDirectory);

// The same configuration as JSON text (the members the JSON form reads; the
// others keep defaults equal to the XML form's), with "port" `port`: the
// remoting listener's port, 0 for a server without one.
std::string FormatDefaultJsonConfiguration(const std::filesystem::path& dataDirectory, uint16_t port);

// Writes the default configuration for `dataDirectory` to `path` unless a file
// is there already; returns whether it wrote one. A path ending in ".json"
// gets the JSON form with port DefaultListenerPort, any other the XML form.
// The JSON form is durable when it returns: its content is synced before it is
// renamed into place, and its directory after. Failures throw; a file where
// the folder of `path` should be is refused, naming that folder.
bool WriteDefaultConfigurationIfMissing(const std::filesystem::path& path, const std::filesystem::path& dataDirectory);
// The same through `files` (the directory and the JSON form; the XML form's
// file is written directly).
bool WriteDefaultConfigurationIfMissing(const std::filesystem::path& path, const std::filesystem::path& dataDirectory,
                                        QorMisc::Filesystem::IFileFactory& files);

}  // namespace QorHost
