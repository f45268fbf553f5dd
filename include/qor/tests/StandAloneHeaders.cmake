# Every public header includes only other public headers (as "qor/X.h") and
# the standard library (C++'s, or C's for the parts that compile as C), so
# that a host needs nothing else to compile against the API.
# The layering check covers includes of the tree; this one also refuses
# outside libraries (Boost, say), which it cannot see.
# Run: cmake -DHEADERS_DIR=<include/qor> -P StandAloneHeaders.cmake
file(GLOB headers ${HEADERS_DIR}/*.h)
if(NOT headers)
  message(FATAL_ERROR "no public headers in ${HEADERS_DIR}")
endif()
set(findings 0)
foreach(header ${headers})
  file(STRINGS ${header} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]+(\"qor/[A-Za-z0-9_]+\\.h\"|<[a-z_]+>|<[a-z]+\\.h>)")
      message(SEND_ERROR "${header}: ${line}")
      math(EXPR findings "${findings} + 1")
    endif()
  endforeach()
endforeach()
if(findings GREATER 0)
  message(FATAL_ERROR "${findings} include(s) outside the public headers and the standard library")
endif()
