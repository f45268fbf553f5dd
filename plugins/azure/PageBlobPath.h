#pragma once
// The paths of page-blob files: "<container>/<directory>.../<file>", split
// on "/" and "\" alike, so c/a/b.dat and c\a\b.dat name the blob a/b.dat of
// the container c. A directory is a blob-name prefix ending in "/".
//
// Paths come from configuration and callers, so an element that is empty,
// "." or "..", or that holds a control character, is refused before any
// request (FilesystemException); a directory path may end in one separator.
// Too few elements or another container are assertion failures with the
// texts callers log. Text stays UTF-8: elements are kept byte for byte.
// Pure functions; safe from any thread.

#include <string>
#include <vector>

namespace QorAzure::Filesystem {

class PageBlobPath {
 public:
  // The elements of a path, checked as above.
  static std::vector<std::string> Split(const std::string& path);
  // The blob name of a file path of `container`: at least three elements.
  static std::string FileBlobName(const std::string& path, const std::string& container);
  // The prefix of a directory path of `container` ("a1/b/"): at least two
  // elements.
  static std::string DirectoryPrefix(const std::string& path, const std::string& container);
  // The first element of any path.
  static std::string ContainerOf(const std::string& path);
};

}  // namespace QorAzure::Filesystem
