/*
 * Turns a connection string into an account name, a decoded key and two endpoints. Parse splits
 * the text into a map of fields, checks name and key, then gives each service its explicit URL or
 * one built from protocol, name and suffix. Both kinds go through ParseEndpoint, so derived
 * addresses meet the same checks as given ones. Bad input leaves through Refuse, which takes no
 * argument, so no part of the string can slip into the error.
 */
#include "plugins/azure/storage/StorageAccount.h"

#include "plugins/azure/storage/Base64.h"
#include "plugins/azure/storage/StorageException.h"

#include <cctype>
#include <map>
#include <optional>

namespace QorAzureStorage {

namespace {

[[noreturn]] void Refuse() { throw StorageArgumentException(StorageAccount::InvalidConnectionStringText); }

std::string LowerKey(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Endpoint ParseEndpoint(const std::string& url) {
  Endpoint endpoint;
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) Refuse();
  endpoint.Scheme = LowerKey(url.substr(0, schemeEnd));
  if (endpoint.Scheme != "http" && endpoint.Scheme != "https") Refuse();
  const std::string rest = url.substr(schemeEnd + 3);
  // Besides a query or fragment this bars '@', so a URL with user information before the host is
  // refused: the rest is split into host, port and path alone.
  if (rest.find_first_of("?#@ ") != std::string::npos) Refuse();
  const size_t pathStart = rest.find('/');
  const std::string authority = rest.substr(0, pathStart);
  std::string path = pathStart == std::string::npos ? "" : rest.substr(pathStart);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.find("//") != std::string::npos) Refuse();
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    // At most five digits keep the value below 100000, so it cannot overflow before the range
    // check; 65536 passes the loop and is refused after it.
    if (port.empty() || port.size() > 5) Refuse();
    unsigned long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) Refuse();
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) Refuse();
    endpoint.Port = static_cast<uint16_t>(value);
    endpoint.Host = authority.substr(0, colon);
  } else {
    endpoint.Host = authority;
  }
  if (endpoint.Host.empty()) Refuse();
  endpoint.BasePath = path;
  return endpoint;
}

}  // namespace

std::string Endpoint::Origin() const {
  std::string origin = Scheme + "://" + Host;
  if (Port != 0) origin += ":" + std::to_string(Port);
  return origin + BasePath;
}

StorageAccount StorageAccount::Parse(const std::string& connectionString) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start < connectionString.size()) {
    size_t end = connectionString.find(';', start);
    if (end == std::string::npos) end = connectionString.size();
    const std::string field = connectionString.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;
    // Split at the first '=' only, because Base64 padding may put more of them at the end of the
    // key.
    const size_t equals = field.find('=');
    if (equals == std::string::npos || equals == 0) Refuse();
    // Keys of the connection string are case-insensitive; values are not.
    if (!fields.emplace(LowerKey(field.substr(0, equals)), field.substr(equals + 1)).second) Refuse();
  }
  auto take = [&](const char* name) -> std::optional<std::string> {
    const auto found = fields.find(name);
    // An empty value counts as absent: an empty BlobEndpoint falls back to the derived address,
    // while an empty AccountName is refused.
    if (found == fields.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };

  StorageAccount account;
  const auto name = take("accountname");
  const auto key = take("accountkey");
  if (!name || !key) Refuse();
  for (char c : *name) {
    // The name goes into a host name, the signed resource and the Authorization header, so
    // separators and line breaks must stay out of it.
    if (!std::isalnum(static_cast<unsigned char>(c))) Refuse();
  }
  account.name_ = *name;
  auto decoded = Base64Decode(*key);
  if (!decoded || decoded->empty()) Refuse();
  account.key_ = std::move(*decoded);

  const std::string protocol = LowerKey(take("defaultendpointsprotocol").value_or("https"));
  if (protocol != "http" && protocol != "https") Refuse();
  const std::string suffix = take("endpointsuffix").value_or("core.windows.net");
  const auto blob = take("blobendpoint");
  const auto table = take("tableendpoint");
  account.blob_ = ParseEndpoint(blob ? *blob : protocol + "://" + account.name_ + ".blob." + suffix);
  account.table_ = ParseEndpoint(table ? *table : protocol + "://" + account.name_ + ".table." + suffix);
  return account;
}

}  // namespace QorAzureStorage
