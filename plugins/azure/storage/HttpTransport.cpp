/*
 * Finds response headers by a linear scan that compares names without regard to case; the request
 * signer uses the same comparison.
 */
#include "plugins/azure/storage/HttpTransport.h"

#include <cctype>

namespace QorAzureStorage {

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for a negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const std::string* HttpResponse::FindHeader(std::string_view name) const {
  for (const auto& header : Headers) {
    if (HeaderNameEquals(header.Name, name)) return &header.Value;
  }
  return nullptr;
}

}  // namespace QorAzureStorage
