#pragma once
// printf-style formatting over boost.format. Each argument is written with its
// own stream output, whatever the conversion letter ("%d" with a string writes
// the string; an error code writes "Name(n)"). Too few or too many arguments are
// tolerated: missing ones write nothing, extra ones are ignored. An ill-formed
// format (a lone '%' at the end) throws boost::io::bad_format_string.

#include "server/foundation/errors/QorErrorCodes.h"

#include <boost/format.hpp>

#include <string>

namespace QorMisc {

template <typename... Args>
std::string FormatString(const std::string& format, const Args&... args) {
  boost::format formatter(format);
  formatter.exceptions(boost::io::all_error_bits &
                       ~(boost::io::too_many_args_bit | boost::io::too_few_args_bit));
  if constexpr (sizeof...(Args) > 0) (formatter % ... % args);
  return formatter.str();
}

}  // namespace QorMisc
