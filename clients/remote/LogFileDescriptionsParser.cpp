#include "clients/remote/LogFileDescriptionsParser.h"

#include "qor/QorErrorCodes.h"
#include "server/foundation/errors/QorException.h"
#include "server/foundation/logging/LogWriter.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace QorRemoteClientCommon {

namespace {

using QorDataStructs::LogFileDescription;

void LogDescriptionsRequire(bool holds, const char* check) {
  if (holds) return;
  // Held for the write, as InitLogging may replace the logger meanwhile.
  if (const auto logger = QorLogger::LogWriter::GetSharedInstance();
      logger != nullptr && logger->IsEnabled(QorLogger::LogSeverity::Error)) {
    logger->Write(QorLogger::LogService::Unspecified, QOR_FUNCTION_NAME, QorLogger::LogSeverity::Error,
                  QorMisc::FormatString("Deserialization error: %s", check));
  }
  throw QorMisc::QorException(QorDataStructs::QorDeserializationError, check);
}

// Receives the reader's events. Without a list it checks the text and counts
// the elements; with one it fills an entry per element as they come. The
// first failure is kept while the reader goes on to the end, since text that
// does not parse is reported instead.
class LogFileDescriptionsHandler {
 public:
  explicit LogFileDescriptionsHandler(std::vector<LogFileDescription>* descriptions) : descriptions_(descriptions) {}

  // The failed check, or null.
  const char* Failure() const { return failure_; }
  size_t Count() const { return count_; }

  bool Null() { return Scalar(Kind::Other, 0, 0); }
  bool Bool(bool) { return Scalar(Kind::Other, 0, 0); }
  bool Int(int value) { return Signed(value); }
  bool Int64(int64_t value) { return Signed(value); }
  bool Uint(unsigned value) { return Unsigned(value); }
  bool Uint64(uint64_t value) { return Unsigned(value); }
  bool Double(double) { return Scalar(Kind::Other, 0, 0); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Scalar(Kind::Other, 0, 0); }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 0) return false;
    if (depth_ == 1) return Fail("jsonValue.IsObject()");
    if (depth_ != 2 || failure_ != nullptr || member_ == Member::None) return true;
    if (member_ == Member::Path) {
      if (length < LogFileDescription::PathCapacity) {
        std::memcpy(current_->Path, text, length);
      } else {
        pathFailed_ = true;
      }
    } else {
      NoteWrongKind();
    }
    member_ = Member::None;
    return true;
  }

  bool Key(const char* name, rapidjson::SizeType length, bool) {
    member_ = Member::None;
    if (depth_ != 2 || failure_ != nullptr) return true;
    // The first occurrence of a member counts, as a lookup by name finds it.
    const std::string_view key(name, length);
    if (key == "Path" && !seenPath_) {
      seenPath_ = true;
      member_ = Member::Path;
    } else if (key == "Size" && !seenSize_) {
      seenSize_ = true;
      member_ = Member::Size;
    } else if (key == "ModificationTime" && !seenTime_) {
      seenTime_ = true;
      member_ = Member::Time;
    }
    return true;
  }

  bool StartObject() {
    // A root that is not an array: no list at all.
    if (depth_ == 0 || !Open()) return false;
    if (depth_ == 2 && failure_ == nullptr) {
      if (count_ == MaxLogFileDescriptions) return Fail("count <= MaxLogFileDescriptions");
      ++count_;
      if (descriptions_ != nullptr) {
        current_ = &descriptions_->emplace_back();
      } else {
        scratch_ = LogFileDescription();
        current_ = &scratch_;
      }
      seenPath_ = seenSize_ = seenTime_ = false;
      pathFailed_ = sizeFailed_ = timeFailed_ = false;
      member_ = Member::None;
    } else if (depth_ == 3) {
      NoteWrongKind();
    }
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (depth_ == 2) {
      if (pathFailed_) {
        Fail("jsonValue.IsString()");
      } else if (sizeFailed_) {
        Fail("jsonValue.IsUint64()");
      } else if (timeFailed_) {
        Fail("jsonValue.IsInt64()");
      }
    }
    --depth_;
    member_ = Member::None;
    return true;
  }

  bool StartArray() {
    if (!Open()) return false;
    if (depth_ == 2) return Fail("jsonValue.IsObject()");
    if (depth_ == 3) NoteWrongKind();
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    --depth_;
    member_ = Member::None;
    return true;
  }

 private:
  enum class Member { None, Path, Size, Time };
  enum class Kind { Other, Signed, Unsigned };

  // Counts a container opened; false (the parse stops) past the bound.
  bool Open() {
    if (depth_ >= MaxLogFileDescriptionsDepth) return false;
    ++depth_;
    return true;
  }

  bool Signed(int64_t value) { return Scalar(Kind::Signed, value, 0); }
  bool Unsigned(uint64_t value) { return Scalar(Kind::Unsigned, 0, value); }

  bool Scalar(Kind kind, int64_t signedValue, uint64_t unsignedValue) {
    if (depth_ == 0) return false;
    if (depth_ == 1) return Fail("jsonValue.IsObject()");
    if (depth_ != 2 || failure_ != nullptr || member_ == Member::None) return true;
    LogFileDescription& description = *current_;
    if (member_ == Member::Path) {
      pathFailed_ = true;
    } else if (member_ == Member::Size) {
      // Negative numbers other than -0 do not fit; -0 arrives as a signed 0.
      if (kind == Kind::Unsigned || (kind == Kind::Signed && signedValue >= 0)) {
        description.Size = kind == Kind::Unsigned ? unsignedValue : static_cast<uint64_t>(signedValue);
      } else {
        sizeFailed_ = true;
      }
    } else {
      const bool fits = kind == Kind::Signed ||
                        (kind == Kind::Unsigned &&
                         unsignedValue <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
      if (fits) {
        description.ModificationTime = kind == Kind::Signed ? signedValue : static_cast<int64_t>(unsignedValue);
      } else {
        timeFailed_ = true;
      }
    }
    member_ = Member::None;
    return true;
  }

  // A member value that is a container: the wrong kind for any of the three.
  void NoteWrongKind() {
    if (failure_ != nullptr) return;
    if (member_ == Member::Path) pathFailed_ = true;
    if (member_ == Member::Size) sizeFailed_ = true;
    if (member_ == Member::Time) timeFailed_ = true;
    member_ = Member::None;
  }

  bool Fail(const char* check) {
    if (failure_ == nullptr) failure_ = check;
    return true;
  }

  std::vector<LogFileDescription>* descriptions_;
  // The entry being read: the list's last, or scratch_ while counting.
  LogFileDescription* current_ = nullptr;
  LogFileDescription scratch_;
  size_t count_ = 0;
  const char* failure_ = nullptr;
  // Containers open: 1 inside the root array, 2 inside an element.
  size_t depth_ = 0;
  Member member_ = Member::None;
  bool seenPath_ = false;
  bool seenSize_ = false;
  bool seenTime_ = false;
  bool pathFailed_ = false;
  bool sizeFailed_ = false;
  bool timeFailed_ = false;
};

// One pass of the reader over the whole text; throws its failure.
void ReadLogFileDescriptions(std::string_view text, LogFileDescriptionsHandler& handler) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  // Iterative: the nesting costs no call stack.
  const bool parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
  // Text that does not parse is no array either.
  LogDescriptionsRequire(parsed, "jsonValue.IsArray()");
  if (const char* failure = handler.Failure(); failure != nullptr) LogDescriptionsRequire(false, failure);
}

}  // namespace

std::vector<QorDataStructs::LogFileDescription> ParseLogFileDescriptions(std::string_view text) {
  // Checked and counted first, so that nothing is allocated for a list that
  // is refused and the list is allocated once, at its size.
  LogFileDescriptionsHandler counting(nullptr);
  ReadLogFileDescriptions(text, counting);
  std::vector<LogFileDescription> descriptions;
  descriptions.reserve(counting.Count());
  LogFileDescriptionsHandler filling(&descriptions);
  ReadLogFileDescriptions(text, filling);
  return descriptions;
}

}  // namespace QorRemoteClientCommon
