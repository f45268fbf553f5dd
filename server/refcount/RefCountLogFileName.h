#pragma once
// The name of a ref-count log file: the datastore id and a sequence number in
// unsigned decimal, joined by a dash ("17-4"), no leading zeros and no
// extension. A log that could not be read is set aside under the same name
// with the extension ".failed".
//
// Stateless; safe from any thread.

#include <cstdint>
#include <string>

namespace QorCore {

class RefCountLogFileName {
 public:
  static constexpr const char* FailedExtension = ".failed";

  static std::string Make(uint64_t datastoreId, uint64_t sequenceNumber);

  // The last element of a path ("a/b/17-4" -> "17-4").
  static std::string Of(const std::string& path);

  // The datastore id a file at `path` is expected to hold, read the lenient
  // way the readers of log files read it: the leading decimal digits of the
  // name, 0 when the name does not begin with a digit (or the number does not
  // fit 64 bits).
  static uint64_t ExpectedDatastoreId(const std::string& path);

  // True when the name of the file at `path` is exactly a log file name: two
  // unsigned decimal numbers that fit 64 bits, joined by one dash, nothing
  // else. Anything else (".failed" files, stray files) is no log to process.
  static bool Parse(const std::string& path, uint64_t& datastoreId, uint64_t& sequenceNumber);
};

}  // namespace QorCore
