/*
 * Sends one signed request and turns the answer into a result or an exception. Send completes the
 * path and headers, signs that state, builds the URL from the same path and query and hands it to
 * the transport; a status outside the accepted list is thrown through ErrorFromResponse.
 * RefuseConflictOtherThan serves callers that accept 409 and must still tell an existing item from
 * other conflicts.
 */
#include "plugins/azure/storage/StorageRequestSender.h"

#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/UriEncoding.h"

#include <pugixml.hpp>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace QorAzureStorage {

std::string HttpDateNow() {
  // The names come from fixed tables rather than strftime, because HTTP dates need the English
  // ones whatever the process locale is.
  static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[utc.tm_wday % 7], utc.tm_mday,
                Months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// endpoint_ points into the account object, which account_ keeps alive. account_ is declared
// first, so it is set before endpoint_ is taken from it.
StorageRequestSender::StorageRequestSender(std::shared_ptr<const StorageAccount> account,
                                           std::shared_ptr<IHttpTransport> transport, SignedService service)
    : account_(std::move(account)),
      transport_(std::move(transport)),
      service_(service),
      endpoint_(service == SignedService::Blob ? &account_->BlobEndpoint() : &account_->TableEndpoint()) {}

HttpResponse StorageRequestSender::Send(SignableRequest request, std::initializer_list<int> accepted,
                                        std::span<const uint8_t> body, std::span<uint8_t> target) const {
  // Must precede signing: the signed path includes the base path, and the URL below is built from
  // the same string.
  request.EncodedPath = endpoint_->BasePath + request.EncodedPath;
  request.Headers.push_back({"x-ms-date", HttpDateNow()});
  request.Headers.push_back({"x-ms-version", StorageApiVersion});
  // These methods announce a body length even when it is zero; others go without the header, and
  // the blob layout signs an empty line for them.
  if (request.Method == "PUT" || request.Method == "POST" || request.Method == "MERGE") {
    request.Headers.push_back({"Content-Length", std::to_string(body.size())});
  }
  const std::string signature = SignString(account_->Key(), StringToSign(service_, request, account_->Name()));

  HttpRequest http;
  http.Method = request.Method;
  http.Url = endpoint_->Scheme + "://" + endpoint_->Host;
  if (endpoint_->Port != 0) http.Url += ":" + std::to_string(endpoint_->Port);
  http.Url += request.EncodedPath;
  char separator = '?';
  for (const auto& [name, value] : request.Query) {
    http.Url += separator + PercentEncode(name) + "=" + PercentEncode(value);
    separator = '&';
  }
  // The headers are moved out only after signing has read them. Authorization comes last because
  // it cannot be part of what it signs.
  http.Headers = std::move(request.Headers);
  http.Headers.push_back({"Authorization", "SharedKey " + account_->Name() + ":" + signature});
  http.Body = body;
  http.ResponseTarget = target;

  HttpResponse response = transport_->Send(http);
  if (std::find(accepted.begin(), accepted.end(), response.Status) == accepted.end()) {
    throw ErrorFromResponse(response);
  }
  return response;
}

void StorageRequestSender::RefuseConflictOtherThan(const HttpResponse& response, std::string_view existsCode) {
  if (response.Status != 409) return;
  StorageException error = ErrorFromResponse(response);
  if (!error.ErrorCode().empty() && error.ErrorCode() != existsCode) throw error;
}

StorageException StorageRequestSender::ErrorFromResponse(const HttpResponse& response) {
  std::string code;
  std::string message;
  // The header gives the first candidate for the code; a code found in the body replaces it, and a
  // body that does not parse leaves it in place.
  if (const std::string* header = response.FindHeader("x-ms-error-code")) code = *header;
  const std::string* type = response.FindHeader("Content-Type");
  const bool json = type != nullptr && type->find("json") != std::string::npos;
  if (!response.Body.empty() && json) {
    rapidjson::Document document;
    document.Parse(response.Body.data(), response.Body.size());
    if (!document.HasParseError() && document.IsObject()) {
      // The expected shape is {"odata.error":{"code":"X","message":{"value":"Y"}}}. Types are
      // checked level by level because RapidJSON asserts when a value is read as the wrong one.
      const auto error = document.FindMember("odata.error");
      if (error != document.MemberEnd() && error->value.IsObject()) {
        const auto codeMember = error->value.FindMember("code");
        if (codeMember != error->value.MemberEnd() && codeMember->value.IsString()) {
          code = codeMember->value.GetString();
        }
        const auto messageMember = error->value.FindMember("message");
        if (messageMember != error->value.MemberEnd() && messageMember->value.IsObject()) {
          const auto value = messageMember->value.FindMember("value");
          if (value != messageMember->value.MemberEnd() && value->value.IsString()) message = value->value.GetString();
        }
      }
    }
  } else if (!response.Body.empty()) {
    pugi::xml_document document;
    if (document.load_buffer(response.Body.data(), response.Body.size())) {
      const pugi::xml_node error = document.child("Error");
      // child_value gives an empty string for a missing node, so the header's code survives a
      // document without a Code element.
      if (const char* text = error.child_value("Code"); *text != '\0') code = text;
      message = error.child_value("Message");
    }
  }
  return StorageException(response.Status, code, message);
}

}  // namespace QorAzureStorage
