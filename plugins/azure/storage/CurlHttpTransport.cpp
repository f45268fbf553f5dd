#include "plugins/azure/storage/CurlHttpTransport.h"

#include "plugins/azure/storage/StorageException.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace QorAzureStorage {

namespace {

// Idle handles kept for reuse beyond this many are closed.
constexpr size_t MaxIdleHandles = 64;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* handle = nullptr;
  size_t uploaded = 0;
  size_t maxBody = 0;
  bool overflow = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const auto body = exchange->request->Body;
  const size_t length = std::min(size * count, body.size() - exchange->uploaded);
  std::memcpy(buffer, body.data() + exchange->uploaded, length);
  exchange->uploaded += length;
  return length;
}

// curl rewinds the body to send a request again on a new connection when
// the kept-alive one it chose was closed by the server before any answer;
// without a rewind it fails such a request instead. Only PUTs are given one:
// every PUT here means the same when done twice (a block, a block list, a
// page, a row replaced whole), while a POST (a row inserted, a batch) or a
// MERGE done by a server that then dropped the connection would be done
// again, and its caller, which sends those once, told of a conflict.
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* exchange = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > exchange->request->Body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  exchange->uploaded = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
  const auto target = exchange->request->ResponseTarget;
  if (!target.empty() && status >= 200 && status < 300) {
    auto& written = exchange->response->TargetBytes;
    if (length > target.size() - written) {
      exchange->overflow = true;
      return 0;
    }
    std::memcpy(target.data() + written, data, length);
    written += length;
    return length;
  }
  if (length > exchange->maxBody - exchange->response->Body.size()) {
    exchange->overflow = true;
    return 0;
  }
  exchange->response->Body.append(data, length);
  return length;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  // A new status line (after 100 Continue or a redirect) starts a new set.
  if (line.rfind("HTTP/", 0) == 0) {
    exchange->response->Headers.clear();
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  exchange->response->Headers.push_back({std::move(name), std::string(value)});
  return length;
}

TransportFailure FailureOf(CURLcode code, const std::string& method) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST: return TransportFailure::UnresolvedName;
    case CURLE_COULDNT_CONNECT: return TransportFailure::Refused;
    // The connection reset or closed before the whole answer came. Only a
    // read is known to have changed nothing; any other request may have
    // been done by the server.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return method == "GET" || method == "HEAD" ? TransportFailure::Broken : TransportFailure::Other;
    default: return TransportFailure::Other;
  }
}

}  // namespace

CurlHttpTransport::CurlHttpTransport(CurlTransportOptions options) : options_(options) { GlobalInit(); }

CurlHttpTransport::~CurlHttpTransport() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* CurlHttpTransport::TakeHandle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  CURL* handle = curl_easy_init();
  if (handle == nullptr) throw StorageException(TransportFailure::Other, "curl_easy_init failed");
  return handle;
}

void CurlHttpTransport::ReturnHandle(void* handle) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < MaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpResponse CurlHttpTransport::Send(const HttpRequest& request) {
  CURL* handle = static_cast<CURL*>(TakeHandle());
  struct HandleReturn {
    CurlHttpTransport* transport;
    CURL* handle;
    curl_slist* headers = nullptr;
    ~HandleReturn() {
      curl_slist_free_all(headers);
      curl_easy_reset(handle);
      transport->ReturnHandle(handle);
    }
  } handleReturn{this, handle};

  HttpResponse response;
  Exchange exchange{&request, &response, handle, 0, options_.MaxUntargetedBody, false};

  for (const auto& header : request.Headers) {
    // curl sends the length of the body it is given; a second one would clash.
    if (HeaderNameEquals(header.Name, "Content-Length")) continue;
    const std::string line = header.Value.empty() ? header.Name + ";" : header.Name + ": " + header.Value;
    handleReturn.headers = curl_slist_append(handleReturn.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip: bodies are at most a few blocks.
  handleReturn.headers = curl_slist_append(handleReturn.headers, "Expect:");

  curl_easy_setopt(handle, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, handleReturn.headers);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.RequestTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);

  if (request.Method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.Method == "PUT" || request.Method == "POST" || request.Method == "MERGE") {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(handle, CURLOPT_READDATA, &exchange);
    if (request.Method == "PUT") {
      curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &SeekBody);
      curl_easy_setopt(handle, CURLOPT_SEEKDATA, &exchange);
    } else {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
  } else if (request.Method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  const CURLcode result = curl_easy_perform(handle);
  if (exchange.overflow) {
    throw StorageException(TransportFailure::Other, request.Method + " answer longer than the space given for it");
  }
  if (result != CURLE_OK) {
    throw StorageException(FailureOf(result, request.Method),
                           request.Method + " failed: " + curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.Status = static_cast<int>(status);
  return response;
}

}  // namespace QorAzureStorage
