#pragma once
// One answer of a Redis command as the Redis client hands it on: the reply
// object of the client library (owned, freed with the reply) or none, a text
// of the client's own, and the kind.
//
// Kinds 1 to 6 are the library's reply types; 0 means nothing was sent (an
// empty key list). A reply of kind 6 carries its error text either in the
// library reply (the server's error string) or in the own text, when the
// client made the error itself ("MGET Failed", a failed MIGRATE pipeline).
//
// Moved, never copied. A default reply, and one that has been moved from, is
// kind 4 (nil) without a library reply. Not thread-safe: one owner at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

struct redisReply;

namespace Redis {

enum class ReplyKind : int32_t {
  NothingSent = 0,
  String = 1,
  Array = 2,
  Integer = 3,
  Nil = 4,
  Status = 5,
  Error = 6,
};

class Reply {
 public:
  Reply() = default;
  // Takes `libraryReply` over (null: none).
  Reply(redisReply* libraryReply, ReplyKind kind, std::string text = {});
  ~Reply();
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  static Reply NothingSent() { return Reply(nullptr, ReplyKind::NothingSent); }
  // A reply of kind 6 that the client made itself.
  static Reply OwnError(std::string text) { return Reply(nullptr, ReplyKind::Error, std::move(text)); }

  ReplyKind GetKind() const { return kind_; }
  const redisReply* GetLibraryReply() const { return libraryReply_; }
  const std::string& GetText() const { return text_; }

  // For kind 6: the library reply's string when it holds one, else the own
  // text. Empty for every other kind.
  std::string GetErrorText() const;
  // The string of a library reply of kind 1 or 5 (empty otherwise).
  std::string_view GetString() const;
  // Kind 3: the integer.
  long long GetInteger() const;
  // Kind 2: the element count and the elements (null for other kinds or past
  // the end).
  size_t GetElementCount() const;
  const redisReply* GetElement(size_t index) const;

 private:
  void Free();

  redisReply* libraryReply_ = nullptr;
  std::string text_;
  ReplyKind kind_ = ReplyKind::Nil;
};

}  // namespace Redis
