# The installed package as a host outside the tree meets it: the build is installed to a scratch prefix,
# then a CMake host that asks for C++14 and a plain compiler command with pkg-config's flags (as C++17
# and as C++20) each build main.cpp against it and run it. Checked: the standard the CMake package
# carries (C++17), pkg-config's flags naming no standard (so that a host's -std=c++20 stays C++20), the
# headers stopping a C++14 host with "Vesmor needs C++17 or newer", the include directory listed once,
# a sanitizer build's -fsanitize flags handed to the host (a host without them aborts before main), and
# that the host's standard streams carry nothing but its own output.
#   cmake -DBUILD_DIR=<build tree> -DSOURCE_DIR=<this folder> -DWORK_DIR=<scratch> -DCXX=<compiler>
#         -DSANITIZE_FLAGS=<the build's -fsanitize flags, or empty> -P package_test.cmake

# check(<message> <condition...>): fails with the message unless the condition holds.
function(check message)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${message}")
  endif()
endfunction()

function(run_host program label)
  execute_process(COMMAND ${program} ${WORK_DIR}/${label}.log RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(host_output "${out}" PARENT_SCOPE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${label}: the host failed (${result}): ${out}${err}")
  endif()
  if(NOT out MATCHES "lines [1-9]" OR NOT out MATCHES "debug texts heard")
    message(FATAL_ERROR "${label}: unexpected output: ${out}")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "${label}: the library wrote to the host's standard error: ${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
check("install failed: ${err}" result EQUAL 0)

# The CMake host.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/host -B ${WORK_DIR}/cmake-host
                -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
check("the CMake host did not configure: ${err}" result EQUAL 0)
file(READ ${WORK_DIR}/cmake-host/include_dirs.txt dirs)
list(LENGTH dirs count)
check("the target lists its include directories as '${dirs}'" count EQUAL 1)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host --verbose
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
check("the CMake host did not build: ${out}${err}" result EQUAL 0)
string(FIND "${out}" "-std=c++17" at)
check("the CMake host was not compiled as C++17: ${out}" NOT at EQUAL -1)
foreach(flag ${SANITIZE_FLAGS})
  string(FIND "${out}" "${flag}" at)
  check("the CMake host was not built with ${flag}: ${out}" NOT at EQUAL -1)
endforeach()
run_host(${WORK_DIR}/cmake-host/package-host cmake-host)

# The pkg-config host.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags vesmor OUTPUT_VARIABLE cflags RESULT_VARIABLE result
                OUTPUT_STRIP_TRAILING_WHITESPACE)
check("pkg-config does not know vesmor" result EQUAL 0)
execute_process(COMMAND pkg-config --libs vesmor OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE)
string(FIND "${cflags}" "-std=" at)
check("pkg-config's flags choose a standard, which would lower a newer one of the host: ${cflags}" at EQUAL -1)
string(REGEX MATCHALL "-I[^ ]+" includes "${cflags}")
list(LENGTH includes count)
check("pkg-config lists the include directories '${includes}'" count EQUAL 1)
foreach(flag ${SANITIZE_FLAGS})
  string(FIND "${cflags} ${libs}" "${flag}" at)
  check("pkg-config's flags lack ${flag}: ${cflags} ${libs}" NOT at EQUAL -1)
endforeach()
separate_arguments(cflags_list UNIX_COMMAND "${cflags}")
separate_arguments(libs_list UNIX_COMMAND "${libs}")
foreach(standard 17 20)
  execute_process(COMMAND ${CXX} -std=c++${standard} ${SOURCE_DIR}/main.cpp ${cflags_list} ${libs_list}
                  -o ${WORK_DIR}/pkg-host-${standard} RESULT_VARIABLE result ERROR_VARIABLE err)
  check("the pkg-config host did not build as C++${standard}: ${err}" result EQUAL 0)
  run_host(${WORK_DIR}/pkg-host-${standard} pkg-host-${standard})
  string(REGEX MATCH "standard 20${standard}[0-9][0-9]" kept "${host_output}")
  string(LENGTH "${kept}" kept_length)
  check("the pkg-config host asked for C++${standard} and got: ${host_output}" kept_length GREATER 0)
endforeach()
# An older standard is refused by the headers themselves, with the reason first.
execute_process(COMMAND ${CXX} -std=c++14 -fsyntax-only ${SOURCE_DIR}/main.cpp ${cflags_list}
                RESULT_VARIABLE result ERROR_VARIABLE err)
check("the headers compiled as C++14" NOT result EQUAL 0)
string(FIND "${err}" "Vesmor needs C++17 or newer" at)
check("a C++14 host is not told the standard the headers need: ${err}" NOT at EQUAL -1)
