#pragma once
// The log-file list of GetLogFilesDescriptionsList as the remoting reply
// carries it: one compact JSON array with one object per description, in list
// order, each with "Path" (the path up to its terminator, never past its
// field), "Size" and "ModificationTime", e.g.
//   [{"Path":"logs/qor_2024-01-02.1.log","Size":4096,"ModificationTime":-1}]
// An empty list is "[]". Strings are escaped as RapidJSON's Writer does:
// quotation mark and backslash with a backslash, control characters as \b,
// \t, \n, \f, \r or \u00XX; other bytes are copied unchanged.
//
// Stateless; any thread.

#include "qor/LogFileDescription.h"

#include <string>
#include <vector>

namespace QorRemoteServer::CallsWrapper {

std::string LogFileDescriptionsToJson(const std::vector<QorDataStructs::LogFileDescription>& descriptions);

}  // namespace QorRemoteServer::CallsWrapper
