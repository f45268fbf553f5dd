#pragma once
// The production transport, on libcurl. Connections are kept alive: each
// idle easy handle keeps its connection, and a request takes an idle handle
// (or makes one) for its duration. TLS peers and host names are always
// verified; no option turns that off. Request bodies are read from the
// caller's view and answer bodies written to the caller's target, without
// intermediate copies. A request whose kept-alive connection turns out to
// have been closed by the server before any answer is sent again on a new
// connection (curl's own rule), so that an idle connection the server
// dropped costs no failure; of the requests with a body only PUTs are, the
// ones that mean the same when done twice.
//
// Failures without an answer: CURLE_OPERATION_TIMEDOUT is Timeout,
// CURLE_COULDNT_RESOLVE_HOST UnresolvedName, CURLE_COULDNT_CONNECT Refused,
// a connection that broke before the whole answer came (CURLE_SEND_ERROR,
// CURLE_RECV_ERROR, CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE) Broken for a GET
// or HEAD, anything else Other; the text is curl's description and the
// method, never a header.
//
// Thread-safe: Send may run on any number of threads at once.

#include "plugins/azure/storage/HttpTransport.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace QorAzureStorage {

struct CurlTransportOptions {
  std::chrono::milliseconds ConnectTimeout{10'000};
  // The limit of one whole exchange.
  std::chrono::milliseconds RequestTimeout{120'000};
  // Bodies of answers that have no target (errors, listings) are cut off
  // beyond this many bytes as a transport failure.
  size_t MaxUntargetedBody = 64u << 20;
};

class CurlHttpTransport : public IHttpTransport {
 public:
  explicit CurlHttpTransport(CurlTransportOptions options = {});
  ~CurlHttpTransport() override;
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  HttpResponse Send(const HttpRequest& request) override;

 private:
  void* TakeHandle();
  void ReturnHandle(void* handle);

  CurlTransportOptions options_;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

}  // namespace QorAzureStorage
