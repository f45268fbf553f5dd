#include "server/config/XmlConfigurationFile.h"

#include "server/foundation/errors/FormatString.h"
#include "server/foundation/errors/QorException.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

namespace QorMisc {

namespace {

constexpr const char* RootName = "ServiceConfiguration";

[[noreturn]] void ThrowFileError(const char* operation, int error, const std::string& path) {
  throw FilesystemException(FormatString("%s failed with %d for %s", operation, error, path));
}

// Closes the descriptor and removes the temporary file unless released.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string pathTemplate) : path_(std::move(pathTemplate)) {
    // mkstemp creates the file with mode 0600.
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) ThrowFileError("mkstemp", errno, path_);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (!released_) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void WriteAll(const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = write(fd_, content.data() + written, content.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowFileError("write", errno, path_);
      }
      written += static_cast<size_t>(n);
    }
    if (fsync(fd_) != 0) ThrowFileError("fsync", errno, path_);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) ThrowFileError("close", errno, path_);
  }

  void RenameTo(const std::string& target) {
    if (rename(path_.c_str(), target.c_str()) != 0) ThrowFileError("rename", errno, path_);
    released_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool released_ = false;
};

[[noreturn]] void ThrowUnreadable(const std::string& path, const std::string& reason) {
  throw QorException(QorDataStructs::QorInvalidConfiguration,
                     FormatString("Failed to load configuration file %s: %s", path, reason));
}

// The whole content of a regular file; anything else is refused.
std::string ReadConfigurationFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowUnreadable(path, FormatString("open failed with %d for %s", errno, path));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat status {};
  if (fstat(fd, &status) != 0) ThrowUnreadable(path, FormatString("fstat failed with %d for %s", errno, path));
  if (!S_ISREG(status.st_mode)) ThrowUnreadable(path, "not a regular file");
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowUnreadable(path, FormatString("read failed with %d for %s", errno, path));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// The byte offset of the first UTF-16 surrogate without its pair in a file the
// parser read as UTF-16, or -1. The parser's conversion to UTF-8 drops such a
// unit, which would quietly turn a path into another one.
int64_t LoneSurrogateOffset(const std::string& content, pugi::xml_encoding encoding) {
  const bool bigEndian = encoding == pugi::encoding_utf16_be;
  if (!bigEndian && encoding != pugi::encoding_utf16_le) return -1;
  const auto unitAt = [&](size_t offset) {
    const auto first = static_cast<unsigned char>(content[offset]);
    const auto second = static_cast<unsigned char>(content[offset + 1]);
    return static_cast<uint16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  };
  const auto isHigh = [](uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  const auto isLow = [](uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  for (size_t offset = 0; offset + 1 < content.size(); offset += 2) {
    const uint16_t unit = unitAt(offset);
    if (isLow(unit)) return static_cast<int64_t>(offset);
    if (!isHigh(unit)) continue;
    if (offset + 3 >= content.size() || !isLow(unitAt(offset + 2))) return static_cast<int64_t>(offset);
    offset += 2;
  }
  return -1;
}

// Whether `text` holds a character reference ("&#0;", "&#x110000;") to NUL or
// beyond the last character. The parser puts a NUL in place for the former and
// for those of the latter that wrap to 0 in 32 bits, and an attribute's value
// then ends there, which would quietly cut a path short.
bool HoldsReferenceToNoCharacter(const char* text) {
  for (const char* at = std::strstr(text, "&#"); at != nullptr; at = std::strstr(at + 2, "&#")) {
    const char* digits = at + 2;
    const bool hex = *digits == 'x';
    if (hex) ++digits;
    uint64_t value = 0;
    const char* end = digits;
    for (; std::isxdigit(static_cast<unsigned char>(*end)) && (hex || std::isdigit(static_cast<unsigned char>(*end)));
         ++end) {
      const int digit = std::isdigit(static_cast<unsigned char>(*end))
                            ? *end - '0'
                            : std::tolower(static_cast<unsigned char>(*end)) - 'a' + 10;
      value = std::min<uint64_t>(value * (hex ? 16 : 10) + static_cast<uint64_t>(digit), 0x110000);
    }
    if (end != digits && *end == ';' && (value == 0 || value > 0x10FFFF)) return true;
  }
  return false;
}

// "attribute \"<name>\" of <element>" for the first attribute holding such a
// reference, read from the file's text with references left as written; empty
// when there is none.
std::string AttributeWithReferenceToNoCharacter(pugi::xml_document& raw) {
  struct Walker : pugi::xml_tree_walker {
    std::string found;
    bool for_each(pugi::xml_node& node) override {
      for (const pugi::xml_attribute attribute : node.attributes()) {
        if (HoldsReferenceToNoCharacter(attribute.value())) {
          found = FormatString("attribute \"%s\" of %s", attribute.name(), node.name());
          return false;
        }
      }
      return true;
    }
  } walker;
  raw.traverse(walker);
  return walker.found;
}

// Whether the text, past a UTF-8 byte-order mark and white space, opens a
// JSON object or array.
bool LooksLikeJson(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
}

}  // namespace

std::unique_ptr<XmlServiceConfiguration> LoadXmlConfigurationFile(const std::string& path,
                                                                  std::vector<std::string>* unknownKeys) {
  const std::string content = ReadConfigurationFile(path);
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(content.data(), content.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    // A host reads a file as JSON by its name only: a JSON text under
    // another name would fail here with a reason that points nowhere near
    // the name.
    if (LooksLikeJson(content)) {
      throw QorException(QorDataStructs::QorInvalidConfiguration,
                         FormatString("Failed to load configuration file %s: it holds JSON, and only a file named "
                                      "*.json is read as JSON (as XML: %s at offset %d)",
                                      path, result.description(), result.offset));
    }
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("Failed to load configuration file %s: %s at offset %d", path,
                                    result.description(), result.offset));
  }
  if (const int64_t offset = LoneSurrogateOffset(content, result.encoding); offset >= 0) {
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("Failed to load configuration file %s: lone UTF-16 surrogate at offset %lld", path,
                                    static_cast<long long>(offset)));
  }
  pugi::xml_document raw;
  raw.load_buffer(content.data(), content.size(), pugi::parse_default & ~pugi::parse_escapes, pugi::encoding_auto);
  if (const std::string where = AttributeWithReferenceToNoCharacter(raw); !where.empty()) {
    // The value itself is not shown: it may be a secret.
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("Failed to load configuration file %s: %s holds a reference to no character "
                                    "(&#0; or beyond &#x10FFFF;)",
                                    path, where));
  }
  const pugi::xml_node root = document.child(RootName);
  if (!root) {
    throw QorException(QorDataStructs::QorInvalidConfiguration,
                       FormatString("Configuration file %s has no \"%s\" element", path, RootName));
  }
  auto configuration = std::make_unique<XmlServiceConfiguration>(root);
  if (unknownKeys != nullptr) *unknownKeys = UnknownConfigurationKeys(root);
  return configuration;
}

std::string FormatXmlConfiguration(const IServiceConfiguration& configuration, bool withInternalKeys) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("utf-8");
  configuration.SaveToXml(document.append_child(RootName), withInternalKeys);
  std::ostringstream out;
  document.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

void SaveXmlConfigurationFile(const IServiceConfiguration& configuration, const std::string& path,
                              bool withInternalKeys) {
  const std::string content = FormatXmlConfiguration(configuration, withInternalKeys);
  TemporaryFile file(path + ".XXXXXX");
  file.WriteAll(content);
  file.RenameTo(path);
}

}  // namespace QorMisc
