#pragma once
// Reads the log-file list of a GetLogFilesDescriptionsList reply: one JSON
// array of objects with "Path" (a string of at most 254 bytes), "Size" (an
// unsigned 64-bit number) and "ModificationTime" (a signed 64-bit number), as
// the server writes it. A member that is absent leaves its field zero; other
// members are ignored, and so is a repeated one after its first occurrence.
//
// The reply comes from the peer: the text is read as a stream (no document
// tree), once to check and count it and once into the result, which is
// allocated at its size; nesting is bounded, and so is the number of entries
// (MaxLogFileDescriptions). Each entry takes 271 bytes however short its
// element, so without the bound a reply of 64 MiB of "{}," would cost about
// 6 GB.
//
// Errors: text that does not parse (or nests deeper than
// MaxLogFileDescriptionsDepth), or a value of the wrong kind, logs
// "Deserialization error: <check>" (when a logger exists) and throws a
// QorException with code 108 (QorDeserializationError) whose message is the
// failed check: "jsonValue.IsArray()", "jsonValue.IsObject()",
// "jsonValue.IsString()", "jsonValue.IsUint64()", "jsonValue.IsInt64()" or,
// for a list of more entries than the bound, "count <= MaxLogFileDescriptions".
// Text that does not parse wins over any other failure; otherwise the first
// failing element reports, its members checked in the order Path, Size,
// ModificationTime.
//
// Stateless; any thread.

#include "qor/LogFileDescription.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace QorRemoteClientCommon {

// The server lists one entry per file of its log folder, far fewer than this;
// the bound keeps the result within about 71 MB.
inline constexpr size_t MaxLogFileDescriptions = size_t{1} << 18;
// Containers open at once, the root array included; the server writes 2.
inline constexpr size_t MaxLogFileDescriptionsDepth = 64;

std::vector<QorDataStructs::LogFileDescription> ParseLogFileDescriptions(std::string_view text);

}  // namespace QorRemoteClientCommon
