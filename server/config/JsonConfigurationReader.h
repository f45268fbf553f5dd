#pragma once
// The JSON form of the configuration: one object whose camel-case members set
// 43 of the 56 keys ("datastoreMaxSize", "storageAccounts", ...); the queue
// sizes object names its members exactly as the queue types ("DataWriting").
// Members of other names are ignored (and reported, see below); absent or null
// members keep what the target holds. A "datastoreMaxSize" of 0 is refused
// like a value of the wrong range.

#include "server/config/DeserializationException.h"
#include "server/config/XmlServiceConfiguration.h"

#include <cstddef>
#include <string>
#include <vector>

namespace QorMisc {

// The deepest nesting of arrays and objects a configuration text may have.
// The form itself needs three levels; the JSON parser and printer recurse
// once per level, so a damaged text nested thousands of levels deep would
// overrun the stack instead of failing.
inline constexpr size_t MaxJsonConfigurationDepth = 64;

// Whether `text` (up to its first NUL byte) nests arrays and objects at most
// MaxJsonConfigurationDepth levels deep; brackets inside strings do not
// count. A text that is no JSON at all may pass: the parser names its fault.
bool JsonConfigurationDepthWithinLimit(const char* text);

// Parses `text` (up to its first NUL byte) and reads it into `configuration`,
// which should hold the defaults. Every error is a DeserializationException
// (108) naming the member, the value and what was expected (a text that does
// not parse: where and why; a root that is not an object: what it is), after
// which `configuration` holds the members read before the failure (a text
// nested deeper than MaxJsonConfigurationDepth is refused before anything is
// read); it is
// logged once as "Deserialization error: <message>" when a logger exists.
// With `unknownMembers`, the names of the members this reader does not know
// (at the root, in list elements and among the queue sizes, as paths such as
// "storageLocations[0].dataPth") are stored there, in text order. With
// `repeatedMembers`, the paths of the members given again in the same object
// (only the first of each name is read), once for each later one, in text
// order.
void ReadJsonConfiguration(const char* text, XmlServiceConfiguration& configuration,
                           std::vector<std::string>* unknownMembers = nullptr,
                           std::vector<std::string>* repeatedMembers = nullptr);

}  // namespace QorMisc
