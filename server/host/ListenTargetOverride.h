#pragma once
// The JSON configuration text with the listener's place taken from --listen
// instead of the text's "port" and "listenAddress".
//
// The configuration reader takes the first member of a name and ignores any
// later one, so the override removes every "port" and "listenAddress" the
// text has before adding its own: a copy left behind would silently keep the
// listener where the text put it. The other members keep their order, so
// that of a member given twice the same copy counts as without the override.
//
// A text that is no JSON object, or one nested deeper than the configuration
// reader accepts, comes back unchanged: the reader then names what is wrong
// with it. Thread safety: none needed, the function keeps no state.

#include "server/host/HostCommandLine.h"

#include <string>

namespace QorHost {

std::string WithListenTarget(const std::string& json, const ListenTarget& target);

}  // namespace QorHost
