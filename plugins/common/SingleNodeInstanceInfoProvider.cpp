#include "plugins/common/SingleNodeInstanceInfoProvider.h"

#include "server/foundation/errors/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/util/RandomUuid.h"

#include <sqlite3.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <string>

namespace QorMisc {

namespace {

constexpr const char* CleanShutdownKey = "CleanShutdown";
constexpr const char* ServiceUuidKey = "ServiceUuid";
constexpr const char* SimpleFileIdKey = "SimpleFileId";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void ThrowBadUuidText() { throw boost::bad_lexical_cast(typeid(std::string), typeid(boost::uuids::uuid)); }

}  // namespace

boost::uuids::uuid ParseUuidText(const std::string& text) {
  constexpr size_t TextLength = 36;
  if (text.size() != TextLength) ThrowBadUuidText();
  boost::uuids::uuid uuid{};
  size_t byte = 0;
  for (size_t i = 0; i < TextLength;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') ThrowBadUuidText();
      ++i;
      continue;
    }
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) ThrowBadUuidText();
    uuid.data[byte++] = static_cast<uint8_t>((high << 4) | low);
    i += 2;
  }
  return uuid;
}

SingleNodeInstanceInfoProvider::SingleNodeInstanceInfoProvider(uint8_t instanceId, const std::string& databasePath)
    : instanceId_(instanceId), database_(databasePath) {
  // SQLite would open an empty path as a private temporary database: nothing
  // stored would survive, and every start would look like a dirty one.
  if (databasePath.empty()) {
    throw InvalidOperationException("InstanceInfoDbPath is not configured", QorDataStructs::QorInvalidParameter);
  }
  database_.OpenDatabase();
  database_.ExecuteNonQuery("CREATE TABLE IF NOT EXISTS InstanceInfo (Key CHAR(19), Value BIGINT, StrValue TEXT);");
  database_.ExecuteNonQuery("CREATE UNIQUE INDEX IF NOT EXISTS IdxInstanceInfo ON InstanceInfo(Key);");
}

SingleNodeInstanceInfoProvider::~SingleNodeInstanceInfoProvider() { database_.CloseDatabase(); }

bool SingleNodeInstanceInfoProvider::WasCleanShutdown() { return ReadValue(CleanShutdownKey) != 0; }

void SingleNodeInstanceInfoProvider::ClearCleanShutdown() { WriteValue(CleanShutdownKey, 0); }

void SingleNodeInstanceInfoProvider::SetCleanShutdown() { WriteValue(CleanShutdownKey, 1); }

void SingleNodeInstanceInfoProvider::PersistDatastoreId(uint32_t key, uint32_t value) {
  WriteValue(std::to_string(key), value);
}

void SingleNodeInstanceInfoProvider::PersistSimpleFileId(uint64_t value) {
  // Stored as the signed 64-bit column; the bit pattern reads back unchanged.
  WriteValue(SimpleFileIdKey, static_cast<int64_t>(value));
}

uint32_t SingleNodeInstanceInfoProvider::ReadDatastoreId(uint32_t key) {
  return static_cast<uint32_t>(ReadValue(std::to_string(key)));
}

uint64_t SingleNodeInstanceInfoProvider::ReadSimpleFileId() {
  return static_cast<uint64_t>(ReadValue(SimpleFileIdKey));
}

boost::uuids::uuid SingleNodeInstanceInfoProvider::GetServiceUuid() {
  const std::string stored = ReadStrValue(ServiceUuidKey);
  if (!stored.empty()) return ParseUuidText(stored);
  const boost::uuids::uuid uuid = QorMisc::NewRandomUuid();
  WriteStrValue(ServiceUuidKey, boost::uuids::to_string(uuid));
  return uuid;
}

int64_t SingleNodeInstanceInfoProvider::ReadValue(const std::string& key) {
  std::lock_guard lock(mutex_);
  int64_t value = 0;
  database_.ExecuteQuery("SELECT Value FROM InstanceInfo WHERE Key = ?1;", {key},
                         [&value](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0); });
  return value;
}

std::string SingleNodeInstanceInfoProvider::ReadStrValue(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::string value;
  database_.ExecuteQuery("SELECT StrValue FROM InstanceInfo WHERE Key = ?1;", {key}, [&value](sqlite3_stmt* row) {
    const unsigned char* text = sqlite3_column_text(row, 0);
    value = text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
  });
  return value;
}

void SingleNodeInstanceInfoProvider::WriteValue(const std::string& key, int64_t value) {
  std::lock_guard lock(mutex_);
  database_.ExecuteNonQuery("INSERT OR REPLACE INTO InstanceInfo (Key, Value) VALUES (?1, ?2);", {key, value});
}

void SingleNodeInstanceInfoProvider::WriteStrValue(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  database_.ExecuteNonQuery("INSERT OR REPLACE INTO InstanceInfo (Key, StrValue) VALUES (?1, ?2);", {key, value});
}

}  // namespace QorMisc
