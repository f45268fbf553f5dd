#pragma once
// The XML configuration file on disk: a document whose element
// "ServiceConfiguration" sits directly under the document node.
//
// Loading never falls back to the defaults silently: a file that cannot be
// opened or read, is not well-formed XML (a file in UTF-16 with a surrogate
// without its pair included, and an attribute with a character reference to
// NUL or beyond U+10FFFF, named without its value), or has no "ServiceConfiguration"
// element fails with QorException 106 (QorInvalidConfiguration) naming the path
// and the parser's reason (for a text that opens a JSON object or array, also
// that it holds JSON, which only a file named *.json is read as). Bad values
// fail as XmlServiceConfiguration says.
//
// Saving writes the whole file or nothing: the text goes to a new file in the
// same directory, created with mode 0600 (the file holds connection strings and
// passwords), flushed to disk and renamed over the target. Failures throw
// FilesystemException (code 14) with errno.

#include "server/config/IServiceConfiguration.h"
#include "server/config/XmlServiceConfiguration.h"

#include <memory>
#include <string>
#include <vector>

namespace QorMisc {

// With `unknownKeys`, also the names of the root's elements that name no key
// (UnknownConfigurationKeys), for a host to show.
std::unique_ptr<XmlServiceConfiguration> LoadXmlConfigurationFile(const std::string& path,
                                                                  std::vector<std::string>* unknownKeys = nullptr);

// A UTF-8 document with a declaration, tab-indented, whose "ServiceConfiguration"
// element holds what SaveToXml writes. The same configuration always gives the
// same bytes.
std::string FormatXmlConfiguration(const IServiceConfiguration& configuration, bool withInternalKeys);

void SaveXmlConfigurationFile(const IServiceConfiguration& configuration, const std::string& path,
                              bool withInternalKeys);

}  // namespace QorMisc
