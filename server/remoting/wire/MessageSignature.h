#pragma once
// The 13-byte signatures that open every request and response header: twelve
// ASCII characters and a terminating zero that is part of the signature.

#include <cstdint>
#include <cstring>

namespace QorRemoteCommon::OverNetworkStructures {

inline constexpr char RequestSignatureText[] = "IXOREMOTEREQ";
inline constexpr char ResponseSignatureText[] = "IXOREMOTERES";
inline constexpr size_t SignatureSize = 13;
static_assert(sizeof(RequestSignatureText) == SignatureSize);
static_assert(sizeof(ResponseSignatureText) == SignatureSize);

#pragma pack(push, 1)
// One signature field; `Text` is the expected signature. A default-constructed
// field is all zero (never correct); Expected() holds the signature.
template <const char* Text>
struct MessageSignature {
  uint8_t Bytes[SignatureSize] = {};

  static MessageSignature Expected() {
    MessageSignature signature;
    std::memcpy(signature.Bytes, Text, SignatureSize);
    return signature;
  }

  // All thirteen bytes, the zero included, must match.
  bool IsCorrect() const { return std::memcmp(Bytes, Text, SignatureSize) == 0; }
};
#pragma pack(pop)

using RequestSignature = MessageSignature<RequestSignatureText>;
using ResponseSignature = MessageSignature<ResponseSignatureText>;
static_assert(sizeof(RequestSignature) == 13);
static_assert(sizeof(ResponseSignature) == 13);

}  // namespace QorRemoteCommon::OverNetworkStructures
