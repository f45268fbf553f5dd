/*
 * Picks the address text by which this instance identifies itself; when the lookup throws, an
 * empty address list is used instead, so the caller still gets an answer.
 */
#include "server/coordination/messages/InstanceAddress.h"

#include "server/foundation/logging/LogWriter.h"
#include "server/foundation/util/LocalAddresses.h"

namespace QorCore {

std::string PickInstanceAddress() {
  try {
    return QorMisc::PickLocalAddress(QorMisc::GetLocalIpv4Addresses());
  } catch (const std::exception& e) {
    QOR_LOG_EXCEPTION(QorLogger::LogService::Unspecified, QorLogger::LogSeverity::Warning, e, "%s",
                      "Local addresses are unknown; 127.0.0.1 is used");
    return QorMisc::PickLocalAddress({});
  }
}

}  // namespace QorCore
