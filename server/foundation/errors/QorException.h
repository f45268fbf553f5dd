#pragma once
// The base of every failure the system raises, and the general-purpose family
// derived from it. Services that own a failure kind (datastores, remoting,
// locks, ...) derive their own classes next to their code.
//
// Exceptions are immutable after construction and safe to share across
// threads: a failure crosses to another thread as the thrown object itself,
// captured with std::current_exception and rethrown with
// std::rethrow_exception, so it keeps its class, code and data.

#include "server/foundation/errors/QorErrorCodes.h"

#include <exception>
#include <memory>
#include <string>

namespace QorMisc {

class QorException : public std::exception {
 public:
  // The message is the text (when given) followed by the type and code lines:
  //   "<text>\nException type: QorMisc::QorException\nError code: Name(n)\n".
  QorException(uint64_t code, const char* text);
  QorException(uint64_t code, const std::string& text);
  explicit QorException(uint64_t code);
  QorException(const QorException&) = default;
  QorException& operator=(const QorException&) = default;
  ~QorException() override = default;

  const char* what() const noexcept override;
  virtual QorDataStructs::QorErrorCodes GetErrorCode() const;

 private:
  QorDataStructs::QorErrorCodes code_;
  std::string message_;
};

// Code 9; raised for a caught value that is not a std::exception.
class GenericException : public QorException {
 public:
  GenericException();
  const char* what() const noexcept override;
};

// Code 10; wraps a caught std::exception that is not a QorException. Only the
// inner error's text is kept: the dynamic type of a std::exception cannot be
// copied portably.
class WrappedException : public QorException {
 public:
  explicit WrappedException(const std::exception& inner);
  const char* what() const noexcept override;
  const std::string& GetInnerMessage() const { return innerMessage_; }

 private:
  std::string description_;
  std::string innerMessage_;
};

// Code 7 unless another is given.
class InvalidOperationException : public QorException {
 public:
  InvalidOperationException();
  explicit InvalidOperationException(const std::string& message);
  InvalidOperationException(const std::string& message, uint64_t code);
};

// Code 8; what() is "Invalid argument '<name>'".
class ArgumentException : public QorException {
 public:
  explicit ArgumentException(const std::string& argumentName);
  const char* what() const noexcept override;

 private:
  std::string text_;
};

// A failed call on a file or directory. Code 14 (QorFilesystemError), or 107
// (QorNoFreeSpace) when the system error says the file system is full
// (ENOSPC, EDQUOT), so that a full disk reaches callers as what it is; a file
// abstraction over other storage gives that storage's code (OfStorage: cloud
// page blobs answer 58).
class FilesystemException : public QorException {
 public:
  explicit FilesystemException(const std::string& message);
  // The code follows `systemError` as above.
  FilesystemException(const std::string& message, int systemError);

  // "<call> failed with <error> for <path>: <the system's text for error>".
  static FilesystemException FromSystemError(const std::string& call, int systemError, const std::string& path);
  // 107 for ENOSPC and EDQUOT, else 14.
  static QorDataStructs::QorErrorCodes CodeForSystemError(int systemError);

  // A failure of the storage under a file abstraction, with that storage's
  // code. A named maker, not a constructor: an (message, int) constructor
  // takes an errno, and an error code would silently convert to it.
  static FilesystemException OfStorage(const std::string& message, QorDataStructs::QorErrorCodes code);

  // The errno value given at construction; 0 when none was.
  int GetSystemError() const { return systemError_; }

 private:
  struct StorageCode {};
  FilesystemException(StorageCode, const std::string& message, QorDataStructs::QorErrorCodes code);

  int systemError_ = 0;
};

// A QorException (caught as a std::exception) -> its code, bad_alloc -> 122,
// a failed memory mapping -> 123, any other -> 10.
QorDataStructs::QorErrorCodes StdExceptionToErrorCode(const std::exception& e);

// The rule every outward boundary applies to the exception in flight:
// QorException -> its code, std::exception -> StdExceptionToErrorCode,
// anything else -> 9. Call only inside a catch block.
QorDataStructs::QorErrorCodes CurrentExceptionToErrorCode();

// Readable (demangled) run-time type name, non-printable characters as '?'.
std::string ReadableTypeName(const std::type_info& type);

}  // namespace QorMisc
