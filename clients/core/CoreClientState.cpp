/*
 * The local static makes concurrent first calls construct the state once.
 */
#include "clients/core/CoreClientState.h"

namespace QorCoreClient {

CoreClientState& CoreClientState::Instance() {
  static CoreClientState* const state = new CoreClientState();
  return *state;
}

}  // namespace QorCoreClient
