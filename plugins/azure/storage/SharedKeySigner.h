#pragma once
// Shared Key authorisation of storage requests: the string-to-sign of the
// blob service ("Shared Key") and of the table service ("Shared Key" for
// tables), and its HMAC-SHA256 signature under the account key.
//
// The canonicalised resource is "/" + account name + the request path exactly
// as sent (percent-encoded, base path of the endpoint included), so on the
// emulator's path-style endpoint the account appears twice. Blob requests add
// every query parameter (names lower-cased and sorted, values decoded); table
// requests add only "?comp=". Every header that is sent is signed as sent,
// Content-Type included. Pure functions; safe from any thread.

#include "plugins/azure/storage/HttpTransport.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace QorAzureStorage {

enum class SignedService { Blob, Table };

struct SignableRequest {
  std::string Method;
  std::string EncodedPath;  // starts with '/'
  // Decoded names and values, in the order they are sent.
  std::vector<std::pair<std::string, std::string>> Query;
  std::vector<HttpHeader> Headers;
};

std::string StringToSign(SignedService service, const SignableRequest& request, const std::string& accountName);

// Base64 of HMAC-SHA256(key, stringToSign).
std::string SignString(std::span<const uint8_t> key, const std::string& stringToSign);

}  // namespace QorAzureStorage
