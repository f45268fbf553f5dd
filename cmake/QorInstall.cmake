# `cmake --install <build> --prefix <prefix>` lays out a server and the client
# libraries as they run from there:
#   bin/qor_server, bin/qor_lock_server    the executables
#   bin/plugins/qor_plugin_*.so            the storage plug-ins, which the
#                                          server loads from "plugins" next to
#                                          its executable
#   lib/libqor_*.so.<version>, libixo...   the shared libraries, with their
#                                          SONAME and development links
#   include/qor/*.h                        the public headers ("qor/X.h")
#   lib/pkgconfig/qor.pc                   `pkg-config --cflags --libs qor`:
#                                          the client libraries
#   lib/cmake/Qor/                         find_package(Qor): Qor::api_client,
#                                          Qor::remote_client, ...
# Everything finds what it needs relative to itself (RPATH $ORIGIN), so the
# prefix can be moved as a whole.

set(QOR_INSTALL_LIBDIR lib)
set(QOR_INSTALL_BINDIR bin)
set(QOR_INSTALL_INCLUDEDIR include)
set(QOR_INSTALL_CMAKEDIR ${QOR_INSTALL_LIBDIR}/cmake/Qor)

# The shared libraries a host or client links, each with its version.
set(qor_installed_libraries qor_local_server qor_api_client qor_remote_client qor_core_client qor_data_processor
    qor_crash ixo)
foreach(library ${qor_installed_libraries})
  string(REGEX REPLACE "^qor_" "" exportName ${library})
  set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                        INSTALL_RPATH "$ORIGIN" EXPORT_NAME ${exportName})
  target_include_directories(${library} INTERFACE $<INSTALL_INTERFACE:${QOR_INSTALL_INCLUDEDIR}>)
endforeach()
foreach(executable qor_server qor_lock_server)
  set_target_properties(${executable} PROPERTIES INSTALL_RPATH "$ORIGIN/../${QOR_INSTALL_LIBDIR}")
endforeach()
foreach(plugin qor_plugin_filesystem qor_plugin_azure)
  set_target_properties(${plugin} PROPERTIES INSTALL_RPATH "$ORIGIN/../../${QOR_INSTALL_LIBDIR}")
endforeach()

install(TARGETS ${qor_installed_libraries} EXPORT QorTargets
        LIBRARY DESTINATION ${QOR_INSTALL_LIBDIR})
install(TARGETS qor_server qor_lock_server RUNTIME DESTINATION ${QOR_INSTALL_BINDIR})
install(TARGETS qor_plugin_filesystem qor_plugin_azure LIBRARY DESTINATION ${QOR_INSTALL_BINDIR}/plugins)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qor DESTINATION ${QOR_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "tests" EXCLUDE)

# A sanitized build's libraries need the sanitizer runtime in every program
# that links them.
set(QOR_PC_EXTRA_LIBS "")
if(QOR_SANITIZE)
  set(QOR_PC_EXTRA_LIBS "-fsanitize=address,undefined")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qor.pc.in ${CMAKE_BINARY_DIR}/qor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qor.pc DESTINATION ${QOR_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT QorTargets NAMESPACE Qor:: DESTINATION ${QOR_INSTALL_CMAKEDIR})
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QorConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/QorConfig.cmake ${CMAKE_BINARY_DIR}/QorConfigVersion.cmake
        DESTINATION ${QOR_INSTALL_CMAKEDIR})
