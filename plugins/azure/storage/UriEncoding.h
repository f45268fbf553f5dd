#pragma once
// Percent-encoding of the parts of a request URL that come from outside
// text (container, blob and table names, keys, query values), so that no
// such text can change the shape of a request. Everything but the unreserved
// characters (A-Z a-z 0-9 - . _ ~) is encoded as %XX of its UTF-8 bytes.
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace QorAzureStorage {

std::string PercentEncode(std::string_view text);

// One path segment. An empty segment, "." and ".." would be collapsed or
// reinterpreted on the way and are refused with StorageArgumentException.
std::string EncodePathSegment(std::string_view segment);

// A blob name may hold "/" (virtual folders): each "/"-separated part is
// encoded as a segment, so every part obeys the segment rule above.
std::string EncodeBlobPath(std::string_view blobName);

}  // namespace QorAzureStorage
