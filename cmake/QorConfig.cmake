# find_package(Qor): the installed shared libraries as imported targets,
# each carrying the include directory of the public headers:
#   Qor::api_client      the flat storage API (qor/ApiClientExports.h)
#   Qor::remote_client   remote handles (qor/RemoteClientExports.h)
#   Qor::data_processor  record keys (qor/RecordKeys.h)
#   Qor::local_server    an in-process server (qor/LocalServerExports.h)
#   Qor::core_client     the core client (qor/CoreClientExports.h)
# Renamed from the build's qor_* targets.
include(${CMAKE_CURRENT_LIST_DIR}/QorTargets.cmake)
