// The production transport against a local server that plays the one part
// of a real service's behaviour a test of the storage clients cannot ask
// for: a kept-alive connection closed by the server just as the next request
// goes out on it.
#include "plugins/azure/storage/CurlHttpTransport.h"
#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/TransientFailure.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace QorAzureStorage {
namespace {

class LocalSocket {
 public:
  explicit LocalSocket(int fd = -1) : fd_(fd) {}
  ~LocalSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits for `fd` to be readable for at most 30 s (a loaded machine).
bool Readable(int fd) {
  pollfd one{fd, POLLIN, 0};
  return ::poll(&one, 1, 30'000) == 1;
}

// One whole request (headers and a Content-Length body); its body, or
// nothing when the connection ends first.
std::optional<std::string> ReadRequest(int fd) {
  std::string bytes;
  size_t headerEnd = std::string::npos;
  size_t length = 0;
  char buffer[4096];
  while (headerEnd == std::string::npos || bytes.size() < headerEnd + length) {
    if (!Readable(fd)) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<size_t>(got));
    if (headerEnd == std::string::npos) {
      const size_t end = bytes.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      headerEnd = end + 4;
      std::string headers = bytes.substr(0, headerEnd);
      std::transform(headers.begin(), headers.end(), headers.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      const size_t at = headers.find("content-length:");
      if (at != std::string::npos) length = std::stoul(headers.substr(at + 15));
    }
  }
  return bytes.substr(headerEnd, length);
}

void Answer(int fd) {
  const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
}

// Waits for `fd` or `stop` to be readable for at most 30 s; true for `fd`.
bool ReadableUnlessStopped(int fd, int stop) {
  pollfd both[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  return ::poll(both, 2, 30'000) > 0 && (both[0].revents & POLLIN) != 0;
}

// A PUT sent on a kept-alive connection that the server closes without an
// answer is sent again, whole, on a new one, as it would be without a body:
// the server may close an idle connection at any moment, and a PUT that
// cannot be sent again fails as a transport failure that no caller retries.
// A POST is not sent again: the server may have done it.
TEST(CurlHttpTransportTest, APutOnAConnectionTheServerClosedIsSentAgainWholeAndAPostIsNot) {
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    const bool put = std::string(method) == "PUT";
    LocalSocket listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.Get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/container/blob";
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    LocalSocket stopRead(stop[0]);
    LocalSocket stopWrite(stop[1]);

    // Bodies of the requests the server read whole, in order.
    auto server = std::async(std::launch::async, [&] {
      std::vector<std::string> bodies;
      if (!Readable(listener.Get())) return bodies;
      LocalSocket first(::accept(listener.Get(), nullptr, nullptr));
      if (auto body = ReadRequest(first.Get())) {
        bodies.push_back(*body);
        Answer(first.Get());
      }
      // The second request is read and the connection closed unanswered.
      if (auto body = ReadRequest(first.Get())) bodies.push_back(*body);
      first.Close();
      if (!ReadableUnlessStopped(listener.Get(), stopRead.Get())) return bodies;
      LocalSocket second(::accept(listener.Get(), nullptr, nullptr));
      if (auto body = ReadRequest(second.Get())) {
        bodies.push_back(*body);
        Answer(second.Get());
      }
      return bodies;
    });

    CurlHttpTransport transport;
    const std::vector<uint8_t> one(3000, 'a');
    std::vector<uint8_t> two(5000);
    for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>('0' + i % 10);
    HttpRequest request{method, url, {{"Content-Type", "application/octet-stream"}}, one, {}};
    EXPECT_EQ(transport.Send(request).Status, 201);
    request.Body = two;
    try {
      const int status = transport.Send(request).Status;
      EXPECT_TRUE(put) << "the POST was sent again";
      EXPECT_EQ(status, 201);
    } catch (const StorageException& e) {
      EXPECT_FALSE(put) << "the second PUT failed: " << e.what();
      EXPECT_EQ(e.Transport(), TransportFailure::Other);
    }
    ASSERT_EQ(::write(stopWrite.Get(), "x", 1), 1);
    // The PUT's second body twice: once on the closed connection, once whole
    // on the new one.
    const std::vector<std::string> bodies = server.get();
    ASSERT_EQ(bodies.size(), put ? 3u : 2u);
    EXPECT_TRUE(bodies[0] == std::string(one.begin(), one.end()));
    const std::string second(two.begin(), two.end());
    EXPECT_TRUE(bodies[1] == second);
    if (put) {
      EXPECT_TRUE(bodies[2] == second) << "a body of " << bodies[2].size() << " bytes";
    }
  }
}

// A read whose connection breaks before its whole answer came (the server
// reset or closed it mid-body, or sent nothing) asked for nothing to change:
// trying it again is sound, and the storage is the same as before, so it is
// a failure worth another try. A POST that breaks the same way may have been
// done: it stays a failure that no caller retries.
TEST(CurlHttpTransportTest, AReadWhoseConnectionBreaksIsWorthAnotherTryAndAPostIsNot) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;  // sent before the connection closes
    bool transient;
  };
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'd');
  const Case cases[] = {
      {"GET cut mid-body", "GET", cut, true},
      {"GET answered nothing", "GET", "", true},
      {"HEAD answered nothing", "HEAD", "", true},
      {"POST cut mid-body", "POST", cut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSocket listener(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.Get(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/container/blob";

    auto server = std::async(std::launch::async, [&] {
      if (!Readable(listener.Get())) return;
      LocalSocket connection(::accept(listener.Get(), nullptr, nullptr));
      if (!ReadRequest(connection.Get())) return;
      if (!c.answer.empty()) ::send(connection.Get(), c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
    });

    CurlHttpTransport transport;
    const std::vector<uint8_t> body(std::string(c.method) == "POST" ? 10 : 0, 'b');
    HttpRequest request{c.method, url, {}, body, {}};
    try {
      transport.Send(request);
      ADD_FAILURE() << "a broken answer was taken whole";
    } catch (const StorageException& e) {
      EXPECT_EQ(IsTransient(e), c.transient) << e.what();
      EXPECT_EQ(e.HttpStatus(), 0);
    }
    server.get();
  }
}

}  // namespace
}  // namespace QorAzureStorage
