#pragma once
// What the wiring functions ask of the services structure: the service a
// member holds, by reference. A member still empty when its user is wired is
// a fault of the assembly's order: InvalidOperationException "The assembly
// has not built <name> yet" (or "... <name> with its internal view yet" when
// the service lacks the view its user needs), before the user is built.

#include "server/foundation/errors/QorException.h"

#include <memory>
#include <string>

namespace QorServer {

template <typename T>
T& WiringNeed(const std::shared_ptr<T>& member, const char* name) {
  if (!member) throw QorMisc::InvalidOperationException(std::string("The assembly has not built ") + name + " yet");
  return *member;
}

template <typename Internal, typename T>
Internal& WiringNeedInternal(const std::shared_ptr<T>& member, const char* name) {
  auto* internal = dynamic_cast<Internal*>(&WiringNeed(member, name));
  if (internal == nullptr) {
    throw QorMisc::InvalidOperationException(std::string("The assembly has not built ") + name +
                                             " with its internal view yet");
  }
  return *internal;
}

}  // namespace QorServer
