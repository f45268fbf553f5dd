// Simple files and deduped files over TCP: the remote client against an
// in-process server that also listens. Simple files work end to end, a
// client that drops its connection leaves no simple file open, and the
// deduped-file operations come back with the server's own refusals.

#include "qor/LocalServerExports.h"
#include "qor/RemoteClientExports.h"
#include "server/host/DefaultConfiguration.h"
#include "server/remoting/tests/RemotingTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDirectory.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace RemoteFilesTestNames {

using QorDataStructs::CallerInfo;
using QorDataStructs::QorErrorCodes;
using QorDataStructs::Uuid;

// An in-process server on a data directory that also listens on 127.0.0.1.
class ListeningServer {
 public:
  // Members are built in declaration order, so directory_ and port_ are ready when the body
  // formats the configuration with them. The result of the start is kept in started_, because a
  // gtest ASSERT cannot return from a constructor; a test asserts Started() before it goes through
  // operator->.
  ListeningServer() : port_(RemotingTest::FreePort()) {
    rapidjson::Document document;
    document.Parse(
        QorHost::FormatDefaultJsonConfiguration(directory_.Path(), static_cast<uint16_t>(port_)).c_str());
    // The default configuration is edited as JSON to add the address to listen on. The literal is
    // stored by reference and the new member takes its memory from the document's own allocator.
    document.AddMember("listenAddress", "127.0.0.1", document.GetAllocator());
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    document.Accept(writer);
    started_ = StartServerWithFilesystemStorageInlineJsonConfig(text.GetString(), 0, &server_);
  }
  // The body runs before the members are destroyed, so the server stops while directory_ still
  // exists.
  ~ListeningServer() {
    if (server_ != nullptr) StopServer(server_);
  }
  // A copy would hold the same server_ pointer and stop the server a second time.
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  uint64_t Started() const { return started_; }
  int Port() const { return port_; }
  const std::filesystem::path& DataDirectory() const { return directory_.Path(); }
  // Calls made this way go straight to the in-process server, not over TCP. The tests use them to
  // act as a second party or to get the code a remote call is compared with.
  QorApi::IStorageApi* operator->() const { return server_; }

 private:
  QorTest::TempDirectory directory_;
  int port_;
  QorApi::IStorageApi* server_ = nullptr;
  uint64_t started_ = 0;
};

// A connection of the remote client, disconnected at the end.
class RemoteClient {
 public:
  // Opens two sockets. As in ListeningServer, the result is stored for the test to assert.
  explicit RemoteClient(int port) { connected_ = Connect("127.0.0.1", port, 2, &client_); }
  ~RemoteClient() { Close(); }
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  uint64_t Connected() const { return connected_; }
  QorApi::IStorageApi* operator->() const { return client_; }
  // Clearing client_ makes a second call do nothing, so the destructor can follow an explicit
  // Close without disconnecting twice.
  void Close() {
    if (client_ != nullptr) Disconnect(client_);
    client_ = nullptr;
  }

 private:
  QorApi::IStorageApi* client_ = nullptr;
  uint64_t connected_ = 0;
};

TEST(RemoteFilesTest, ASimpleFileIsCreatedWrittenInChunksReadBackAndDeletedOverTcp) {
  ListeningServer server;
  ASSERT_EQ(server.Started(), 0u);
  RemoteClient client(server.Port());
  ASSERT_EQ(client.Connected(), 0u);
  const CallerInfo caller = CallerInfo::Local(Uuid{{0xC1, 0x1E}});

  uint64_t fileId = 0;
  ASSERT_EQ(client->CreateSimpleFile(0, caller, fileId), 0u);
  ASSERT_NE(fileId, 0u);
  // The chunks' data back to back, the chunks out of file order.
  std::vector<uint8_t> content(300000);
  // The low byte of i * 7 repeats after 256 bytes, so i >> 9 shifts the pattern at each 512: byte
  // 0 is 0 and byte 512 is 3584 + 1, which is 1 in its low byte. A chunk written at the wrong
  // offset therefore shows in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  // A chunk is an offset and a length. The first 100000 bytes of `sent` belong at offset 200000 of
  // the file and the next 200000 at offset 0, so `sent` is put together in chunk order, not in
  // file order.
  const std::vector<QorCore::SimpleFileChunk> chunks = {{200000, 100000}, {0, 200000}};
  std::vector<uint8_t> sent(content.begin() + 200000, content.end());
  sent.insert(sent.end(), content.begin(), content.begin() + 200000);
  ASSERT_EQ(client->WriteSimpleFileChunked(fileId, chunks, sent.data()), 0u);
  // Starts exactly where the chunks end, so the file grows by five bytes to 300005.
  ASSERT_EQ(client->WriteSimpleFile(fileId, 300000, 5, reinterpret_cast<const uint8_t*>("tail!")), 0u);
  ASSERT_EQ(client->FlushSimpleFile(fileId), 0u);
  uint64_t size = 0;
  ASSERT_EQ(client->GetSimpleFileSize(fileId, size), 0u);
  EXPECT_EQ(size, 300005u);

  std::vector<uint8_t> whole(300000);
  ASSERT_EQ(client->ReadSimpleFile(fileId, 0, 300000, whole.data()), 0u);
  EXPECT_EQ(whole, content);
  // The pieces are read out of file order too: the five bytes at offset 300000 fill read[0] to
  // read[4], and the twenty from offset 10 fill the rest.
  const std::vector<QorCore::SimpleFileChunk> pieces = {{300000, 5}, {10, 20}};
  std::vector<uint8_t> read(25);
  ASSERT_EQ(client->ReadSimpleFileChunked(fileId, pieces, read.data()), 0u);
  EXPECT_EQ(std::string(read.begin(), read.begin() + 5), "tail!");
  EXPECT_EQ(std::vector<uint8_t>(read.begin() + 5, read.end()),
            std::vector<uint8_t>(content.begin() + 10, content.begin() + 30));

  // The server's codes come back as they are.
  EXPECT_EQ(client->DeleteSimpleFile(fileId), uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
  // Creating the file left it open for this caller, which is why the delete above is refused. Only
  // after this close does the delete succeed, and a later open finds no file.
  ASSERT_EQ(client->CloseSimpleFile(fileId, caller), 0u);
  ASSERT_EQ(client->DeleteSimpleFile(fileId), 0u);
  EXPECT_EQ(client->OpenSimpleFile(fileId, caller), uint64_t{QorDataStructs::QorSimpleFileDoesNotExist});
}

TEST(RemoteFilesTest, AClientThatDropsItsConnectionLeavesNoSimpleFileOpen) {
  ListeningServer server;
  ASSERT_EQ(server.Started(), 0u);
  const CallerInfo caller = CallerInfo::Local(Uuid{{0xD2}});
  uint64_t created = 0;
  uint64_t opened = 0;
  {
    RemoteClient leaving(server.Port());
    ASSERT_EQ(leaving.Connected(), 0u);
    // The first way to hold a file: creating one leaves it open for its creator.
    ASSERT_EQ(leaving->CreateSimpleFile(16, caller, created), 0u);
    // The second way: another caller makes the file in process and closes it, so the open two
    // lines below is the only thing that holds it.
    ASSERT_EQ(server->CreateSimpleFile(0, CallerInfo::Local(Uuid{{0xD3}}), opened), 0u);
    ASSERT_EQ(server->CloseSimpleFile(opened, CallerInfo::Local(Uuid{{0xD3}})), 0u);
    ASSERT_EQ(leaving->OpenSimpleFile(opened, caller), 0u);
    // Both refusals show that the files really are held before the connection drops; without them
    // the deletes after the block would prove nothing.
    EXPECT_EQ(server->DeleteSimpleFile(created), uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
    EXPECT_EQ(server->DeleteSimpleFile(opened), uint64_t{QorDataStructs::QorSimpleFileCurrentlyOpen});
  }
  // The session's end reaches the server shortly after the sockets close.
  uint64_t deleted = 0;
  // The delete is its own probe: it is refused while the file is open, and the first success
  // removes the file and ends the wait. `deleted` keeps the last code, so a timeout shows the
  // refusal. The second file is then expected to be free without a further wait.
  QorTest::Eventually([&] { return (deleted = server->DeleteSimpleFile(created)) == 0; });
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(server->DeleteSimpleFile(opened), 0u);
}

// A listing longer than a page comes a page a call, however much the client
// asks for; going on from the cursor until a call leaves it unmoved lists
// every entry once.
TEST(RemoteFilesTest, AListingLongerThanAPageComesInPagesByItsCursor) {
  ListeningServer server;
  ASSERT_EQ(server.Started(), 0u);
  RemoteClient client(server.Port());
  ASSERT_EQ(client.Connected(), 0u);
  const auto session = QorRemoteCommon::WriteSession::Local(Uuid{{0xD1}});
  // Has to equal the server's page size, since the first call must leave the cursor at exactly
  // this value. With 4099 directories, three entries remain after the first page.
  constexpr size_t kPage = 4096;
  constexpr size_t kDirectories = kPage + 3;
  // The directories beside the one made through the server: made one by one,
  // each would be synced to disk.
  ASSERT_EQ(server->CreateDirectoryA(session, "many/d0"), 0u);
  std::filesystem::path many;
  // Where the server keeps "many" below its data directory is found by looking for d0, so the test
  // does not depend on the layout. If nothing is found the assertion stops the test, as an empty
  // path would put the new directories into the working directory.
  for (const auto& found : std::filesystem::recursive_directory_iterator(server.DataDirectory())) {
    if (found.path().filename() == "d0") many = found.path().parent_path();
  }
  ASSERT_FALSE(many.empty());
  for (size_t i = 1; i < kDirectories; ++i) std::filesystem::create_directory(many / ("d" + std::to_string(i)));
  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  uint64_t cursor = 0;
  ASSERT_EQ(client->ListDedupeFiles(session, "many", 1, 1, 0, ~uint64_t{0}, cursor, entries), 0u);
  EXPECT_LE(entries.size(), kPage);
  EXPECT_EQ(cursor, kPage);
  std::set<std::string> listed;
  const auto take = [&] {
    // The insertion fails for a name already listed, so an entry that comes twice is reported by
    // name.
    for (const auto& entry : entries) EXPECT_TRUE(listed.insert(entry.Name).second) << entry.Name;
  };
  take();
  // The bound keeps a cursor that never settles from looping forever. take() also runs for the
  // call that leaves the cursor unmoved, so that call must not hand back entries listed before.
  for (int call = 0; call < 10; ++call) {
    const uint64_t before = cursor;
    ASSERT_EQ(client->ListDedupeFiles(session, "many", 1, 1, 0, ~uint64_t{0}, cursor, entries), 0u);
    take();
    if (cursor == before) break;
  }
  EXPECT_EQ(listed.size(), kDirectories);
  EXPECT_EQ(listed.count("d0"), 1u);
  EXPECT_EQ(listed.count("d" + std::to_string(kDirectories - 1)), 1u);
}

TEST(RemoteFilesTest, RefusedDedupedFileRequestsComeBackWithTheServersCodes) {
  ListeningServer server;
  ASSERT_EQ(server.Started(), 0u);
  RemoteClient client(server.Port());
  ASSERT_EQ(client.Connected(), 0u);
  const auto session = QorRemoteCommon::WriteSession::Local(Uuid{{0xDE}});
  const auto caller = QorDataStructs::CallerInfo::Local(Uuid{{0xDE}});
  const auto info = QorDataStructs::DedupedFileInfo::Request(1, 65536, 0, 10);

  // Names that leave the deduped-files root: refused whatever else the
  // server can do, in process and over TCP alike, and no file is made.
  QorDataStructs::DedupedFileHandle handle{7, 7};
  // Each request goes to the server in process first and then over TCP, and the two codes must be
  // equal. The test so pins no particular code, only that the client passes it on.
  const uint64_t created = server->CreateDedupedFile("../escape", info, caller, handle);
  EXPECT_NE(created, 0u);
  // Set again to a value that is neither a real result nor the handle of no file, so the check
  // below proves that the client wrote it.
  handle = {7, 7};
  EXPECT_EQ(client->CreateDedupedFile("../escape", info, caller, handle), created);
  EXPECT_EQ(handle, (QorDataStructs::DedupedFileHandle{~uint64_t{0}, 0}));

  QorDataStructs::DedupedFileInfo opened;
  const uint64_t open = server->OpenDedupedFile("/etc/passwd", caller, opened, 2);
  EXPECT_NE(open, 0u);
  EXPECT_EQ(client->OpenDedupedFile("/etc/passwd", caller, opened, 2), open);

  std::vector<QorDataStructs::DedupedFileSystemEntry> entries;
  uint64_t cursor = 0;
  const uint64_t listed = server->ListDedupeFiles(session, "../..", 1, 1, 0, 100, cursor, entries);
  EXPECT_NE(listed, 0u);
  // The cursor is both input and output, so it is reset to give both calls the same arguments.
  cursor = 0;
  EXPECT_EQ(client->ListDedupeFiles(session, "../..", 1, 1, 0, 100, cursor, entries), listed);

  std::vector<QorDataStructs::DedupedFileName> names(2);
  // Copies the characters without a terminator and relies on the rest of each name being zero from
  // the vector's construction.
  std::memcpy(names[0].data(), "../a", 4);
  std::memcpy(names[1].data(), "/b", 2);
  std::vector<QorErrorCodes> serverErrors;
  const uint64_t deleted = server->DeleteDedupedFiles(session, names, serverErrors);
  std::vector<QorErrorCodes> errors;
  EXPECT_EQ(client->DeleteDedupedFiles(session, names, errors), deleted);
  // There is one code per name, even when the request is refused.
  EXPECT_EQ(errors.size(), 2u);

  const auto outside = QorDataStructs::DedupedFileSystemEntry::Directory("../x");
  const auto inside = QorDataStructs::DedupedFileSystemEntry::Directory("x");
  std::string value;
  const uint64_t got = server->GetMetadataValue("key", session, outside, value);
  EXPECT_NE(got, 0u);
  EXPECT_EQ(client->GetMetadataValue("key", session, outside, value), got);
  // The source is inside the root and only the target leaves it, so the target has to be checked
  // as well.
  const uint64_t renamed = server->Rename(inside, outside, session);
  EXPECT_NE(renamed, 0u);
  EXPECT_EQ(client->Rename(inside, outside, session), renamed);
  // The connection serves on.
  QorDataStructs::ServiceVersion version;
  EXPECT_EQ(client->GetServiceVersion(version), 0u);
}

}  // namespace RemoteFilesTestNames
