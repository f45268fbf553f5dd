#pragma once
// Everything the core client keeps, shared by every CoreClient object of the
// process: the instances, the worker pool with the record processor, the
// record pipelines' scratch buffers and the keys they are writing, the host's
// log callback and the dedupe-cache persist threshold.
//
// The object is made at first use and never destroyed: a host that ends
// without qor_shutdown must not have 128 workers joined, or servers stopped,
// by a destructor running at exit.
//
// Thread safety: each member guards itself (see its header).

#include "clients/core/DescriptorRegistry.h"
#include "clients/core/HostLog.h"
#include "clients/core/InFlightKeys.h"
#include "clients/core/ProcessingRuntime.h"
#include "clients/core/ScratchBufferPool.h"

#include <atomic>
#include <cstdint>

namespace QorCoreClient {

struct CoreClientState {
  static constexpr uint32_t kInitialPersistThreshold = 500;

  static CoreClientState& Instance();

  DescriptorRegistry Registry;
  ProcessingRuntime Runtime;
  ScratchBufferPool Buffers;
  InFlightKeys InFlight;
  HostLog Log;
  std::atomic<uint32_t> PersistThreshold{kInitialPersistThreshold};
};

}  // namespace QorCoreClient
