#pragma once
// The services the dedupe cache client factory works through, filled once by
// the assembly: the configuration (the Redis instance list and the give-up
// time, read at every Create). Not owned; it outlives the factory.

namespace QorMisc {
class IServiceConfigurationProvider;
}  // namespace QorMisc

namespace QorCore {

struct DedupeCacheClientFactoryServices {
  QorMisc::IServiceConfigurationProvider& Configuration;
};

}  // namespace QorCore
