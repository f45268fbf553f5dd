#include "plugins/azure/storage/UriEncoding.h"

#include "plugins/azure/storage/StorageException.h"

namespace QorAzureStorage {

std::string PercentEncode(std::string_view text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += Hex[byte >> 4];
      encoded += Hex[byte & 15];
    }
  }
  return encoded;
}

std::string EncodePathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    throw StorageArgumentException("A request path segment may not be empty, \".\" or \"..\"");
  }
  return PercentEncode(segment);
}

std::string EncodeBlobPath(std::string_view blobName) {
  std::string encoded;
  size_t start = 0;
  while (true) {
    const size_t slash = blobName.find('/', start);
    encoded += EncodePathSegment(blobName.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return encoded;
    encoded += '/';
    start = slash + 1;
  }
}

}  // namespace QorAzureStorage
