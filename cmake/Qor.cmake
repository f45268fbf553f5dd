# Helpers shared by every area of the tree.
#
# Every area is a static PIC library built from all sources below its folder,
# except those in its tests/ folder; the area's unit tests become one GoogleTest
# executable. Globbing keeps areas independent: adding a file never touches a
# neighbour's CMakeLists.

# qor_register_area(<target> [DEPS <targets>...])
# Records the calling folder as an area built into <target> that links DEPS,
# for the layering check (scripts/layering), which compares every production
# include with these links and the stated order of the areas.
function(qor_register_area target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  list(JOIN ARG_DEPS " " deps)
  set_property(GLOBAL APPEND PROPERTY QOR_AREA_MANIFEST "${folder} ${target} ${deps}")
endfunction()

# Writes the manifest of every registered area to <file>.
function(qor_write_area_manifest file)
  get_property(lines GLOBAL PROPERTY QOR_AREA_MANIFEST)
  list(JOIN lines "\n" text)
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n")
endfunction()

# qor_write_link_graph(<file>)
# Writes, at generate time, what every production target of the tree really
# links, whoever called target_link_libraries, for the layering check. One line
# per target: "<folder> <target> <type> <export header or -> <linked...>".
# Test code may link anything: a target defined in the top-level tests/ or
# bench/ tree, or built only from files in tests/ folders, is left out. The
# walk waits for the end of the top-level CMakeLists, so targets defined after
# the call are in it too.
function(qor_write_link_graph file)
  # A deferred call reads its arguments when it runs: pass the value, not the variable.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _qor_write_link_graph_now [[${file}]])")
endfunction()

function(_qor_is_test_code path out)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
  if(relative MATCHES "^(tests|bench|examples)(/|$)" OR relative MATCHES "(^|/)tests/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(_qor_collect_targets directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    _qor_collect_targets(${subdirectory} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_qor_write_link_graph_now file)
  _qor_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(lines "# folder target type export-header linked-libraries...")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    _qor_is_test_code(${source_dir} test)
    if(sources AND NOT test)
      set(test TRUE)
      foreach(source ${sources})
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
        _qor_is_test_code(${source} source_is_test)
        if(NOT source_is_test)
          set(test FALSE)
        endif()
      endforeach()
    endif()
    if(test)
      continue()
    endif()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${source_dir})
    get_target_property(header ${target} QOR_EXPORT_HEADER)
    if(header)
      file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR} ${header})
    else()
      set(header "-")
    endif()
    # An interface library links nothing itself; what it passes on is its link.
    set(property LINK_LIBRARIES)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(property INTERFACE_LINK_LIBRARIES)
    endif()
    list(APPEND lines "${folder} ${target} ${type} ${header} $<JOIN:$<TARGET_PROPERTY:${target},${property}>, >")
  endforeach()
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${file} CONTENT "${text}\n")
endfunction()

# qor_area_library(<name> [EXCLUDE <regex>] [DEPS <targets>...])
# DEPS are exactly the areas (and outside libraries) the area's production
# files include; the layering check holds the list to that.
function(qor_area_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${name} STATIC ${sources})
  # Unity batches keep the full sanitizer build within CI's time budget.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  qor_register_area(${name} DEPS ${ARG_DEPS})
endfunction()

# qor_test_executable(<target>)
# Links a test executable at a fixed address. CTest starts the executable
# once per test case, and a position-independent one of this size spends a
# large share of a short case's time in the loader applying its relative
# relocations (about 0.3 s of CPU for the largest sanitized one, times some
# 1,700 cases). The static libraries are PIC either way; production
# executables keep PIE.
function(qor_test_executable target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# qor_area_tests(<name> [DEPS <targets>...])
# Builds tests/*.cpp of the calling folder into <name> and registers each test
# case with CTest.
function(qor_area_tests name)
  if(NOT QOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # Test files are compiled in unity batches too, so file-local helpers need
  # names unique within their area's tests (or a namespace named after the file).
  # Under the sanitizers most of a test batch's time goes to the headers and
  # to the inline and template code every batch instantiates again (GoogleTest,
  # the standard library, the area's own headers); batches of 16 files, as for
  # the libraries, cut the sanitized build's compile time against batches of 8.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # A fixture in an anonymous namespace is fine in its own file; GCC only warns
  # because the unity source includes the file.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qor_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main)
  qor_test_executable(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# qor_export_header(<target> <public header>)
# Names the header that declares the C exports of the shared library <target>.
# A host reaches the library through that header alone, so the layering check
# counts an include of it as an include of the library's area.
function(qor_export_header target header)
  get_filename_component(header ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(TARGET ${target} PROPERTY QOR_EXPORT_HEADER ${header})
endfunction()

# qor_shared_library_exports(<target> <version script>
#                            [HEADER <public header> MACRO <export macro>] [COUNT <n>])
# Makes a shared library built from static area libraries export exactly the
# C functions its version script lists as global: each is pulled in from the
# static libraries, everything else stays local. With tests, the CTest test
# "<target>Exports" holds the library's dynamic symbol table
# (nm -D --defined-only) to that list and, given a public header, to the
# functions the header declares with the export macro, so that neither a
# declared function missing from the script nor an undeclared one goes by,
# and to COUNT functions.
function(qor_shared_library_exports target map)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "HEADER;MACRO;COUNT" "")
  file(STRINGS ${map} lines REGEX "^ +[A-Za-z_][A-Za-z0-9_]*;$")
  set(symbols "")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(REPLACE ";" "" symbol "${line}")
    list(APPEND symbols ${symbol})
    target_link_options(${target} PRIVATE "-Wl,--undefined=${symbol}")
  endforeach()
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(arg_HEADER)
    qor_export_header(${target} ${arg_HEADER})
  endif()
  if(QOR_BUILD_TESTS)
    list(JOIN symbols "," expected)
    set(declarations "")
    if(arg_HEADER)
      list(APPEND declarations "-DHEADER=${arg_HEADER}" "-DMACRO=${arg_MACRO}")
    endif()
    if(arg_COUNT)
      list(APPEND declarations "-DCOUNT=${arg_COUNT}")
    endif()
    add_test(NAME ${target}Exports
             COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}> "-DEXPECTED=${expected}" ${declarations}
                     -P ${PROJECT_SOURCE_DIR}/cmake/CheckExportedSymbols.cmake)
  endif()
endfunction()
