#pragma once
// Dates, versions, signs and sends one request to a blob or table endpoint,
// and turns an unaccepted answer into a StorageException with the service's
// status, error code and the first line of its message (from the XML or JSON
// error body, or the x-ms-error-code header of a body-less answer).
//
// Every request carries x-ms-version 2021-12-02 and an x-ms-date of now. The
// account key is used only for the signature; nothing it sends or throws
// holds the key or the Authorization header. Thread-safe: the account and
// transport are shared read-only.

#include "plugins/azure/storage/HttpTransport.h"
#include "plugins/azure/storage/SharedKeySigner.h"
#include "plugins/azure/storage/StorageAccount.h"
#include "plugins/azure/storage/StorageException.h"

#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace QorAzureStorage {

inline constexpr const char* StorageApiVersion = "2021-12-02";

class StorageRequestSender {
 public:
  StorageRequestSender(std::shared_ptr<const StorageAccount> account, std::shared_ptr<IHttpTransport> transport,
                       SignedService service);

  // `request.EncodedPath` is below the endpoint's base path. Returns the
  // answer when its status is one of `accepted`, else throws
  // StorageException. Transport failures pass as the transport threw them.
  HttpResponse Send(SignableRequest request, std::initializer_list<int> accepted,
                    std::span<const uint8_t> body = {}, std::span<uint8_t> target = {}) const;

  const StorageAccount& Account() const { return *account_; }
  const Endpoint& ServiceEndpoint() const { return *endpoint_; }

  // The exception for an answer whose status the caller does not accept.
  static StorageException ErrorFromResponse(const HttpResponse& response);
  // A create's 409 means "it is there already" only when its error code (in
  // a header or the error document) is `existsCode` or names no cause: the
  // service answers 409 too for a container or table still being deleted,
  // in which nothing exists or can be made. Throws that error otherwise.
  static void RefuseConflictOtherThan(const HttpResponse& response, std::string_view existsCode);

 private:
  std::shared_ptr<const StorageAccount> account_;
  std::shared_ptr<IHttpTransport> transport_;
  SignedService service_;
  const Endpoint* endpoint_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" of the current time.
std::string HttpDateNow();

}  // namespace QorAzureStorage
