#pragma once
// An array of a request's payload as the storage API takes it. The wire
// types are packed, but the services read their fields as plain integers
// (binding references to them too), which needs the fields' natural
// alignment: an in-process caller's array has it, an array behind a 62- or
// 90-byte request header does not. Such an array is copied to storage
// aligned for `Field`, its widest field; one that happens to be aligned is
// used in place.
//
// Ownership: the copy lives with the object; an array used in place stays
// the payload's. Thread safety: a plain value.

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace QorRemoteServer::CallsWrapper {

template <typename T, typename Field>
class AlignedPayloadArray {
 public:
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % alignof(Field) == 0);
  AlignedPayloadArray(const uint8_t* bytes, uint64_t count) {
    if (reinterpret_cast<uintptr_t>(bytes) % alignof(Field) == 0) {
      data_ = reinterpret_cast<const T*>(bytes);
      return;
    }
    // Whole Fields, not zero-filled: the copy overwrites them all.
    copy_.reset(new Field[static_cast<size_t>(count) * (sizeof(T) / sizeof(Field)) + 1]);
    std::memcpy(copy_.get(), bytes, static_cast<size_t>(count) * sizeof(T));
    data_ = reinterpret_cast<const T*>(copy_.get());
  }
  const T* Data() const { return data_; }

 private:
  std::unique_ptr<Field[]> copy_;
  const T* data_ = nullptr;
};

}  // namespace QorRemoteServer::CallsWrapper
