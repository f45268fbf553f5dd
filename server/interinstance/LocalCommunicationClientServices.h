#pragma once
// The service of the local communication client: the inter-instance service,
// built after the client (late-bound), which takes this instance's own
// compaction notices.

#include "server/foundation/util/LateBound.h"

namespace QorCore::InterInstanceCommunication {
class InterInstanceCommunicationService;

struct LocalCommunicationClientServices {
  // Bound before the first notice and unbound before the service ends; a
  // notice while it is unbound fails an assertion.
  const QorMisc::LateBound<InterInstanceCommunicationService>& InterInstanceService;
};

}  // namespace QorCore::InterInstanceCommunication
