#pragma once
// Turns one failure code into per-record errors: every element that is all
// zero bytes (the value-initialised element: the empty record id, a key that
// was never filled in) gets `code`, every other element QorNoError.
//
// Used for record ids, record keys, API metadata and both stored metadata
// kinds. Vectors of different lengths fail the assertion
// "elements.size() == perElementErrors.size()" and change nothing.

#include "server/foundation/errors/Assert.h"
#include "server/foundation/errors/QorErrorCodes.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace QorCore {

template <typename T>
bool IsAllZeroBytes(const T& element) {
  static_assert(std::is_trivially_copyable_v<T>, "elements are compared as their byte images");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&element);
  return std::all_of(bytes, bytes + sizeof(T), [](uint8_t byte) { return byte == 0; });
}

// Shared by FillErrorBuffer and the raw-record writer's member of the same
// name, which asserts under its own function name.
template <typename T>
void FillErrorBufferIn(const char* functionName, const std::vector<T>& elements,
                       std::vector<QorDataStructs::QorErrorCodes>& perElementErrors,
                       QorDataStructs::QorErrorCodes code) {
  QOR_ASSERT_IN(functionName, elements.size() == perElementErrors.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    perElementErrors[i] = IsAllZeroBytes(elements[i]) ? code : QorDataStructs::QorNoError;
  }
}

template <typename T>
void FillErrorBuffer(const std::vector<T>& elements, std::vector<QorDataStructs::QorErrorCodes>& perElementErrors,
                     QorDataStructs::QorErrorCodes code) {
  FillErrorBufferIn("QorCore::FillErrorBuffer", elements, perElementErrors, code);
}

}  // namespace QorCore
