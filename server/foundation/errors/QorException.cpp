/*
 * Gives the exception family its texts and codes, and maps caught exceptions back to codes. The
 * constructors all end in the QorException one that takes a C string, which stores the code and
 * composes the message up front, so the base what() merely returns stored text and cannot fail.
 * GenericException, WrappedException and ArgumentException override what(), which hides that
 * composed message.
 */
#include "server/foundation/errors/QorException.h"

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ios>
#include <new>
#include <sstream>
#include <system_error>
#include <typeinfo>

namespace QorMisc {

namespace {

std::string ComposeMessage(uint64_t code, const char* text) {
  std::ostringstream out;
  // A null text leaves this line out altogether, while an empty one still writes a blank line.
  if (text != nullptr) out << text << '\n';
  // The type line names the base class on purpose: the text is built while the
  // base part is constructed, so every subclass shows the same type.
  out << "Exception type: " << ReadableTypeName(typeid(QorException)) << '\n';
  // The cast selects the operator<< that writes the name as well; a plain uint64_t would print
  // just the number. Code 14 gives "Error code: QorFilesystemError(14)".
  out << "Error code: " << static_cast<QorDataStructs::QorErrorCodes>(code) << '\n';
  return out.str();
}

}  // namespace

std::string ReadableTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // When demangling fails, the raw type name is used instead. The demangled buffer comes from
  // malloc, so it is copied here and then released with free, which accepts null.
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  for (char& c : name) {
    // isprint is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  }
  return name;
}

QorException::QorException(uint64_t code, const char* text)
    : code_(static_cast<QorDataStructs::QorErrorCodes>(code)), message_(ComposeMessage(code, text)) {}

// Passing c_str() means that the text ends at its first embedded null character.
QorException::QorException(uint64_t code, const std::string& text) : QorException(code, text.c_str()) {}

QorException::QorException(uint64_t code) : QorException(code, static_cast<const char*>(nullptr)) {}

const char* QorException::what() const noexcept { return message_.c_str(); }

QorDataStructs::QorErrorCodes QorException::GetErrorCode() const { return code_; }

GenericException::GenericException() : QorException(QorDataStructs::QorGenericError) {}

const char* GenericException::what() const noexcept { return "Generic error caught in catch(...) block"; }

// Copies the inner text, since `inner` may be destroyed long before this object is read. It is
// reachable through GetInnerMessage alone: what() returns the fixed description.
WrappedException::WrappedException(const std::exception& inner)
    : QorException(QorDataStructs::QorStdError),
      description_("Unhandled exception has occurred. See inner exception for details."),
      innerMessage_(inner.what()) {}

const char* WrappedException::what() const noexcept { return description_.c_str(); }

InvalidOperationException::InvalidOperationException() : QorException(QorDataStructs::QorInvalidOperation) {}

InvalidOperationException::InvalidOperationException(const std::string& message)
    : QorException(QorDataStructs::QorInvalidOperation, message) {}

InvalidOperationException::InvalidOperationException(const std::string& message, uint64_t code)
    : QorException(code, message) {}

// The sentence is kept a second time in text_ so that what() can return it bare, without the type
// and code lines the base appends.
ArgumentException::ArgumentException(const std::string& argumentName)
    : QorException(QorDataStructs::QorInvalidParameter, "Invalid argument '" + argumentName + "'"),
      text_("Invalid argument '" + argumentName + "'") {}

const char* ArgumentException::what() const noexcept { return text_.c_str(); }

FilesystemException::FilesystemException(const std::string& message)
    : QorException(QorDataStructs::QorFilesystemError, message) {}

// CodeForSystemError is static, so it can be called here before the base part exists.
FilesystemException::FilesystemException(const std::string& message, int systemError)
    : QorException(CodeForSystemError(systemError), message), systemError_(systemError) {}

FilesystemException FilesystemException::FromSystemError(const std::string& call, int systemError,
                                                         const std::string& path) {
  std::ostringstream text;
  text << call << " failed with " << systemError << " for " << path;
  // Error 0 has no system text, so the message then ends at the path and the code is 14. With
  // ENOENT on Linux, call "open" and path "/a" the text is "open failed with 2 for /a: No such
  // file or directory".
  if (systemError != 0) text << ": " << std::generic_category().message(systemError);
  return FilesystemException(text.str(), systemError);
}

QorDataStructs::QorErrorCodes FilesystemException::CodeForSystemError(int systemError) {
  return systemError == ENOSPC || systemError == EDQUOT ? QorDataStructs::QorNoFreeSpace
                                                        : QorDataStructs::QorFilesystemError;
}

// The empty tag type keeps this overload apart from the errno one. systemError_ stays 0, as no
// errno is involved.
FilesystemException::FilesystemException(StorageCode, const std::string& message, QorDataStructs::QorErrorCodes code)
    : QorException(code, message) {}

FilesystemException FilesystemException::OfStorage(const std::string& message, QorDataStructs::QorErrorCodes code) {
  return FilesystemException(StorageCode{}, message, code);
}

QorDataStructs::QorErrorCodes StdExceptionToErrorCode(const std::exception& e) {
  // Handed on as a std::exception (out of a queue, say), it keeps its code.
  if (const auto* own = dynamic_cast<const QorException*>(&e); own != nullptr) return own->GetErrorCode();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return QorDataStructs::QorNoMemory;
  // A memory mapping that failed (boost.iostreams' mapped_file and our own
  // mapping both report it as an ios_base::failure starting with this text).
  if (dynamic_cast<const std::ios_base::failure*>(&e) != nullptr &&
      std::string_view(e.what()).starts_with("failed mapping file")) {
    return QorDataStructs::QorNoResources;
  }
  return QorDataStructs::QorStdError;
}

QorDataStructs::QorErrorCodes CurrentExceptionToErrorCode() {
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type. With
    // none being handled, a bare throw calls std::terminate.
    throw;
  } catch (const QorException& e) {
    return e.GetErrorCode();
  } catch (const std::exception& e) {
    return StdExceptionToErrorCode(e);
  } catch (...) {
    return QorDataStructs::QorGenericError;
  }
}

}  // namespace QorMisc
