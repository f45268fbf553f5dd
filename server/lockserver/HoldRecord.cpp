/*
 * Turns a resource's holds into the text pair the store keeps, a key and a value, and back. KeyOf
 * and ResourceOf are inverses, as are EncodeHolds and DecodeHolds; both pairs share the hex
 * helpers, and the decoders give nothing at the first character or length that does not fit.
 * Decoding checks form only: whether the lock type and the holds make sense together is left to
 * IsConsistent, which a reader of stored records has to call as well. Nothing here keeps state
 * between calls.
 */
#include "server/lockserver/HoldRecord.h"

#include "server/remoting/wire/RequestHeaderCommon.h"

#include <charconv>
#include <cstring>

namespace QorLockServer {

namespace {

constexpr char kHoldHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& text, uint8_t byte) {
  text.push_back(kHoldHexDigits[byte >> 4]);
  text.push_back(kHoldHexDigits[byte & 0x0F]);
}

// Lower-case digits only: one text per value, so that a record reads back as
// it was written.
std::optional<uint8_t> HexDigit(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<uint8_t>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<uint8_t>(digit - 'a' + 10);
  return std::nullopt;
}

// Reads exactly two characters, so callers check the length of the text first. "a3" gives 10 << 4
// | 3 = 163; "A3" gives nothing.
std::optional<uint8_t> HexByte(const char* two) {
  const auto high = HexDigit(two[0]);
  const auto low = HexDigit(two[1]);
  if (!high || !low) return std::nullopt;
  return static_cast<uint8_t>(*high << 4 | *low);
}

}  // namespace

StoredHold::StoredHold(uint8_t serviceId, uint32_t kind, const ::QorResourceLock::OperationId& operation)
    : ServiceId(serviceId) {
  // Shifting instead of copying fixes the byte order whatever the machine: kind 0x01020304 is kept
  // as 04 03 02 01, and KindValue shifts it back the same way.
  for (int i = 0; i < 4; ++i) Kind[i] = static_cast<uint8_t>(kind >> (8 * i));
  std::memcpy(Operation, operation.data, sizeof(Operation));
}

uint32_t StoredHold::KindValue() const {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Kind[i]) << (8 * i);
  return value;
}

::QorResourceLock::OperationId StoredHold::OperationValue() const {
  ::QorResourceLock::OperationId operation;
  std::memcpy(operation.data, Operation, sizeof(Operation));
  return operation;
}

bool StoredHold::operator==(const StoredHold& other) const {
  // Comparing raw memory works because the struct is packed: its 21 bytes hold no padding that
  // could differ between equal holds.
  return std::memcmp(this, &other, sizeof(StoredHold)) == 0;
}

// Each unit is written high byte first: type 3 with the name "A1" becomes "3-00410031", and an
// empty name leaves just "3-".
std::optional<std::string> HoldRecord::KeyOf(const ::QorResourceLock::ResourceKey& resource) {
  if (resource.Name.size() > MaxNameUnits) return std::nullopt;
  std::string key = std::to_string(resource.Type) + "-";
  for (const char16_t unit : resource.Name) {
    AppendHex(key, static_cast<uint8_t>(unit >> 8));
    AppendHex(key, static_cast<uint8_t>(unit & 0xFF));
  }
  return key;
}

std::optional<::QorResourceLock::ResourceKey> HoldRecord::ResourceOf(const std::string& key) {
  // A negative type begins with its own dash.
  const size_t dash = key.find('-', 1);
  // In "-5-0041" the search from index 1 skips the sign and finds the dash at index 2.
  if (dash == std::string::npos) return std::nullopt;
  ::QorResourceLock::ResourceKey resource;
  const char* first = key.data();
  const auto [end, error] = std::from_chars(first, first + dash, resource.Type);
  // The number must fill everything before the dash: "12x-" stops at the x and is refused, as is a
  // value too large for the type.
  if (error != std::errc() || end != first + dash) return std::nullopt;
  // One text per key: no leading zeros, no "-0".
  if (key.compare(0, dash, std::to_string(resource.Type)) != 0) return std::nullopt;
  const size_t digits = key.size() - dash - 1;
  // Checked before the loop, so that every step has four characters to read.
  if (digits % 4 != 0 || digits / 4 > MaxNameUnits) return std::nullopt;
  for (size_t at = dash + 1; at < key.size(); at += 4) {
    const auto high = HexByte(key.data() + at);
    const auto low = HexByte(key.data() + at + 2);
    if (!high || !low) return std::nullopt;
    resource.Name.push_back(static_cast<char16_t>(*high << 8 | *low));
  }
  return resource;
}

std::string HoldRecord::EncodeHolds(const std::vector<StoredHold>& holds) {
  std::string text;
  text.reserve(holds.size() * sizeof(StoredHold) * 2);
  for (const StoredHold& hold : holds) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&hold);
    // The digits follow the fields in memory: two for the service id, eight for the kind, 32 for
    // the operation. Reordering the fields would make existing records decode to other values.
    for (size_t i = 0; i < sizeof(StoredHold); ++i) AppendHex(text, bytes[i]);
  }
  return text;
}

std::optional<std::vector<StoredHold>> HoldRecord::DecodeHolds(const std::string& text) {
  constexpr size_t kWidth = sizeof(StoredHold) * 2;
  if (text.empty() || text.size() % kWidth != 0) return std::nullopt;
  std::vector<StoredHold> holds(text.size() / kWidth);
  for (size_t h = 0; h < holds.size(); ++h) {
    auto* bytes = reinterpret_cast<uint8_t*>(&holds[h]);
    for (size_t i = 0; i < sizeof(StoredHold); ++i) {
      // Hold h starts at character h * 42, so the service id of the second hold is read from
      // characters 42 and 43.
      const auto byte = HexByte(text.data() + h * kWidth + 2 * i);
      if (!byte) return std::nullopt;
      bytes[i] = *byte;
    }
  }
  return holds;
}

bool HoldRecord::IsConsistent() const {
  // A hold of no instance is none the lock server grants; restored, nobody
  // could ask for it or release it, and its client's drop (255 names every
  // client) would take every instance's holds with it.
  for (const StoredHold& hold : Holds) {
    if (hold.ServiceId >= QorRemoteCommon::OverNetworkStructures::RemoteClientServiceId) return false;
  }
  if (LockType == 2) return Holds.size() == 1;
  if (LockType != 1 || Holds.empty()) return false;
  for (size_t i = 0; i < Holds.size(); ++i) {
    for (size_t j = i + 1; j < Holds.size(); ++j) {
      // Kind is left out: two holds that differ only in it still count as the same one. One client
      // may appear several times with different operations.
      if (Holds[i].ServiceId == Holds[j].ServiceId &&
          std::memcmp(Holds[i].Operation, Holds[j].Operation, sizeof(Holds[i].Operation)) == 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace QorLockServer
