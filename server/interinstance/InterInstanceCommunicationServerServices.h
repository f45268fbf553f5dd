#pragma once
// The services of the inter-instance listener: the inter-instance service
// that answers the peers' notices, the instance registry that names them,
// and the inter-instance client whose connection attempts end before the
// listener stops. None is owned; all outlive the listener.

namespace QorMisc {
class IInstanceInfoProvider;
}  // namespace QorMisc

namespace QorCore::InterInstanceCommunication {
class IInterInstanceCommunicationClient;
class InterInstanceCommunicationService;

struct InterInstanceCommunicationServerServices {
  InterInstanceCommunicationService& Service;
  QorMisc::IInstanceInfoProvider& Instances;
  IInterInstanceCommunicationClient& Peers;
};

}  // namespace QorCore::InterInstanceCommunication
