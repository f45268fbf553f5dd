#pragma once
// The qualified name of the enclosing function ("QorLogger::LogWriter::RemoveSink"),
// as log records and assertion records name their origin.

#include <string>
#include <string_view>

namespace QorMisc {

// Reduces a compiler signature (__PRETTY_FUNCTION__) to the qualified name:
// drops the return type, the parameter list, qualifiers and template bindings;
// a lambda names its enclosing function.
std::string QualifiedFunctionName(std::string_view prettyFunction);

}  // namespace QorMisc

#define QOR_FUNCTION_NAME (::QorMisc::QualifiedFunctionName(__PRETTY_FUNCTION__))
