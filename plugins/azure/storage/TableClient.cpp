/*
 * Runs table operations as JSON requests through the sender and reads the answers back into
 * entities. Single-row methods check names and keys, build a path or body, and map accepted
 * statuses to a result: 404 means nothing was there, and a 409 that passes the conflict check
 * means the row or table exists already. Query follows continuation headers page by page.
 * ExecuteBatch packs its operations into one multipart request and reads their separate outcomes
 * from the answer's body. An answer that cannot be understood leaves through BadAnswer, while bad
 * arguments raise StorageArgumentException.
 */
#include "plugins/azure/storage/TableClient.h"

#include "plugins/azure/storage/StorageException.h"
#include "plugins/azure/storage/UriEncoding.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace QorAzureStorage {

namespace {

constexpr const char* JsonAccept = "application/json;odata=minimalmetadata";
constexpr const char* JsonType = "application/json";
constexpr int64_t MaxPageRows = 1000;

void CheckKey(const std::string& key) {
  for (const char c : key) {
    // Bytes from 0x80 up pass, so UTF-8 keys are allowed, and so is an empty key. The unsigned
    // copy is needed because such bytes are negative where char is signed and would count as below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '#' || c == '?' || byte < 0x20 || byte == 0x7F) {
      throw StorageArgumentException("A table key may not hold '/', '\\', '#', '?' or control characters");
    }
  }
}

std::string EntityJson(const TableEntity& entity) {
  CheckKey(entity.PartitionKey);
  CheckKey(entity.RowKey);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("PartitionKey");
  writer.String(entity.PartitionKey.c_str(), static_cast<rapidjson::SizeType>(entity.PartitionKey.size()));
  writer.Key("RowKey");
  writer.String(entity.RowKey.c_str(), static_cast<rapidjson::SizeType>(entity.RowKey.size()));
  for (const auto& [name, property] : entity.Properties) {
    if (name == "PartitionKey" || name == "RowKey" || name == "Timestamp" || name.find('@') != std::string::npos ||
        name.empty()) {
      throw StorageArgumentException("Invalid table property name");
    }
    switch (property.GetType()) {
      case TableProperty::Type::Int32:
        writer.Key(name.c_str());
        writer.Int(property.AsInt32());
        break;
      case TableProperty::Type::Int64: {
        // JSON numbers lose precision past 2^53: Int64 travels as a string.
        writer.Key((name + "@odata.type").c_str());
        writer.String("Edm.Int64");
        writer.Key(name.c_str());
        writer.String(std::to_string(property.AsInt64()).c_str());
        break;
      }
      case TableProperty::Type::Boolean:
        writer.Key(name.c_str());
        writer.Bool(property.AsBoolean());
        break;
      case TableProperty::Type::String:
        writer.Key(name.c_str());
        writer.String(property.AsString().c_str(), static_cast<rapidjson::SizeType>(property.AsString().size()));
        break;
    }
  }
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// A version goes into a request header: one that could end the line is
// refused, whatever answer it came from.
const std::string& CheckedETag(const std::string& etag) {
  // An If-Match without a value would state no condition for the delete. "*" passes, and the
  // service takes it as any version.
  if (etag.empty()) throw StorageArgumentException("A row version may not be empty");
  for (const char c : etag) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) throw StorageArgumentException("A row version may not hold control characters");
  }
  return etag;
}

[[noreturn]] void BadAnswer(const std::string& what) {
  // The service reported no error of its own here, so the failure is filed as a transport one of
  // kind Other, with HttpStatus 0.
  throw StorageException(TransportFailure::Other, "Table answer is not valid: " + what);
}

TableEntity EntityFromJson(const rapidjson::Value& object) {
  if (!object.IsObject()) BadAnswer("row is not an object");
  TableEntity entity;
  for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
    const std::string name(member->name.GetString(), member->name.GetStringLength());
    if (name == "odata.etag") {
      if (member->value.IsString()) entity.ETag.assign(member->value.GetString(), member->value.GetStringLength());
      continue;
    }
    if (name.find('@') != std::string::npos || name.rfind("odata.", 0) == 0) continue;
    const auto& value = member->value;
    std::string annotation;
    // The annotation is looked up by name instead of being remembered from an earlier member, so
    // it may stand before or after its value.
    if (const auto type = object.FindMember((name + "@odata.type").c_str()); type != object.MemberEnd()) {
      if (type->value.IsString()) annotation = type->value.GetString();
    }
    if (name == "PartitionKey" || name == "RowKey") {
      if (!value.IsString()) BadAnswer("key is not a string");
      (name == "PartitionKey" ? entity.PartitionKey : entity.RowKey) = value.GetString();
      continue;
    }
    if (annotation == "Edm.Int64") {
      int64_t number = 0;
      const char* text = value.IsString() ? value.GetString() : "";
      const size_t length = value.IsString() ? value.GetStringLength() : 0;
      if (length == 0 || std::from_chars(text, text + length, number).ec != std::errc()) BadAnswer("bad Int64");
      entity.Properties[name] = TableProperty::Int64(number);
    } else if (value.IsBool()) {
      entity.Properties[name] = TableProperty::Boolean(value.GetBool());
    } else if (value.IsInt() && annotation.empty()) {
      // Only unannotated integers within 32 bits get here; 3000000000 without an annotation
      // matches no branch, and the property is left out of the entity.
      entity.Properties[name] = TableProperty::Int32(value.GetInt());
    } else if (value.IsString()) {
      // Strings with another annotation, such as Edm.DateTime or Edm.Guid, are kept as their text.
      entity.Properties[name] = TableProperty::String(std::string(value.GetString(), value.GetStringLength()));
    }
    // Doubles and other shapes are not types this client keeps.
  }
  return entity;
}

std::string RandomBoundary(const char* prefix) {
  uint8_t bytes[16];
  // Sixteen random bytes give 32 hex digits, so a payload that happens to contain the boundary,
  // and would cut the multipart body short, is out of practical reach.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char Hex[] = "0123456789abcdef";
  std::string text = prefix;
  for (const uint8_t byte : bytes) {
    text += Hex[byte >> 4];
    text += Hex[byte & 15];
  }
  return text;
}

int StatusOfLine(std::string_view line) {
  // "HTTP/1.1 204 No Content"
  const size_t space = line.find(' ');
  int status = 0;
  if (space == std::string_view::npos ||
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status).ec != std::errc()) {
    return 0;
  }
  return status;
}

// The ETag header of one operation's answer inside a batch answer (from its
// status line on), empty when it names none.
std::string ETagOfPart(std::string_view part) {
  // The search stays above the blank line so that text in the body is not taken for the header.
  // Without a blank line, npos makes substr take the whole part.
  const size_t headersEnd = part.find("\r\n\r\n");
  const std::string_view headers = part.substr(0, headersEnd);
  // Starting at the first line break skips the status line. The last header has no break after it,
  // because the cut above removed it, so next is npos there and ends the loop.
  size_t line = headers.find("\r\n");
  while (line != std::string_view::npos) {
    const size_t start = line + 2;
    const size_t next = headers.find("\r\n", start);
    const std::string_view header = headers.substr(start, next == std::string_view::npos ? next : next - start);
    const size_t colon = header.find(':');
    if (colon != std::string_view::npos && HeaderNameEquals(header.substr(0, colon), "ETag")) {
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    line = next;
  }
  return std::string();
}

}  // namespace

TableClient::TableClient(std::shared_ptr<const StorageAccount> account, std::shared_ptr<IHttpTransport> transport)
    : sender_(std::move(account), std::move(transport), SignedService::Table) {}

void TableClient::CheckTableName(const std::string& table) {
  // The name goes unescaped into URL paths and into the JSON of CreateTable, so this check is what
  // keeps quotes, slashes and backslashes out of both. The 0x80 test holds isalnum to ASCII when
  // the locale knows more letters.
  const bool valid = table.size() >= 3 && table.size() <= 63 && std::isalpha(static_cast<unsigned char>(table[0])) &&
                     std::all_of(table.begin(), table.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
                     });
  if (!valid) throw StorageArgumentException("Invalid table name");
}

// A quote inside the text is doubled, as OData string literals require: O'Neil becomes 'O''Neil'.
std::string TableClient::QuoteLiteral(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

std::string TableClient::EntityPath(const std::string& table, const std::string& partitionKey,
                                    const std::string& rowKey) const {
  CheckTableName(table);
  CheckKey(partitionKey);
  CheckKey(rowKey);
  return "/" + table + "(PartitionKey=" + PercentEncode(QuoteLiteral(partitionKey)) +
         ",RowKey=" + PercentEncode(QuoteLiteral(rowKey)) + ")";
}

bool TableClient::CreateTable(const std::string& table) const {
  CheckTableName(table);
  const std::string body = "{\"TableName\":\"" + table + "\"}";
  const auto response = sender_.Send(
      {"POST", "/Tables", {}, {{"Accept", JsonAccept}, {"Content-Type", JsonType}, {"Prefer", "return-no-content"}}},
      {201, 204, 409}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  // 409 is in the accepted list so that Send returns it instead of throwing. This call then throws
  // for a conflict with another cause, and a 409 that remains becomes false.
  StorageRequestSender::RefuseConflictOtherThan(response, "TableAlreadyExists");
  return response.Status != 409;
}

bool TableClient::DeleteTable(const std::string& table) const {
  CheckTableName(table);
  return sender_.Send({"DELETE", "/Tables(" + PercentEncode(QuoteLiteral(table)) + ")", {}, {{"Accept", JsonAccept}}},
                      {204, 404})
             .Status == 204;
}

InsertResult TableClient::Insert(const std::string& table, const TableEntity& entity) const {
  CheckTableName(table);
  const std::string body = EntityJson(entity);
  const auto response = sender_.Send(
      {"POST", "/" + table, {}, {{"Accept", JsonAccept}, {"Content-Type", JsonType}, {"Prefer", "return-no-content"}}},
      {201, 204, 409}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  StorageRequestSender::RefuseConflictOtherThan(response, "EntityAlreadyExists");
  return response.Status == 409 ? InsertResult::AlreadyExists : InsertResult::Inserted;
}

std::string TableClient::Upsert(const std::string& table, const TableEntity& entity) const {
  const std::string path = EntityPath(table, entity.PartitionKey, entity.RowKey);
  const std::string body = EntityJson(entity);
  // No If-Match is sent, which makes this PUT an insert-or-replace: an existing row is overwritten
  // whatever its version and loses the properties that the entity does not list.
  const auto response =
      sender_.Send({"PUT", path, {}, {{"Accept", JsonAccept}, {"Content-Type", JsonType}}}, {204},
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  const std::string* etag = response.FindHeader("ETag");
  return etag != nullptr ? *etag : std::string();
}

std::optional<TableEntity> TableClient::Get(const std::string& table, const std::string& partitionKey,
                                            const std::string& rowKey) const {
  const auto response =
      sender_.Send({"GET", EntityPath(table, partitionKey, rowKey), {}, {{"Accept", JsonAccept}}}, {200, 404});
  if (response.Status == 404) return std::nullopt;
  rapidjson::Document document;
  document.Parse(response.Body.data(), response.Body.size());
  if (document.HasParseError()) BadAnswer("not JSON");
  return EntityFromJson(document);
}

bool TableClient::Delete(const std::string& table, const std::string& partitionKey, const std::string& rowKey,
                         const std::string& ifMatch) const {
  // A row or table that is not there gives false. A version that no longer matches brings 412,
  // which is not accepted and so throws.
  return sender_
             .Send({"DELETE",
                    EntityPath(table, partitionKey, rowKey),
                    {},
                    {{"Accept", JsonAccept}, {"If-Match", CheckedETag(ifMatch)}}},
                   {204, 404})
             .Status == 204;
}

std::vector<TableEntity> TableClient::Query(const std::string& table, const std::string& filter, int64_t take) const {
  CheckTableName(table);
  std::vector<TableEntity> rows;
  std::string nextPartition;
  std::string nextRow;
  // A negative take means no limit, and zero returns an empty list without sending anything.
  while (take < 0 || static_cast<int64_t>(rows.size()) < take) {
    SignableRequest request{"GET", "/" + table + "()", {}, {{"Accept", JsonAccept}}};
    if (!filter.empty()) request.Query.emplace_back("$filter", filter);
    // With take 2500 and full pages, the requests ask for 1000, 1000 and 500 rows.
    const int64_t page = take < 0 ? MaxPageRows : std::min(MaxPageRows, take - static_cast<int64_t>(rows.size()));
    request.Query.emplace_back("$top", std::to_string(page));
    if (!nextPartition.empty()) request.Query.emplace_back("NextPartitionKey", nextPartition);
    if (!nextRow.empty()) request.Query.emplace_back("NextRowKey", nextRow);
    const auto response = sender_.Send(std::move(request), {200});
    rapidjson::Document document;
    document.Parse(response.Body.data(), response.Body.size());
    if (document.HasParseError() || !document.IsObject()) BadAnswer("not a JSON object");
    const auto value = document.FindMember("value");
    if (value == document.MemberEnd() || !value->value.IsArray()) BadAnswer("no row list");
    for (const auto& row : value->value.GetArray()) {
      if (take >= 0 && static_cast<int64_t>(rows.size()) >= take) break;
      rows.push_back(EntityFromJson(row));
    }
    const std::string* partition = response.FindHeader("x-ms-continuation-NextPartitionKey");
    const std::string* row = response.FindHeader("x-ms-continuation-NextRowKey");
    // Paging ends on a missing or empty partition key, not on an empty page: the table service may
    // answer with no rows and still name a continuation.
    if (partition == nullptr || partition->empty()) break;
    // A continuation that names the page just read would never end.
    const std::string followingRow = row != nullptr ? *row : std::string();
    if (*partition == nextPartition && followingRow == nextRow) BadAnswer("continuation names the same page again");
    nextPartition = *partition;
    nextRow = followingRow;
  }
  return rows;
}

TableBatchResult TableClient::ExecuteBatch(const std::string& table,
                                           const std::vector<TableOperation>& operations) const {
  CheckTableName(table);
  if (operations.size() > MaxBatchOperations) {
    throw StorageArgumentException("A table batch holds at most 100 operations");
  }
  TableBatchResult result;
  if (operations.empty()) {
    result.Succeeded = true;
    return result;
  }
  // One changeset is nested in one batch: the inner boundary separates the operations, the outer
  // one frames the whole. The service applies a changeset entirely or not at all.
  const std::string batch = RandomBoundary("batch_");
  const std::string changeset = RandomBoundary("changeset_");
  const std::string origin = sender_.ServiceEndpoint().Origin();
  std::string body = "--" + batch + "\r\nContent-Type: multipart/mixed; boundary=" + changeset + "\r\n\r\n";
  for (size_t i = 0; i < operations.size(); ++i) {
    const auto& operation = operations[i];
    const std::string path = EntityPath(table, operation.Entity.PartitionKey, operation.Entity.RowKey);
    body += "--" + changeset +
            "\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n\r\n";
    std::string payload;
    switch (operation.Type) {
      case TableOperationType::Insert:
        body += "POST " + origin + "/" + table + " HTTP/1.1\r\n";
        payload = EntityJson(operation.Entity);
        break;
      case TableOperationType::Upsert:
        body += "PUT " + origin + path + " HTTP/1.1\r\n";
        payload = EntityJson(operation.Entity);
        break;
      case TableOperationType::Delete:
        body += "DELETE " + origin + path + " HTTP/1.1\r\nIf-Match: " + CheckedETag(operation.IfMatch) + "\r\n";
        break;
    }
    // Content-ID counts from 1, so the operation at index 0 carries 1. An answer that repeats it
    // lets a failure be traced back below.
    body += "Content-ID: " + std::to_string(i + 1) + "\r\nAccept: " + JsonAccept + "\r\n";
    if (operation.Type == TableOperationType::Insert) body += "Prefer: return-no-content\r\n";
    // Only deletes have no payload, since EntityJson writes at least the two keys. For them a bare
    // line break closes the header block.
    if (!payload.empty()) {
      body += std::string("Content-Type: ") + JsonType + "\r\nContent-Length: " + std::to_string(payload.size()) +
              "\r\n\r\n" + payload + "\r\n";
    } else {
      body += "\r\n";
    }
  }
  body += "--" + changeset + "--\r\n--" + batch + "--\r\n";

  // Only the outer POST is dated and signed; the operations inside have no Authorization of their
  // own. The 202 says that the batch was taken in, not that its operations succeeded, so the body
  // must be read in either case.
  const auto response = sender_.Send(
      {"POST",
       "/$batch",
       {},
       {{"Accept", JsonAccept}, {"Content-Type", "multipart/mixed; boundary=" + batch}, {"DataServiceVersion", "3.0"}}},
      {202}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));

  // The answer is one HTTP response per operation, or a single error
  // response for the whole changeset when the service refused it.
  std::string_view text(response.Body);
  size_t position = 0;
  while ((position = text.find("HTTP/1.1 ", position)) != std::string_view::npos) {
    const size_t end = text.find("\r\n", position);
    const int status = StatusOfLine(text.substr(position, end == std::string_view::npos ? end : end - position));
    const size_t partEnd = text.find("\r\n--", position);
    const std::string_view part = text.substr(position, partEnd == std::string_view::npos ? partEnd : partEnd - position);
    // Moves past this status line only, so the next search cannot find the same match again.
    // Without a line break it goes to the end, and the loop stops.
    position = end == std::string_view::npos ? text.size() : end;
    if (status >= 200 && status < 300) {
      result.Statuses.push_back(status);
      result.ETags.push_back(ETagOfPart(part));
      continue;
    }
    result.FailedStatus = status;
    // The failed operation: its Content-ID, or the "<index>:" the message starts with.
    if (const size_t id = part.find("Content-ID: "); id != std::string_view::npos) {
      size_t number = 0;
      // 12 is the length of "Content-ID: ". The number becomes an index from 0, so Content-ID 3
      // gives 2; one outside the batch is ignored, which leaves the message to name the operation.
      if (std::from_chars(part.data() + id + 12, part.data() + part.size(), number).ec == std::errc() && number >= 1 &&
          number <= operations.size()) {
        result.FailedOperation = number - 1;
      }
    }
    const size_t json = part.find('{');
    if (json != std::string_view::npos) {
      // The JSON of this part is wrapped as a response of its own so that ErrorFromResponse can
      // read it; the type header sends it down the JSON branch.
      HttpResponse inner;
      inner.Status = status;
      inner.Headers.push_back({"content-type", JsonType});
      inner.Body = std::string(part.substr(json));
      const StorageException error = StorageRequestSender::ErrorFromResponse(inner);
      result.ErrorCode = error.ErrorCode();
      result.ErrorMessage = error.ErrorMessage();
      size_t index = 0;
      const auto& message = result.ErrorMessage;
      const auto parsed = std::from_chars(message.data(), message.data() + message.size(), index);
      // A message such as "2:The entity is too large" gives index 2. This index counts from 0,
      // unlike Content-ID, and is used only when that gave none. The test against the end must
      // come before *parsed.ptr is read.
      if (!result.FailedOperation && parsed.ec == std::errc() && parsed.ptr != message.data() + message.size() &&
          *parsed.ptr == ':' && index < operations.size()) {
        result.FailedOperation = index;
      }
    }
    // Nothing of a failed changeset is kept by the service, so statuses and versions gathered from
    // earlier parts must not reach the caller.
    result.Statuses.clear();
    result.ETags.clear();
    return result;
  }
  // A count that differs from the operations, an answer without any status line included, leaves
  // some outcome unknown, so it is thrown rather than reported as success.
  if (result.Statuses.size() != operations.size()) BadAnswer("batch answer does not match its operations");
  result.Succeeded = true;
  return result;
}

}  // namespace QorAzureStorage
