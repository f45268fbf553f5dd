# cmake -DCOMPILER=<cc> -DSOURCE=<file.c> -DINCLUDE_DIR=<include> -DOUTPUT=<program>
#       [-DFLAGS=<flags>] -DLIBRARIES=<lib;lib...> -P CompileAsC.cmake
# Compiles SOURCE as C11 with -Wall -Werror against the public headers of
# INCLUDE_DIR alone, links it with the given shared libraries, and runs it:
# the test fails when either step does.
set(rpaths "")
foreach(library ${LIBRARIES})
  get_filename_component(directory ${library} DIRECTORY)
  list(APPEND rpaths "-Wl,-rpath,${directory}")
endforeach()
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
execute_process(COMMAND ${COMPILER} -std=c11 -Wall -Wextra -Werror -I${INCLUDE_DIR} ${extra} ${SOURCE} -o ${OUTPUT}
                        ${LIBRARIES} ${rpaths}
                RESULT_VARIABLE compiled)
if(NOT compiled EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not compile as C11 with -Wall -Werror")
endif()
execute_process(COMMAND ${OUTPUT} RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "${OUTPUT} failed: ${ran}")
endif()
