#pragma once
// The owner of one record's stored entry inside a datastore's record list:
// empty, or one heap copy of a normal-record entry. Datastore metadata keeps
// normal entries only; asking a holder for any other layout, or asking an
// empty holder for its entry, throws boost::bad_any_cast.
//
// Copies are deep. Not thread-safe: the owning metadata's users serialise.

#include "qor/QorRecordRawMetadata.h"

#include <boost/any.hpp>

#include <memory>
#include <type_traits>

namespace QorDataStructs {

class MetadataHolder {
 public:
  MetadataHolder() = default;
  explicit MetadataHolder(const QorRecordRawMetadata& entry) : entry_(std::make_unique<QorRecordRawMetadata>(entry)) {}
  MetadataHolder(const MetadataHolder& other)
      : entry_(other.entry_ ? std::make_unique<QorRecordRawMetadata>(*other.entry_) : nullptr) {}
  MetadataHolder& operator=(const MetadataHolder& other) {
    if (this != &other) entry_ = other.entry_ ? std::make_unique<QorRecordRawMetadata>(*other.entry_) : nullptr;
    return *this;
  }
  MetadataHolder(MetadataHolder&&) noexcept = default;
  MetadataHolder& operator=(MetadataHolder&&) noexcept = default;

  bool IsEmpty() const { return entry_ == nullptr; }
  // The record index inside the entry; 0 for an empty holder.
  uint16_t GetRecordIndex() const { return entry_ ? entry_->Index : 0; }

  template <typename T>
  T& Get() {
    if constexpr (std::is_same_v<T, QorRecordRawMetadata>) {
      if (!entry_) throw boost::bad_any_cast();
      return *entry_;
    } else {
      throw boost::bad_any_cast();
    }
  }

  template <typename T>
  const T& Get() const {
    return const_cast<MetadataHolder*>(this)->Get<T>();
  }

  void Reset() { entry_.reset(); }

 private:
  std::unique_ptr<QorRecordRawMetadata> entry_;
};

}  // namespace QorDataStructs
