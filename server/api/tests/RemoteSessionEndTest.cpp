// A real in-process server behind the listener and the storage dispatcher:
// what a session registers on one of its sockets after another of its
// sockets has ended (and the session's end was reported) is released once
// its last socket has ended, not left open until the server restarts.

#include "server/api/remote/CallsWrapper.h"
#include "server/api/tests/ServerTestSupport.h"
#include "server/remoting/listener/RemoteServer.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "server/remoting/wire/CreateDedupedFileRequest.h"
#include "server/remoting/wire/FileSystemEntryRequest.h"
#include "server/remoting/wire/RemoteOperationType.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace RemoteSessionEndTest {

using QorDataStructs::CallerInfo;
using QorDataStructs::DedupedFileInfo;
using QorRemoteCommon::WriteSession;
using RemotingTest::RawSocket;
namespace Wire = QorRemoteCommon::OverNetworkStructures;

constexpr int32_t ExclusiveLock = 1;

// The storage dispatcher, noting when a session's first end report has
// returned.
class NotingCallsWrapper : public QorRemoteServer::CallsWrapper::CallsWrapper {
 public:
  using CallsWrapper::CallsWrapper;

  void HandleSocketDisconnected(const std::shared_ptr<QorRemoteServer::Remoting::OpenSocketContext>& context) override {
    CallsWrapper::HandleSocketDisconnected(context);
    std::lock_guard lock(mutex_);
    ++reports_;
    changed_.notify_all();
  }

  bool WaitForReports(int count) {
    std::unique_lock lock(mutex_);
    return QorTest::WaitFor(changed_, lock, [&] { return reports_ >= count; }, RemotingTest::Patience);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reports_ = 0;
};

// A request sent on `socket`; the reply's Result, its payload read and
// dropped.
template <typename Request>
int64_t Exchange(RawSocket& socket, const Wire::SessionId& session, int32_t operation, const Request& request) {
  std::vector<uint8_t> payload(sizeof(request));
  std::memcpy(payload.data(), &request, sizeof(request));
  EXPECT_TRUE(socket.SendRequest(session, operation, payload));
  const auto header = socket.ReceiveValue<Wire::ResponseHeaderCommon>();
  EXPECT_TRUE(header.has_value());
  if (!header) return -1;
  std::vector<uint8_t> reply(header->PayloadSize);
  EXPECT_TRUE(socket.Receive(reply.data(), reply.size()));
  return header->Result;
}

CallerInfo LocalCaller() {
  QorDataStructs::Uuid id;
  id.Bytes[0] = 0x51;
  CallerInfo caller = CallerInfo::Local(id);
  caller.SessionId.Bytes[0] = 0x52;
  return caller;
}

}  // namespace RemoteSessionEndTest

using RemoteSessionEndTest::Exchange;
using RemoteSessionEndTest::ExclusiveLock;
using RemoteSessionEndTest::NotingCallsWrapper;
namespace RseWire = QorRemoteCommon::OverNetworkStructures;

TEST(RemoteSessionEndTest, WhatASessionRegistersAfterItsEndWasReportedGoesWithItsLastSocket) {
  QorServerTest::ServerDirectory directory;
  QorServerTest::RunningServer server(directory);
  ASSERT_TRUE(server.Started());
  const auto local = RemoteSessionEndTest::LocalCaller();
  ASSERT_EQ(server->CreateDirectoryA(QorRemoteCommon::WriteSession::Local(local.CallerId), "locked"), 0u);

  auto wrapper = std::make_shared<NotingCallsWrapper>(server.Get());
  const int port = RemotingTest::FreePort();
  QorRemoteServer::Remoting::RemoteServer listener(port, wrapper, 2);
  const auto session = RemotingTest::SessionOf(11);
  RemotingTest::RawSocket first(port), second(port);
  ASSERT_EQ(first.Handshake(session), std::optional<uint64_t>(0));
  ASSERT_EQ(second.Handshake(session), std::optional<uint64_t>(0));
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.SessionsCount() == 1; }));

  // One socket goes; the session's end is reported, with nothing to release.
  first.Close();
  ASSERT_TRUE(wrapper->WaitForReports(1));

  // The other socket goes on: it locks an entry and creates a file.
  QorDataStructs::Uuid remoteCaller;
  remoteCaller.Bytes[0] = 0x61;
  RseWire::FileSystemEntryRequest lockRequest;
  lockRequest.Entry = QorDataStructs::DedupedFileSystemEntry::Directory("locked");
  lockRequest.CallerId = remoteCaller;
  lockRequest.LockMode = ExclusiveLock;
  ASSERT_EQ(Exchange(second, session, RseWire::LockFileSystemEntry, lockRequest), 0);
  RseWire::CreateDedupedFileRequest createRequest;
  std::memcpy(createRequest.Path, "written", sizeof("written"));
  createRequest.SetInfo(QorDataStructs::DedupedFileInfo::Request(QorDataStructs::IfJolvBase, 4096, 0, 4));
  createRequest.CallerId = remoteCaller;
  ASSERT_EQ(Exchange(second, session, RseWire::CreateDedupedFile, createRequest), 0);
  // While the socket stands, they are the session's.
  EXPECT_EQ(server->LockFileSystemEntry(lockRequest.Entry, ExclusiveLock, local),
            QorDataStructs::QorFileSystemEntryAlreadyLocked);

  // Its last socket gone, the session is forgotten only once they are
  // released: the entry can be locked and the file opened by another caller.
  second.Close();
  ASSERT_TRUE(RemotingTest::Eventually([&] { return listener.SessionsCount() == 0; }));
  EXPECT_EQ(server->LockFileSystemEntry(lockRequest.Entry, ExclusiveLock, local), 0u);
  QorDataStructs::DedupedFileInfo info;
  EXPECT_EQ(server->OpenDedupedFile("written", local, info, 2), 0u);
}
