#pragma once
// A storage account as an account-key connection string describes it:
//   DefaultEndpointsProtocol=https;AccountName=<name>;AccountKey=<base64>
//   [;EndpointSuffix=<suffix>][;BlobEndpoint=<url>][;TableEndpoint=<url>]
// Without an explicit endpoint a service is at
// <protocol>://<name>.<blob|table>.<suffix> (suffix "core.windows.net").
// An explicit endpoint may carry a path (the emulator's
// "http://127.0.0.1:10000/devstoreaccount1"): requests go below that path
// and it is signed as sent.
//
// A connection string that does not parse is refused with the fixed text
// "Invalid storage connection string": the string itself, which holds the
// key, never reaches an error or a log. The object keeps the key and hands it
// only to the request signer. Immutable after parsing; safe to share.

#include <cstdint>
#include <string>
#include <vector>

namespace QorAzureStorage {

struct Endpoint {
  std::string Scheme;    // "http" or "https"
  std::string Host;      // host name or address, no port
  uint16_t Port = 0;     // 0: the scheme's default
  std::string BasePath;  // "" or "/segment[/segment...]", no trailing slash

  // scheme://host[:port] followed by BasePath.
  std::string Origin() const;
};

class StorageAccount {
 public:
  static constexpr const char* InvalidConnectionStringText = "Invalid storage connection string";

  // Throws StorageArgumentException(InvalidConnectionStringText) when a
  // field is missing, repeated, unknown-shaped, the key is not Base64, or an
  // endpoint is not an http(s) URL without query or fragment.
  static StorageAccount Parse(const std::string& connectionString);

  const std::string& Name() const { return name_; }
  const std::vector<uint8_t>& Key() const { return key_; }
  const Endpoint& BlobEndpoint() const { return blob_; }
  const Endpoint& TableEndpoint() const { return table_; }

 private:
  std::string name_;
  std::vector<uint8_t> key_;
  Endpoint blob_;
  Endpoint table_;
};

}  // namespace QorAzureStorage
