#pragma once
// One HTTP exchange as the storage clients see it, and the transport that
// carries it. The production transport is CurlHttpTransport; tests put a
// scripted one in its place to produce the statuses and failures a real
// service rarely does.
//
// Bodies are not copied: the request body is a view of the caller's bytes,
// and a caller that expects a success body of known size gives a target span
// that the transport fills directly. Views must stay valid until Send
// returns.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace QorAzureStorage {

struct HttpHeader {
  std::string Name;
  std::string Value;
};

struct HttpRequest {
  std::string Method;
  std::string Url;  // path percent-encoded, query included
  std::vector<HttpHeader> Headers;
  std::span<const uint8_t> Body;
  // When not empty: the body of a 2xx answer is written here and must not be
  // longer (a longer one is a transport failure of kind Other). Other answers
  // land in HttpResponse::Body.
  std::span<uint8_t> ResponseTarget;
};

struct HttpResponse {
  int Status = 0;
  std::vector<HttpHeader> Headers;  // names in lower case
  std::string Body;
  uint64_t TargetBytes = 0;  // bytes written into the request's ResponseTarget

  // The first header of that name (any case), or null.
  const std::string* FindHeader(std::string_view name) const;
};

// Thread safety: Send may be called from several threads at once.
class IHttpTransport {
 public:
  virtual ~IHttpTransport() = default;
  // Returns any answer, whatever its status. A request that got no complete
  // answer throws StorageException with its TransportFailure.
  virtual HttpResponse Send(const HttpRequest& request) = 0;
};

// Case-insensitive ASCII comparison of header names.
bool HeaderNameEquals(std::string_view a, std::string_view b);

}  // namespace QorAzureStorage
