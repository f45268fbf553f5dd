#pragma once
// A transport for tests: answers requests from a script of outcomes (a
// status with an optional error body, or a transport failure) and, once the
// script is used up, passes them to an inner transport (or answers 200 with
// no body when there is none). Records every request it sees, without
// bodies. Thread-safe.

#include "plugins/azure/storage/HttpTransport.h"
#include "plugins/azure/storage/StorageException.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QorTest {

struct ScriptedOutcome {
  int Status = 200;
  std::string ErrorCode;     // sent as x-ms-error-code when not empty
  std::string ErrorMessage;  // sent as an XML error body when not empty
  std::optional<QorAzureStorage::TransportFailure> Failure;  // no answer at all

  static ScriptedOutcome Answer(int status, std::string code = {}, std::string message = {}) {
    return {status, std::move(code), std::move(message), std::nullopt};
  }
  static ScriptedOutcome Fail(QorAzureStorage::TransportFailure failure) { return {0, {}, {}, failure}; }
};

struct SeenRequest {
  std::string Method;
  std::string Url;
  std::vector<QorAzureStorage::HttpHeader> Headers;
  size_t BodySize = 0;
};

class ScriptedHttpTransport : public QorAzureStorage::IHttpTransport {
 public:
  explicit ScriptedHttpTransport(std::shared_ptr<QorAzureStorage::IHttpTransport> inner = nullptr)
      : inner_(std::move(inner)) {}

  void Script(ScriptedOutcome outcome);
  std::vector<SeenRequest> Requests() const;
  size_t Remaining() const;

  QorAzureStorage::HttpResponse Send(const QorAzureStorage::HttpRequest& request) override;

 private:
  std::shared_ptr<QorAzureStorage::IHttpTransport> inner_;
  mutable std::mutex mutex_;
  std::deque<ScriptedOutcome> script_;
  std::vector<SeenRequest> seen_;
};

}  // namespace QorTest
