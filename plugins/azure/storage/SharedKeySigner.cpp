/*
 * Builds the text that a Shared Key signature covers and signs it. StringToSign picks the layout
 * by service: a short one for tables, and for blobs a fixed run of header lines, the sorted x-ms-
 * headers, the resource and the query. SignString then turns that text into the signature. The
 * request must already hold its final path and headers, since anything added later is not covered.
 */
#include "plugins/azure/storage/SharedKeySigner.h"

#include "plugins/azure/storage/Base64.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace QorAzureStorage {

namespace {

std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A missing header yields an empty string, so its line in the string-to-sign stays as a bare line
// break and the later lines keep their position.
std::string HeaderValue(const SignableRequest& request, std::string_view name) {
  for (const auto& header : request.Headers) {
    if (HeaderNameEquals(header.Name, name)) return header.Value;
  }
  return {};
}

// "x-ms-name:value\n" for every x-ms- header, names lower-cased and sorted,
// values trimmed.
std::string CanonicalHeaders(const SignableRequest& request) {
  std::map<std::string, std::string> headers;
  for (const auto& header : request.Headers) {
    std::string name = LowerAscii(header.Name);
    if (name.rfind("x-ms-", 0) != 0) continue;
    std::string value = header.Value;
    // An all-space value becomes empty: find_first_not_of gives npos, which erases everything,
    // then npos + 1 wraps to 0 and the second erase has nothing left to remove.
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    headers[name] = value;
  }
  std::string text;
  for (const auto& [name, value] : headers) text += name + ":" + value + "\n";
  return text;
}

}  // namespace

std::string StringToSign(SignedService service, const SignableRequest& request, const std::string& accountName) {
  const std::string resource = "/" + accountName + request.EncodedPath;
  if (service == SignedService::Table) {
    std::string text = request.Method + "\n" + HeaderValue(request, "Content-MD5") + "\n" +
                       HeaderValue(request, "Content-Type") + "\n" + HeaderValue(request, "x-ms-date") + "\n" +
                       resource;
    for (const auto& [name, value] : request.Query) {
      if (LowerAscii(name) == "comp") return text + "?comp=" + value;
    }
    return text;
  }

  std::string contentLength = HeaderValue(request, "Content-Length");
  // The blob service expects an empty line for a zero length, so a PUT without a body is signed
  // with no number there.
  if (contentLength == "0") contentLength.clear();
  std::string text = request.Method + "\n";
  for (const std::string_view name : {"Content-Encoding", "Content-Language"}) text += HeaderValue(request, name) + "\n";
  text += contentLength + "\n";
  for (const std::string_view name : {"Content-MD5", "Content-Type", "Date", "If-Modified-Since", "If-Match",
                                      "If-None-Match", "If-Unmodified-Since", "Range"}) {
    text += HeaderValue(request, name) + "\n";
  }
  text += CanonicalHeaders(request) + resource;
  std::map<std::string, std::vector<std::string>> query;
  // Repeated parameters join under one lower-cased name: a=2 and A=1 give the line a:1,2.
  for (const auto& [name, value] : request.Query) query[LowerAscii(name)].push_back(value);
  for (auto& [name, values] : query) {
    std::sort(values.begin(), values.end());
    text += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + values[i];
  }
  return text;
}

std::string SignString(std::span<const uint8_t> key, const std::string& stringToSign) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), digest, &length) ==
      nullptr) {
    throw std::runtime_error("HMAC-SHA256 of a request signature failed");
  }
  return Base64Encode(std::span<const uint8_t>(digest, length));
}

}  // namespace QorAzureStorage
