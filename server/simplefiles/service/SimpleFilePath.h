#pragma once
// A simple file's path as work items carry it (4096 bytes, zero-terminated),
// and the rules every path handed to the simple file service keeps: at most
// 4,095 characters, not empty, no zero byte inside and no ".." component.
// Storage API callers name simple files by id, so their paths never break the
// rules; a path that does is refused with 8 (QorInvalidParameter) rather than
// reaching the file system.
//
// Pure functions; any thread.

#include <array>
#include <cstddef>
#include <string>

namespace QorCore {

using SimpleFilePath = std::array<char, 4096>;

inline constexpr size_t MaxSimpleFilePathLength = sizeof(SimpleFilePath) - 1;

// Throws InvalidOperationException with code 8 when `path` breaks the rules.
void CheckSimpleFilePath(const std::string& path);

// The text up to the first zero byte, or all 4096 bytes when there is none
// (which CheckSimpleFilePath then refuses). Never throws but for memory.
std::string SimpleFilePathText(const SimpleFilePath& path);

// The path in a zero-filled buffer; throws as CheckSimpleFilePath.
SimpleFilePath ToSimpleFilePath(const std::string& path);

// The one spelling of the file `path` names, for telling open files apart:
// without "." components and repeated or trailing separators ("d/./f",
// "d//f", "./d/f" and "d/f/" are all "d/f"). Purely lexical: ".." is refused
// before it matters, and links are not followed.
std::string SimpleFilePathKey(const std::string& path);

}  // namespace QorCore
