// The inline-JSON start with a port: a server that also listens, the same
// object in process and over TCP, the listener gone before the services, and
// a port that cannot be listened on, refused before any service starts.

#include "qor/LocalServerExports.h"
#include "platform/crash/CrashPoints.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/RemoteOperationType.h"
#include "tests/support/TempDirectory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace RemoteServerStartTest {

using QorServerTest::CountOccurrences;
using RemotingTest::RawSocket;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

// The host's default configuration below `root`, listening on 127.0.0.1.
std::string ListeningJson(const std::filesystem::path& root, int port) {
  rapidjson::Document document;
  document.Parse(QorHost::FormatDefaultJsonConfiguration(root, static_cast<uint16_t>(port)).c_str());
  document.AddMember("listenAddress", "127.0.0.1", document.GetAllocator());
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  document.Accept(writer);
  return text.GetString();
}

std::string Logs(const std::filesystem::path& root) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(root / "logs")) {
    text += QorTest::ReadWholeFile(entry.path());
  }
  return text;
}

uint8_t CleanShutdownFlag(const std::filesystem::path& root) {
  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(ListeningJson(root, 0).c_str(), 0, &server), 0u);
  if (server == nullptr) return 2;
  uint8_t clean = 2;
  EXPECT_EQ(server->IsCleanShutdown(clean), 0u);
  EXPECT_EQ(StopServer(server), 0u);
  return clean;
}

TEST(RemoteServerStartTest, APortServesTheSameServerOverTcpUntilItStops) {
  QorTest::TempDirectory root;
  const int port = RemotingTest::FreePort();
  QorApi::IStorageApi* server = nullptr;
  const uint64_t listeningHits = GetCrashPointHitCount(1);
  ASSERT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(ListeningJson(root.Path(), port).c_str(), 0, &server), 0u);
  // Crash point 1: the port accepts connections.
  EXPECT_EQ(GetCrashPointHitCount(1), listeningHits + 1);
  QorDataStructs::ServiceVersion local;
  EXPECT_EQ(server->GetServiceVersion(local), 0u);

  RawSocket socket(port);
  ASSERT_TRUE(socket.Connected());
  const auto session = RemotingTest::SessionOf(2);
  ASSERT_EQ(socket.Handshake(session), std::optional<uint64_t>(0));
  ASSERT_TRUE(socket.SendRequest(session, Wire::GetServiceVersion, {}));
  const auto header = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(int64_t{header->Result}, 0);
  const auto version = socket.ReceiveValue<QorDataStructs::ServiceVersion>();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->Version, local.Version);

  // The stop ends the connection before the services shut down.
  EXPECT_EQ(StopServer(server), 0u);
  EXPECT_TRUE(socket.PeerCloses());
  const std::string logs = Logs(root.Path());
  EXPECT_EQ(CountOccurrences(logs, "Started listener on port: " + std::to_string(port)), 1u);
  EXPECT_EQ(CountOccurrences(logs, "Stopping listener."), 2u);  // before the start, and at the stop
  EXPECT_EQ(CleanShutdownFlag(root.Path()), 1);
}

TEST(RemoteServerStartTest, APortThatIsTakenFailsWith105BeforeAnyServiceStarts) {
  QorTest::TempDirectory root;
  // Someone else listens on the port first.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(ListeningJson(root.Path(), port).c_str(), 0, &server),
            uint64_t{QorDataStructs::QorFailedToStartListener});
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(std::string(GetLastServerErrorText()),
            "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  ::close(taken);
  // Nothing started, so nothing was logged, and the data folder is free for
  // the next start: its first.
  EXPECT_FALSE(std::filesystem::exists(root.Path() / "logs") && !std::filesystem::is_empty(root.Path() / "logs"));
  EXPECT_EQ(CleanShutdownFlag(root.Path()), 0);
  EXPECT_EQ(std::string(GetLastServerErrorText()), "");
}

// The io threads are the listener's call threads: a listening start refuses
// 0 by the setting's name before any service starts; a start without a
// listener uses none and accepts 0.
TEST(RemoteServerStartTest, NoIoThreadsAreRefusedByNameOnlyWhenTheServerListens) {
  QorTest::TempDirectory root;
  const int port = RemotingTest::FreePort();
  const auto withoutIoThreads = [&](int listenPort) {
    rapidjson::Document document;
    document.Parse(ListeningJson(root.Path(), listenPort).c_str());
    document.RemoveMember("ioServiceThreadsCount");
    document.AddMember("ioServiceThreadsCount", 0, document.GetAllocator());
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);
    return std::string(text.GetString());
  };

  QorApi::IStorageApi* server = nullptr;
  EXPECT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(withoutIoThreads(port).c_str(), 0, &server),
            uint64_t{QorDataStructs::QorInvalidConfiguration});
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(std::string(GetLastServerErrorText()),
            "Configuration value \"0\" of IoServiceThreadsCount is out of range (1..4294967295) for a server that "
            "listens on a port");
  // Refused before any service started: the data folder's next start is its
  // first.
  EXPECT_EQ(CleanShutdownFlag(root.Path()), 0);

  ASSERT_EQ(StartServerWithFilesystemStorageInlineJsonConfig(withoutIoThreads(0).c_str(), 0, &server), 0u)
      << GetLastServerErrorText();
  QorDataStructs::ServiceVersion version;
  EXPECT_EQ(server->GetServiceVersion(version), 0u);
  EXPECT_EQ(StopServer(server), 0u);
}

}  // namespace RemoteServerStartTest
