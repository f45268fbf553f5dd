/*
 * Owns at most one hiredis reply object and reads it through accessors that check the kind before
 * they touch a field. A move empties its source, so freeReplyObject runs once for an object
 * however often it changes hands.
 */
#include "server/redis/RedisReply.h"

#include <hiredis/hiredis.h>

#include <utility>

namespace Redis {

Reply::Reply(redisReply* libraryReply, ReplyKind kind, std::string text)
    : libraryReply_(libraryReply), text_(std::move(text)), kind_(kind) {}

Reply::~Reply() { Free(); }

Reply::Reply(Reply&& other) noexcept
    : libraryReply_(std::exchange(other.libraryReply_, nullptr)),
      text_(std::exchange(other.text_, {})),
      kind_(std::exchange(other.kind_, ReplyKind::Nil)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The object held so far is freed before its pointer is overwritten; the check above keeps a
    // self-move from freeing what it should keep.
    Free();
    libraryReply_ = std::exchange(other.libraryReply_, nullptr);
    text_ = std::exchange(other.text_, {});
    kind_ = std::exchange(other.kind_, ReplyKind::Nil);
  }
  return *this;
}

void Reply::Free() {
  if (libraryReply_ != nullptr) {
    freeReplyObject(libraryReply_);
    libraryReply_ = nullptr;
  }
}

std::string Reply::GetErrorText() const {
  if (kind_ != ReplyKind::Error) return {};
  if (libraryReply_ != nullptr && libraryReply_->str != nullptr) {
    return std::string(libraryReply_->str, libraryReply_->len);
  }
  return text_;
}

std::string_view Reply::GetString() const {
  if (libraryReply_ == nullptr || libraryReply_->str == nullptr) return {};
  if (kind_ != ReplyKind::String && kind_ != ReplyKind::Status) return {};
  // The view points into the library reply, so it must not be used after the owning Reply is
  // destroyed or assigned over.
  return std::string_view(libraryReply_->str, libraryReply_->len);
}

long long Reply::GetInteger() const {
  return libraryReply_ != nullptr && kind_ == ReplyKind::Integer ? libraryReply_->integer : 0;
}

size_t Reply::GetElementCount() const {
  return libraryReply_ != nullptr && kind_ == ReplyKind::Array ? libraryReply_->elements : 0;
}

const redisReply* Reply::GetElement(size_t index) const {
  // The count is 0 without a library reply or for another kind, so the first test returns before
  // libraryReply_ is dereferenced.
  if (index >= GetElementCount() || libraryReply_->element == nullptr) return nullptr;
  return libraryReply_->element[index];
}

}  // namespace Redis
