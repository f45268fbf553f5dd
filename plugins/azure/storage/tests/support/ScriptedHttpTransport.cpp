/*
 * Records each request and answers it with the next scripted outcome. Once the queue is empty,
 * requests go to the inner transport or get a plain 200. One mutex guards both queue and record.
 */
#include "plugins/azure/storage/tests/support/ScriptedHttpTransport.h"

namespace QorTest {

void ScriptedHttpTransport::Script(ScriptedOutcome outcome) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(outcome));
}

std::vector<SeenRequest> ScriptedHttpTransport::Requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

size_t ScriptedHttpTransport::Remaining() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

QorAzureStorage::HttpResponse ScriptedHttpTransport::Send(const QorAzureStorage::HttpRequest& request) {
  std::optional<ScriptedOutcome> outcome;
  {
    // Held only while recording and taking an outcome, so a slow inner transport does not block
    // other threads.
    std::lock_guard lock(mutex_);
    seen_.push_back({request.Method, request.Url, request.Headers, request.Body.size()});
    if (!script_.empty()) {
      outcome = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (!outcome) {
    if (inner_) return inner_->Send(request);
    QorAzureStorage::HttpResponse ok;
    ok.Status = 200;
    return ok;
  }
  if (outcome->Failure) {
    throw QorAzureStorage::StorageException(*outcome->Failure, "scripted " + request.Method + " failure");
  }
  QorAzureStorage::HttpResponse response;
  response.Status = outcome->Status;
  if (!outcome->ErrorCode.empty()) response.Headers.push_back({"x-ms-error-code", outcome->ErrorCode});
  // An answer to HEAD carries no body, so there the code travels in the header alone.
  if (!outcome->ErrorMessage.empty() && request.Method != "HEAD") {
    response.Headers.push_back({"content-type", "application/xml"});
    response.Body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + outcome->ErrorCode +
                    "</Code><Message>" + outcome->ErrorMessage + "\nRequestId:0</Message></Error>";
  }
  return response;
}

}  // namespace QorTest
