#include "plugins/azure/ActiveDatastoreMetadataFile.h"

#include "server/foundation/util/Crc16.h"

#include <cstring>

namespace QorAzure {

namespace {

template <typename T>
void AppendValue(std::vector<uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

std::vector<uint8_t> ActiveDatastoreMetadataFile::Encode() const {
  std::vector<uint8_t> out(sizeof(ActiveDatastoreMetadataFileHeader), 0);
  size_t idBytes = 2;
  for (const auto& id : BlockIds) idBytes += 2 * (std::max<size_t>(id.size(), 1) + 1);
  out.reserve(out.size() + sizeof(Fixed) + StoragePath.size() + 1 + idBytes + 9 + Entries.size());
  AppendValue(out, Fixed);
  out.insert(out.end(), StoragePath.begin(), StoragePath.end());
  out.push_back(0);
  for (const auto& id : BlockIds) {
    const std::string& text = id.empty() ? std::string(UnconfirmedMarker) : id;
    for (const char c : text) AppendValue(out, static_cast<uint16_t>(static_cast<unsigned char>(c)));
    AppendValue(out, uint16_t{0});
  }
  AppendValue(out, uint16_t{0});
  out.push_back(ZombieFlag);
  AppendValue(out, ZombieErrorCode);
  out.insert(out.end(), Entries.begin(), Entries.end());

  ActiveDatastoreMetadataFileHeader header;
  header.TotalSize = out.size();
  header.RecordType = RecordType;
  header.Crc = Crc16Xmodem(out.data() + sizeof(header), out.size() - sizeof(header));
  std::memcpy(out.data(), &header, sizeof(header));
  return out;
}

ActiveDatastoreMetadataFile::DecodeError ActiveDatastoreMetadataFile::Decode(std::span<const uint8_t> bytes,
                                                                             ActiveDatastoreMetadataFile& file) {
  ActiveDatastoreMetadataFileHeader header;
  if (bytes.size() < sizeof(header)) return DecodeError::Structure;
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (header.TotalSize != bytes.size() ||
      header.Crc != Crc16Xmodem(bytes.data() + sizeof(header), bytes.size() - sizeof(header))) {
    return DecodeError::SizeOrChecksum;
  }
  file.RecordType = header.RecordType;
  size_t at = sizeof(header);
  if (bytes.size() - at < sizeof(file.Fixed)) return DecodeError::Structure;
  std::memcpy(&file.Fixed, bytes.data() + at, sizeof(file.Fixed));
  at += sizeof(file.Fixed);

  const auto* pathStart = bytes.data() + at;
  const auto* pathEnd = static_cast<const uint8_t*>(std::memchr(pathStart, 0, bytes.size() - at));
  if (pathEnd == nullptr) return DecodeError::Structure;
  file.StoragePath.assign(reinterpret_cast<const char*>(pathStart), static_cast<size_t>(pathEnd - pathStart));
  at += file.StoragePath.size() + 1;

  file.BlockIds.clear();
  while (true) {
    std::string id;
    while (true) {
      if (bytes.size() - at < 2) return DecodeError::Structure;
      uint16_t unit = 0;
      std::memcpy(&unit, bytes.data() + at, 2);
      at += 2;
      if (unit == 0) break;
      // Block ids are Base64 text; anything else was never written here.
      if (unit >= 0x80) return DecodeError::Structure;
      id += static_cast<char>(unit);
    }
    if (id.empty()) break;
    file.BlockIds.push_back(id == UnconfirmedMarker ? std::string() : std::move(id));
  }

  if (bytes.size() - at < 9) return DecodeError::Structure;
  file.ZombieFlag = bytes[at];
  std::memcpy(&file.ZombieErrorCode, bytes.data() + at + 1, 8);
  at += 9;

  const size_t tail = bytes.size() - at;
  if (tail % EntrySize != 0) return DecodeError::Structure;
  for (size_t offset = at; offset < bytes.size(); offset += EntrySize) {
    uint16_t index = 0;
    std::memcpy(&index, bytes.data() + offset, sizeof(index));
    if (index == 0) return DecodeError::Structure;
  }
  file.Entries.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return DecodeError::None;
}

}  // namespace QorAzure
