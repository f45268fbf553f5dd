// What a user meets when the qor_server host cannot start as asked: each
// failure prints its cause (the configuration member with its value and what
// it must hold, the address with the system's reason, the path with the
// system's reason) and the host exits at once with status 1; a second host
// on a data folder in use stops without changing a byte of it.

#include "server/config/XmlConfigurationFile.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/e2e/HostProcess.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>

namespace HostStartErrorsTestNames {

using QorEndToEnd::HostProcess;

constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr const char* kStarted = "Storage server started";
const std::filesystem::path kExecutable = QOR_SERVER_EXECUTABLE;

// A folder for one host: its JSON configuration (the default one of a data
// folder below it, listening on a free port of 127.0.0.1) and that folder.
class StartFolder {
 public:
  StartFolder() : port_(RemotingTest::FreePort()) {
    // Readable by anyone: one case runs the host as another user.
    ::chmod(directory_.Path().c_str(), 0755);
    document_.Parse(QorHost::FormatDefaultJsonConfiguration(DataFolder(), static_cast<uint16_t>(port_)).c_str());
    Set("listenAddress", rapidjson::Value("127.0.0.1"));
  }

  std::filesystem::path DataFolder() const { return directory_ / "data"; }
  std::filesystem::path ConfigurationPath() const { return directory_ / "server.json"; }
  const std::filesystem::path& Root() const { return directory_.Path(); }
  int Port() const { return port_; }

  void Set(const char* member, rapidjson::Value value) {
    document_.RemoveMember(member);
    document_.AddMember(rapidjson::Value(member, document_.GetAllocator()), value, document_.GetAllocator());
  }
  void Remove(const char* member) { document_.RemoveMember(member); }
  void SetText(const char* member, const std::string& text) {
    Set(member, rapidjson::Value(text.c_str(), document_.GetAllocator()));
  }
  // Writes the configuration; `text` replaces it whole when given.
  void Write(const std::optional<std::string>& text = std::nullopt) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document_.Accept(writer);
    QorTest::WriteWholeFile(ConfigurationPath(), text ? *text : std::string(buffer.GetString()));
    ::chmod(ConfigurationPath().c_str(), 0644);
  }

  // Every file below the data folder with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(DataFolder())) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(DataFolder())) {
      if (entry.is_regular_file()) files[entry.path().string()] = QorTest::ReadWholeFile(entry.path());
    }
    return files;
  }

  bool HasLogFiles() const {
    const auto logs = DataFolder() / "logs";
    return std::filesystem::exists(logs) && !std::filesystem::is_empty(logs);
  }

 private:
  QorTest::TempDirectory directory_;
  int port_;
  rapidjson::Document document_;
};

// A socket listening on 127.0.0.1:port until it goes.
class Listener {
 public:
  explicit Listener(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(socket_, 4) == 0;
  }
  ~Listener() { ::close(socket_); }
  bool Listening() const { return listening_; }

 private:
  int socket_;
  bool listening_ = false;
};

struct StartCase {
  std::string name;
  // Prepares the folder; returns the host's arguments.
  std::function<std::vector<std::string>(StartFolder&)> prepare;
  // Texts stderr must hold.
  std::function<std::vector<std::string>(const StartFolder&)> causes;
  // The host starts anyway (a warning only).
  bool starts = false;
  // Run as an ordinary user (permissions do not bind root).
  bool unprivileged = false;
};

std::vector<std::string> WithConfiguration(StartFolder& folder) {
  folder.Write();
  return {"--config", folder.ConfigurationPath().string()};
}

TEST(HostStartErrorsTest, EveryStartErrorPrintsItsCause) {
  // Kept alive over the case that needs its port taken.
  std::unique_ptr<Listener> taken;
  std::vector<StartCase> cases = {
      {"a member of the wrong type",
       [](StartFolder& folder) {
         folder.SetText("port", "abc");
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"cannot use the configuration " + folder.ConfigurationPath().string(),
                                         "configuration member \"port\" has the value \"abc\"; expected an integer "
                                         "from 0 to 65535"};
       }},
      {"a member out of range",
       [](StartFolder& folder) {
         folder.Set("datastoreMaxSize", rapidjson::Value(-5));
         return WithConfiguration(folder);
       },
       [](const StartFolder&) {
         return std::vector<std::string>{
             "configuration member \"datastoreMaxSize\" has the value -5; expected an integer from 0 to 4294967295"};
       }},
      {"a text that is not JSON",
       [](StartFolder& folder) {
         folder.Write(std::string("{\"port\": 1,"));
         return std::vector<std::string>{"--config", folder.ConfigurationPath().string()};
       },
       [](const StartFolder&) {
         return std::vector<std::string>{"the configuration is not valid JSON (", "at offset 11)"};
       }},
      {"an unknown member",
       [](StartFolder& folder) {
         folder.Set("prot", rapidjson::Value(6000));
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"warning: " + folder.ConfigurationPath().string() +
                                         ": configuration member \"prot\" is not known and is ignored"};
       },
       true},
      // A setting appended to change one given earlier changes nothing: the
      // host says so, and listens where the first value says.
      {"a member given twice",
       [](StartFolder& folder) {
         folder.Write();
         std::string text = QorTest::ReadWholeFile(folder.ConfigurationPath());
         text.insert(text.rfind('}'), ",\"port\": 1");
         folder.Write(text);
         return std::vector<std::string>{"--config", folder.ConfigurationPath().string()};
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"warning: " + folder.ConfigurationPath().string() +
                                         ": configuration member \"port\" is given again and that value is "
                                         "ignored; the first one is used"};
       },
       true},
      // The server starts, but the deduped-file calls of a client (the
      // example backup's first call) answer 7: the console says why.
      {"no deduped files' location",
       [](StartFolder& folder) {
         folder.Remove("dedupedFilesLocation");
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"warning: " + folder.ConfigurationPath().string() +
                                         ": the configuration sets no \"dedupedFilesLocation\": this server keeps no "
                                         "deduped files (what the example file_backup stores): their operations "
                                         "answer 7 (QorInvalidOperation)"};
       },
       true},
      {"no simple files' locations",
       [](StartFolder& folder) {
         folder.Remove("simpleFilesLocation");
         folder.Remove("simpleFilesTempLocalLocation");
         return WithConfiguration(folder);
       },
       [](const StartFolder&) {
         return std::vector<std::string>{
             "the configuration sets neither \"simpleFilesLocation\" nor \"simpleFilesTempLocalLocation\": this "
             "server keeps no simple files and no deduped files"};
       },
       true},
      {"an unknown key of an XML configuration",
       [](StartFolder& folder) {
         const auto path = folder.Root() / "server.xml";
         QorMisc::SaveXmlConfigurationFile(QorHost::MakeDefaultConfiguration(folder.DataFolder()), path.string(),
                                           false);
         std::string text = QorTest::ReadWholeFile(path);
         const std::string close = "</ServiceConfiguration>";
         text.insert(text.find(close), "<DedupedFilesLocaton value=\"/elsewhere\"/>");
         QorTest::WriteWholeFile(path, text);
         ::chmod(path.c_str(), 0644);
         return std::vector<std::string>{"--config", path.string()};
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"warning: " + (folder.Root() / "server.xml").string() +
                                         ": configuration key \"DedupedFilesLocaton\" is not known and is ignored"};
       },
       true},
      {"a port in use",
       [&taken](StartFolder& folder) {
         taken = std::make_unique<Listener>(folder.Port());
         EXPECT_TRUE(taken->Listening());
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"QorFailedToStartListener(105): Cannot listen on 127.0.0.1:" +
                                         std::to_string(folder.Port()) + ": Address already in use"};
       }},
      {"an address of no interface of this machine",
       [](StartFolder& folder) {
         folder.SetText("listenAddress", "192.0.2.1");
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"Cannot listen on 192.0.2.1:" + std::to_string(folder.Port()) +
                                         ": Cannot assign requested address"};
       }},
      {"an address that is no address",
       [](StartFolder& folder) {
         folder.SetText("listenAddress", "localhost.invalid");
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"Cannot listen on localhost.invalid:" + std::to_string(folder.Port()) +
                                         ": \"localhost.invalid\" is not an IPv4 or IPv6 address"};
       }},
      {"a read-only data folder",
       [](StartFolder& folder) {
         std::filesystem::create_directories(folder.DataFolder());
         ::chmod(folder.DataFolder().c_str(), 0555);
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"Opening the lock file failed with " + std::to_string(EACCES) + " for " +
                                         (folder.DataFolder() / "qor-server.lock").string() + ": Permission denied"};
       },
       false, true},
      {"a storage folder the server may not write, holding the lock file of an earlier start",
       [](StartFolder& folder) {
         // The lock file opens as before; only the folder refuses new files.
         const auto storage = folder.DataFolder() / "datastores" / "data";
         std::filesystem::create_directories(storage);
         ::chmod(folder.DataFolder().c_str(), 0777);
         ::chmod((folder.DataFolder() / "datastores").c_str(), 0777);
         QorTest::WriteWholeFile(storage / "qor-server.lock", "");
         ::chmod((storage / "qor-server.lock").c_str(), 0666);
         ::chmod(storage.c_str(), 0555);
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"Writing in the storage folder failed with " + std::to_string(EACCES) +
                                         " for " + (folder.DataFolder() / "datastores" / "data").string() +
                                         ": Permission denied"};
       },
       false, true},
      {"no storage location for datastores in local files",
       [](StartFolder& folder) {
         folder.Set("storageLocations", rapidjson::Value(rapidjson::kArrayType));
         return WithConfiguration(folder);
       },
       [](const StartFolder&) {
         return std::vector<std::string>{"QorInvalidConfiguration(106): No storage location is configured"};
       }},
      // Refused at start rather than failing every call, each naming the
      // member: a location type no plug-in builds, a size no file fits.
      {"a location type no plug-in builds",
       [](StartFolder& folder) {
         folder.Set("simpleFilesLocationType", rapidjson::Value(3));
         return WithConfiguration(folder);
       },
       [](const StartFolder&) {
         return std::vector<std::string>{
             "QorInvalidConfiguration(106): SimpleFilesLocationType "
             "(\"simpleFilesLocationType\" in JSON) is 3; it must be 1 (local files) "
             "or 2 (cloud storage)"};
       }},
      {"a maximum file size of 0",
       [](StartFolder& folder) {
         folder.Set("maxFileSize", rapidjson::Value(0));
         return WithConfiguration(folder);
       },
       [](const StartFolder&) {
         return std::vector<std::string>{
             "QorInvalidConfiguration(106): MaxFileSize (\"maxFileSize\" in JSON) is 0: no file could hold a byte"};
       }},
      {"a missing configuration folder",
       [](StartFolder& folder) {
         return std::vector<std::string>{"--config", (folder.Root() / "missing" / "server.json").string()};
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"cannot read " + (folder.Root() / "missing" / "server.json").string() +
                                         ": No such file or directory"};
       }},
      {"a configuration that is a folder",
       [](StartFolder& folder) {
         std::filesystem::create_directories(folder.ConfigurationPath());
         return std::vector<std::string>{"--config", folder.ConfigurationPath().string()};
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"cannot read " + folder.ConfigurationPath().string() +
                                         ": Is a directory; the configuration must be a file"};
       }},
      {"a data folder that cannot be made",
       [](StartFolder& folder) {
         QorTest::WriteWholeFile(folder.Root() / "plain-file", "in the way");
         folder.SetText("instanceInfoDbPath", (folder.Root() / "plain-file" / "data" / "instance.db").string());
         return WithConfiguration(folder);
       },
       [](const StartFolder& folder) {
         return std::vector<std::string>{"Making the data folder failed with " + std::to_string(ENOTDIR) + " for " +
                                         (folder.Root() / "plain-file" / "data").string() + ": Not a directory"};
       }},
  };
  // A path of the configuration that names the wrong kind of thing: the start
  // refuses it before anything is written (a log folder that is a file would
  // otherwise take no log at all, the others fail only on first use).
  struct WrongKind {
    const char* member;
    bool folderExpected;
  };
  for (const WrongKind wrong : {WrongKind{"localLogFilePath", true}, WrongKind{"simpleFilesLocation", true},
                                WrongKind{"dedupedFilesLocation", true}, WrongKind{"statisticsStoragePath", false},
                                WrongKind{"eventsDbPath", false}}) {
    cases.push_back({std::string(wrong.member) + (wrong.folderExpected ? " naming a file" : " naming a folder"),
                     [wrong](StartFolder& folder) {
                       const auto path = folder.Root() / "in-the-way";
                       if (wrong.folderExpected) {
                         QorTest::WriteWholeFile(path, "in the way");
                       } else {
                         std::filesystem::create_directories(path);
                       }
                       folder.SetText(wrong.member, path.string());
                       return WithConfiguration(folder);
                     },
                     [wrong](const StartFolder& folder) {
                       return std::vector<std::string>{
                           "cannot use the configuration " + folder.ConfigurationPath().string(),
                           "configuration member \"" + std::string(wrong.member) + "\" names " +
                               (folder.Root() / "in-the-way").string() +
                               (wrong.folderExpected ? ": Not a directory; it must name a folder"
                                                     : ": Is a directory; it must name a file")};
                     }});
  }

  const passwd* nobody = ::getpwnam("nobody");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFolder folder;
    const auto arguments = c.prepare(folder);
    std::optional<std::pair<uid_t, gid_t>> user;
    if (c.unprivileged && ::geteuid() == 0) {
      ASSERT_NE(nobody, nullptr);
      user = std::make_pair(nobody->pw_uid, nobody->pw_gid);
    }
    HostProcess host(kExecutable, arguments, folder.Root(), {}, user);
    if (c.starts) {
      ASSERT_TRUE(host.WaitForOutput(kStarted, kStartTimeout)) << host.Output() << host.Errors();
      host.Signal(SIGINT);
      EXPECT_EQ(host.Wait(), 0) << host.Errors();
    } else {
      // A host that starts anyway is stopped, not waited for without end.
      if (host.WaitForOutput(kStarted, kStartTimeout)) {
        ADD_FAILURE() << "the host started";
        host.Signal(SIGINT);
      }
      EXPECT_EQ(host.Wait(), 1) << host.Output() << host.Errors();
      EXPECT_EQ(host.Output().find(kStarted), std::string::npos);
      // Nothing was started, so nothing was logged.
      EXPECT_FALSE(folder.HasLogFiles());
    }
    for (const auto& cause : c.causes(folder)) {
      EXPECT_NE(host.Errors().find(cause), std::string::npos) << "missing: " << cause << "\nstderr: " << host.Errors();
    }
    taken.reset();
  }
}

// A second host on the data folder of a running one stops at once, names the
// folder and the process that holds it, and changes nothing there; the first
// host goes on and stops cleanly.
TEST(HostStartErrorsTest, ASecondHostOnADataFolderInUseStopsAtOnceAndChangesNothing) {
  StartFolder folder;
  const auto arguments = WithConfiguration(folder);
  HostProcess first(kExecutable, arguments, folder.Root());
  ASSERT_TRUE(first.WaitForOutput(kStarted, kStartTimeout)) << first.Output() << first.Errors();
  // Held still, so that no write of its own can change the folder while the
  // second one tries.
  first.Signal(SIGSTOP);
  const auto before = folder.Files();
  ASSERT_FALSE(before.empty());

  QorTest::TempDirectory elsewhere;  // for the second host's output files
  const auto started = std::chrono::steady_clock::now();
  HostProcess second(kExecutable, arguments, elsewhere.Path());
  EXPECT_EQ(second.Wait(), 1) << second.Output() << second.Errors();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_NE(second.Errors().find("QorServiceAlreadyRunning(6): The data folder " + folder.DataFolder().string() +
                                 " is in use by another storage server (process " + std::to_string(first.Pid()) + ")"),
            std::string::npos)
      << second.Errors();
  // Two seconds in a release build; the sanitized build on a loaded machine
  // gets more room.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_EQ(folder.Files(), before);

  first.Signal(SIGCONT);
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0) << first.Errors();
}

// A second host whose configuration keeps its own data folder (instance
// registry, logs, databases) but names the storage locations of a running
// host must stop at once too: its start removes every uncommitted datastore
// it finds there as left by a crash, and those are the running host's
// datastores being written, so a backup the running host then acknowledges
// reads back without them (56). Disabled until the start's lock also covers
// the storage locations and the active datastores' folder.
TEST(HostStartErrorsTest, ASecondHostOnTheStorageOfARunningOneStopsAtOnce) {
  StartFolder first;
  first.Write();
  HostProcess running(kExecutable, {"--config", first.ConfigurationPath().string()}, first.Root());
  ASSERT_TRUE(running.WaitForOutput(kStarted, kStartTimeout)) << running.Output() << running.Errors();

  // The same storage, everything else in a data folder of its own.
  StartFolder second;
  rapidjson::Document shared;
  shared.Parse(QorHost::FormatDefaultJsonConfiguration(first.DataFolder(), 0).c_str());
  second.Set("storageLocations", rapidjson::Value(shared["storageLocations"], shared.GetAllocator()));
  second.SetText("activeDatastoresStoragePath", shared["activeDatastoresStoragePath"].GetString());
  second.Write();
  // Held still, so that the first host changes nothing while the second tries.
  running.Signal(SIGSTOP);
  const auto before = first.Files();
  HostProcess other(kExecutable, {"--config", second.ConfigurationPath().string()}, second.Root());
  if (other.WaitForOutput(kStarted, kStartTimeout)) {
    ADD_FAILURE() << "a second host started on the storage of a running one";
    other.Signal(SIGINT);
  }
  EXPECT_EQ(other.Wait(), 1) << other.Output() << other.Errors();
  EXPECT_NE(other.Errors().find("is in use by another storage server (process " + std::to_string(running.Pid())),
            std::string::npos)
      << other.Errors();
  EXPECT_EQ(first.Files(), before);

  running.Signal(SIGCONT);
  running.Signal(SIGINT);
  EXPECT_EQ(running.Wait(), 0) << running.Errors();
}

}  // namespace HostStartErrorsTestNames
