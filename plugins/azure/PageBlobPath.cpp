/*
 * Turns configured paths into the blob names and prefixes that requests use. Both name builders
 * run Split first, so the whole path has been checked before its elements are counted, and the
 * count is asserted before the container is compared.
 */
#include "plugins/azure/PageBlobPath.h"

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorException.h"

namespace QorAzure::Filesystem {

namespace {

[[noreturn]] void RefusePath(const std::string& path) {
  std::string shown;
  // The cast keeps UTF-8 bytes from 0x80 up out of the control range where char is signed.
  for (const char c : path) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  throw QorMisc::FilesystemException("Page blob path '" + shown +
                                     "' has an empty, '.' or '..' element or a control character");
}

// Fails with the expression text the logs have always shown for this check.
void CheckContainer(const std::string& first, const std::string& container) {
  if (first != container) {
    QorMisc::FailAssertion(QOR_FUNCTION_NAME,
                           "pathComponents.front() == _cloudBlobContainer->name() && "
                           "\"pathComponents.front() == _cloudBlobContainer->name()\"");
  }
}

}  // namespace

std::vector<std::string> PageBlobPath::Split(const std::string& path) {
  std::vector<std::string> elements;
  std::string current;
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) RefusePath(path);
    if (c == '/' || c == '\\') {
      elements.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next element.
      current.clear();
    } else {
      current += c;
    }
  }
  // No separator follows the last element. An empty path thus yields one empty element and is
  // refused below, so front() is valid on each result.
  elements.push_back(std::move(current));
  for (const std::string& element : elements) {
    if (element.empty() || element == "." || element == "..") RefusePath(path);
  }
  return elements;
}

std::string PageBlobPath::ContainerOf(const std::string& path) { return Split(path).front(); }

std::string PageBlobPath::FileBlobName(const std::string& path, const std::string& container) {
  const std::vector<std::string> pathComponents = Split(path);
  QOR_ASSERT(pathComponents.size() >= 3 && "pathComponents.size() >= 3");
  CheckContainer(pathComponents.front(), container);
  std::string name;
  // Element 0 is the container and stays out of the name: c\a\b.dat gives a/b.dat.
  for (size_t i = 1; i < pathComponents.size(); ++i) {
    if (i > 1) name += '/';
    name += pathComponents[i];
  }
  return name;
}

std::string PageBlobPath::DirectoryPrefix(const std::string& path, const std::string& container) {
  std::string trimmed = path;
  // Only one separator goes: "c/a/" gives "a/", but "c/a//" still has an empty element and is
  // refused.
  if (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const std::vector<std::string> pathComponents = Split(trimmed);
  QOR_ASSERT(pathComponents.size() >= 2 && "pathComponents.size() >= 2");
  CheckContainer(pathComponents.front(), container);
  std::string prefix;
  for (size_t i = 1; i < pathComponents.size(); ++i) prefix += pathComponents[i] + '/';
  return prefix;
}

}  // namespace QorAzure::Filesystem
