#pragma once
// Reads the log-file list of a GetLogFilesDescriptionsList reply: one JSON
// array of objects with "Path" (a string of at most 254 bytes), "Size" (an
// unsigned 64-bit number) and "ModificationTime" (a signed 64-bit number), as
// the server writes it. A member that is absent leaves its field zero; other
// members are ignored.
//
// Errors: text that does not parse, or a value of the wrong kind, logs
// "Deserialization error: <check>" (when a logger exists) and throws a
// QorException with code 108 (QorDeserializationError) whose message is the
// failed check: "jsonValue.IsArray()", "jsonValue.IsObject()",
// "jsonValue.IsString()", "jsonValue.IsUint64()" or "jsonValue.IsInt64()".
//
// Stateless; any thread.

#include "qor/LogFileDescription.h"

#include <string_view>
#include <vector>

namespace QorRemoteClientCommon {

std::vector<QorDataStructs::LogFileDescription> ParseLogFileDescriptions(std::string_view text);

}  // namespace QorRemoteClientCommon
