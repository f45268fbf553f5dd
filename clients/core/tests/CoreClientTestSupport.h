#pragma once
// Helpers of the core client's tests: client objects through the exports,
// a fixture that leaves the process's shared state empty behind every test,
// a look into the registry, and a scripted remote server that can be stopped
// and started again on its port.
//
// Thread safety: one test thread, except where a test says otherwise.

#include "clients/core/CoreClientState.h"
#include "clients/remote/tests/ScriptedServer.h"
#include "qor/CoreClientExports.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

namespace CoreClientTest {

struct ClientDeleter {
  void operator()(ICoreClient* client) const { DestroyCoreClient(client); }
};
using ClientPtr = std::unique_ptr<ICoreClient, ClientDeleter>;

inline ClientPtr MakeClient() { return ClientPtr(CreateCoreClient()); }

// Every test starts from an empty registry without pool and ends with
// qor_shutdown, whatever it left.
class CoreClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(client, nullptr); }
  void TearDown() override { EXPECT_EQ(client->qor_shutdown(), 0u); }

  ClientPtr client = MakeClient();
};

inline QorCoreClient::CoreClientState& State() { return QorCoreClient::CoreClientState::Instance(); }

// The registered descriptor of `id`, or null.
inline QorCoreClient::DescriptorPtr DescriptorOf(uint8_t id) {
  uint64_t status = 0;
  return State().Registry.FindLocked(id, status);
}

inline size_t RegisteredInstances() { return State().Registry.Snapshot().size(); }

// The inline JSON configuration of a built-in server without listener.
inline std::string BuiltinConfiguration(const std::filesystem::path& directory) {
  return QorHost::FormatDefaultJsonConfiguration(directory, 0);
}

// A scripted listener on 127.0.0.1 (see clients/remote/tests/ScriptedServer.h)
// that keeps its port across Stop and Start, as a restarted server does.
class RestartableServer {
 public:
  RestartableServer()
      : port_(RemotingTest::FreePort()), calls_(std::make_shared<RemoteClientTest::ScriptedCallsWrapper>()) {
    Start();
  }

  void Start() { server_ = std::make_unique<QorRemoteServer::Remoting::RemoteServer>("127.0.0.1", port_, calls_, 4); }
  // Closes the listener and every socket, as a killed server's do.
  void Stop() { server_.reset(); }

  int Port() const { return port_; }
  void SetScript(RemoteClientTest::ScriptedCallsWrapper::Script script) { calls_->SetScript(std::move(script)); }
  std::vector<RemoteClientTest::ScriptedRequest> Requests() { return calls_->Requests(); }

  // The sessions (connections of the client) the requests so far came on.
  size_t SessionsSeen() {
    std::set<std::array<uint8_t, sizeof(RemoteClientTest::Wire::SessionId)>> sessions;
    for (const auto& request : Requests()) {
      std::array<uint8_t, sizeof(RemoteClientTest::Wire::SessionId)> bytes{};
      std::memcpy(bytes.data(), &request.HandshakeSession, bytes.size());
      sessions.insert(bytes);
    }
    return sessions.size();
  }

 private:
  int port_;
  std::shared_ptr<RemoteClientTest::ScriptedCallsWrapper> calls_;
  std::unique_ptr<QorRemoteServer::Remoting::RemoteServer> server_;
};

}  // namespace CoreClientTest
