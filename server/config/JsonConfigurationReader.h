#pragma once
// The JSON form of the configuration: one object whose camel-case members set
// 42 of the 55 keys ("datastoreMaxSize", "storageAccounts", ...); the queue
// sizes object names its members exactly as the queue types ("DataWriting").
// Members of other names are ignored; absent or null members keep what the
// target holds.

#include "server/config/DeserializationException.h"
#include "server/config/XmlServiceConfiguration.h"

namespace QorMisc {

// Parses `text` (up to its first NUL byte) and reads it into `configuration`,
// which should hold the defaults. A text that does not parse, or whose root is
// not an object, fails with "jsonValue.IsObject()"; every error is a
// DeserializationException (108), after which `configuration` holds the members
// read before the failure.
void ReadJsonConfiguration(const char* text, XmlServiceConfiguration& configuration);

}  // namespace QorMisc
