#include "plugins/azure/storage/TransientFailure.h"

namespace QorAzureStorage {

namespace {

constexpr int TransientTimeoutCode = 12002;
constexpr int TransientUnresolvedNameCode = 12007;

}  // namespace

bool IsTransientStatus(int httpStatus) {
  switch (httpStatus) {
    case 206:
    case 408:
    case 500:
    case 502:
    case 503:
      return true;
    default:
      return false;
  }
}

bool IsTransient(const StorageException& failure) {
  switch (failure.Transport()) {
    case TransportFailure::None: return IsTransientStatus(failure.HttpStatus());
    case TransportFailure::Timeout:
    case TransportFailure::UnresolvedName:
    case TransportFailure::Broken:
      return true;
    case TransportFailure::Refused:
    case TransportFailure::Other: return false;
  }
  return false;
}

int ReportedFailureCode(const StorageException& failure) {
  switch (failure.Transport()) {
    case TransportFailure::Timeout: return TransientTimeoutCode;
    case TransportFailure::UnresolvedName: return TransientUnresolvedNameCode;
    case TransportFailure::None:
    case TransportFailure::Refused:
    case TransportFailure::Broken:
    case TransportFailure::Other: break;
  }
  return failure.HttpStatus();
}

}  // namespace QorAzureStorage
