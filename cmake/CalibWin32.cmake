# Cross build for Windows: GoogleTest built from its sources with the cross
# compiler, and the compiler's run-time DLLs copied beside the programs so that
# Windows (or Wine) finds them when the programs and the plug-ins load.

if(CALIB_BUILD_TESTS)
  set(CALIB_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build")
  if(NOT EXISTS ${CALIB_GTEST_SOURCE_DIR}/CMakeLists.txt)
    calib_required_missing("The Windows tests" googletest)
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${CALIB_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

set(CALIB_MINGW_RUNTIME_DLLS)
foreach(_dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libgcc_s_sjlj-1.dll
             libwinpthread-1.dll libssp-0.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                  OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${_path}" AND EXISTS "${_path}")
    get_filename_component(_path "${_path}" REALPATH)
    list(APPEND CALIB_MINGW_RUNTIME_DLLS ${_path})
  endif()
endforeach()
if(NOT CALIB_MINGW_RUNTIME_DLLS)
  message(WARNING "No MinGW run-time DLLs found; the programs may not start")
endif()
file(COPY ${CALIB_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# M_PI and friends from <cmath> in strict C++17, as on the other platforms, and
# the C99 conforming printf/scanf family of MinGW rather than the system
# library's (which prints three exponent digits for %e).
add_compile_definitions(_USE_MATH_DEFINES __USE_MINGW_ANSI_STDIO=1)
