/*
 * Builds the default configuration as an object, renders it as JSON, and puts it on disk when the
 * path is still free. Both file forms start from the same object: the XML form is saved from it
 * directly, the JSON form is written member by member from its getters. The writing function
 * prepares the folder first, then picks the form by the file's extension; only the JSON form goes
 * through a temporary name and the given file factory.
 */
#include "server/host/DefaultConfiguration.h"

#include "server/config/XmlConfigurationFile.h"
#include "server/foundation/files/FileFactory.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace QorHost {

// Only computes paths and sets values; no folder is created here. A relative data directory is
// resolved against the current folder at the time of the call, so the stored paths stay valid when
// a later start runs from elsewhere: "data" in /srv gives /srv/data/events.db.
QorMisc::XmlServiceConfiguration MakeDefaultConfiguration(const std::filesystem::path& dataDirectory) {
  const std::filesystem::path root = std::filesystem::absolute(dataDirectory);
  const auto at = [&root](const char* name) { return (root / name).string(); };
  QorMisc::XmlServiceConfiguration configuration;

  QorMisc::StorageLocationParameters location;
  location.Id = 0;
  location.DataPath = root / "datastores" / "data";
  location.MetadataPath = root / "datastores" / "metadata";
  configuration.SetStorageLocations({location});
  configuration.SetDatastoresStorageType(1);
  // Set on the object only: the JSON text has no member for it, nor for the lock service's log
  // path below.
  configuration.SetRunningInSingleInstanceMode(true);
  configuration.SetActiveDatastoresStoragePath(at("datastores"));

  configuration.SetLocalLogFilePath(at("logs"));
  configuration.SetLockServiceLogFilePath(at("logs"));
  configuration.SetDatastoreMetadataCacheStoragePath(at("metadata-cache"));
  configuration.SetStatisticsStoragePath(at("statistics.bin"));
  configuration.SetEventsDbPath(at("events.db"));
  configuration.SetInstanceInfoDbPath(at("instance.db"));
  configuration.SetCompactionQueueDbLocation(at("compaction-queue.db"));
  configuration.SetFileSystemObjectsRegistryType(1);
  configuration.SetRegistryDbLocation(at("registry.db"));
  configuration.SetSimpleFilesLocation(at("simple-files"));
  configuration.SetSimpleFilesTempLocalLocation(at("simple-files-temp"));
  configuration.SetDedupedFilesLocation(at("deduped-files"));
  // The one path here that ends in a slash; the JSON form takes it from the getter like the
  // others, so code that compares or joins it has to expect the slash.
  configuration.SetReferenceCountLogsStoragePath(at("ref-count-logs") + "/");
  configuration.SetRefCountLogsLocationType(1);

  configuration.SetUseBuiltInDedupeCache(true);
  configuration.SetBuiltInDedupeCacheSize(DefaultDedupeCacheSize);
  configuration.SetPersistBuiltInDedupeCachePath(at("dedupe-cache"));
  configuration.SetPersistBuiltInDedupeCacheIntervalMinutes(10);
  return configuration;
}

// Members are listed by hand, so a setting added to MakeDefaultConfiguration reaches the JSON file
// only when it is also written here. The port is the exception: it comes from the argument and not
// from the object.
std::string FormatDefaultJsonConfiguration(const std::filesystem::path& dataDirectory, uint16_t port) {
  // Written from the XML form's object, so that the two cannot drift apart.
  const QorMisc::XmlServiceConfiguration configuration = MakeDefaultConfiguration(dataDirectory);
  rapidjson::StringBuffer text;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
  // Writes a key alone; exactly one value has to follow before the next key, or the writer's state
  // no longer forms valid JSON.
  const auto member = [&writer](const char* name) { writer.Key(name); };
  const auto path = [&writer, &member](const char* name, const std::string& value) {
    member(name);
    // The writer escapes quotes and backslashes, so a path needs no preparation. The length is
    // passed along, which spares the writer a search for the terminator.
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  member("storageLocations");
  writer.StartArray();
  for (const auto& location : configuration.GetStorageLocations()) {
    writer.StartObject();
    member("id");
    writer.Uint(location.Id);
    path("dataPath", location.DataPath.string());
    path("metadataPath", location.MetadataPath.string());
    writer.EndObject();
  }
  writer.EndArray();
  member("datastoresStorageType");
  writer.Uint(configuration.GetDatastoresStorageType());
  path("activeDatastoresStoragePath", configuration.GetActiveDatastoresStoragePath());
  path("localLogFilePath", configuration.GetLocalLogFilePath());
  path("datastoreMetadataCacheStoragePath", configuration.GetDatastoreMetadataCacheStoragePath());
  path("statisticsStoragePath", configuration.GetStatisticsStoragePath());
  path("eventsDbPath", configuration.GetEventsDbPath());
  path("instanceInfoDbPath", configuration.GetInstanceInfoDbPath());
  path("compactionQueueDbLocation", configuration.GetCompactionQueueDbLocation());
  member("fileSystemObjectsRegistryType");
  writer.Uint(configuration.GetFileSystemObjectsRegistryType());
  path("registryDbLocation", configuration.GetRegistryDbLocation());
  path("simpleFilesLocation", configuration.GetSimpleFilesLocation());
  path("simpleFilesTempLocalLocation", configuration.GetSimpleFilesTempLocalLocation());
  path("dedupedFilesLocation", configuration.GetDedupedFilesLocation());
  path("referenceCountLogsStoragePath", configuration.GetReferenceCountLogsStoragePath());
  member("refCountLogsLocationType");
  writer.Uint(configuration.GetRefCountLogsLocationType());
  member("useBuiltInDedupeCache");
  writer.Bool(configuration.GetUseBuiltInDedupeCache());
  member("builtInDedupeCacheSize");
  // Needs the 64-bit call, as the size is a uint64_t; the default appears as 134217728.
  writer.Uint64(configuration.GetBuiltInDedupeCacheSize());
  path("persistBuiltInDedupeCachePath", configuration.GetPersistBuiltInDedupeCachePath());
  member("persistBuiltInDedupeCacheIntervalMinutes");
  writer.Uint(configuration.GetPersistBuiltInDedupeCacheIntervalMinutes());
  member("port");
  writer.Uint(port);
  writer.EndObject();
  // Read only after the closing EndObject, when the text is complete. GetSize leaves out the
  // terminator.
  return std::string(text.GetString(), text.GetSize()) + "\n";
}

bool WriteDefaultConfigurationIfMissing(const std::filesystem::path& path,
                                        const std::filesystem::path& dataDirectory) {
  QorMisc::Filesystem::FileFactory files;
  // The factory lives just for this call, which is enough because the other overload finishes all
  // its file work before it returns.
  return WriteDefaultConfigurationIfMissing(path, dataDirectory, files);
}

bool WriteDefaultConfigurationIfMissing(const std::filesystem::path& path, const std::filesystem::path& dataDirectory,
                                        QorMisc::Filesystem::IFileFactory& files) {
  // Whatever has this name counts, a folder too, and is left untouched. When the system cannot
  // tell whether it exists, this overload throws instead of returning false.
  if (std::filesystem::exists(path)) return false;
  const QorMisc::Filesystem::WriteSessionId noSession{};
  // Made absolute so that a bare file name has a folder: "server.json" alone has an empty parent
  // path, while /work/server.json gives /work, which the steps below create, check and sync.
  const std::filesystem::path target = std::filesystem::absolute(path);
  const std::string directory = target.parent_path().string();
  files.MakeSurePathExist(directory, noSession);
  // A file of the folder's name passes as existing; the write below would
  // then fail on a temporary name the user never gave.
  std::error_code kind;
  // The operands' order matters: is_directory fills in kind, which is read after it. If the query
  // itself fails, no complaint is made here and the later steps meet the cause themselves.
  if (!std::filesystem::is_directory(directory, kind) && !kind) {
    throw std::runtime_error("the folder " + directory + " of the configuration is a file (" + std::strerror(ENOTDIR) +
                             "); move it away or start in another folder");
  }
  // The comparison is exact, so "server.JSON" gets the XML form. This branch ends the work at
  // once; the temporary name, the rename and the syncs below belong to the JSON form.
  if (path.extension() != ".json") {
    QorMisc::SaveXmlConfigurationFile(MakeDefaultConfiguration(dataDirectory), path.string(), false);
    return true;
  }
  // Written aside, synced and renamed, then the name synced: a failed write
  // leaves no half file that a later start would take for the configuration,
  // and a power loss after the first start leaves either no file (the next
  // start writes it again) or the whole one, never an empty one.
  const std::string partial = target.string() + ".partial";
  // Formatted before the file is opened, so a failure in formatting leaves no partial file behind.
  // The partial name lies in the target's own folder, which keeps the rename within one directory.
  const std::string text = FormatDefaultJsonConfiguration(dataDirectory, DefaultListenerPort);
  {
    // The block ends the handle's life before the rename, so the file is not renamed while this
    // function still has it open.
    const auto file = files.OpenOrCreateFile(partial, QorMisc::Filesystem::OpenMode::ReadWrite,
                                             QorMisc::Filesystem::CreateMode::CreateAlways, noSession);
    file->Write(0, text.size(), text.data(), QorMisc::Filesystem::FileIoOrigin::Start);
    file->Flush();
    file->Close();
  }
  // Until this step the final name does not exist, so a throw above lets the next start find the
  // path free and begin again.
  files.Rename(partial, target.string(), noSession);
  files.SyncDirectory(directory, noSession);
  return true;
}

}  // namespace QorHost
