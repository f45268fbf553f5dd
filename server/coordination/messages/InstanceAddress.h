#pragma once

#include <string>

namespace QorCore {

// The address text this instance presents in its client identities: the
// first local IPv4 address in 10.0.0.0/16, else "127.0.0.1". A host name that
// does not resolve is logged (warning) and gives "127.0.0.1", so that a host
// without name resolution can still run alone.
std::string PickInstanceAddress();

}  // namespace QorCore
