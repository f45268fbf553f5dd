/*
 * Supplies two constant rule sets that differ only in their Special function, which picks a code
 * from the dynamic type of an exception. A match gives code 50; nullopt leaves the choice to the
 * common rule.
 */
#include "server/remoting/client/RemotingErrorRules.h"

#include "server/remoting/client/RemotingException.h"

#include <boost/system/system_error.hpp>

namespace QorRemoteCommon::Remoting {

namespace {

std::optional<QorDataStructs::QorErrorCodes> AnyRemotingFailureIs50(const std::exception& error) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and also
  // matches derived types such as NotVeryCriticalRemotingException.
  if (dynamic_cast<const RemotingException*>(&error) == nullptr) return std::nullopt;
  return QorDataStructs::QorRemotingGeneralCommunicationError;
}

std::optional<QorDataStructs::QorErrorCodes> AsioTransferFailureIs50(const std::exception& error) {
  if (dynamic_cast<const boost::system::system_error*>(&error) == nullptr) return std::nullopt;
  return QorDataStructs::QorRemotingGeneralCommunicationError;
}

constexpr QorMisc::ErrorCodeRules kClientBoundaryRules{.Special = &AnyRemotingFailureIs50};
constexpr QorMisc::ErrorCodeRules kListenerRules{.Special = &AsioTransferFailureIs50};

}  // namespace

const QorMisc::ErrorCodeRules& ClientBoundaryRules() noexcept { return kClientBoundaryRules; }

const QorMisc::ErrorCodeRules& ListenerRules() noexcept { return kListenerRules; }

}  // namespace QorRemoteCommon::Remoting
