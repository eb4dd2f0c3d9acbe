# Cross build for 32-bit Windows on x86 with Debian's MinGW-w64 compilers.
# The posix thread variant of the compilers is used so that std::thread and
# std::mutex are available.  Programs built here run under Wine, which CTest
# uses as the emulator for the test programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CALIB_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${CALIB_MINGW_TRIPLE}-gcc-posix ${CALIB_MINGW_TRIPLE}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${CALIB_MINGW_TRIPLE}-g++-posix ${CALIB_MINGW_TRIPLE}-g++)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "win32: missing the Debian package g++-mingw-w64-i686")
endif()
find_program(CMAKE_RC_COMPILER NAMES ${CALIB_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CALIB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Arithmetic in SSE2 registers rather than the x87 unit, so that intermediate
# results are rounded to their declared type exactly as in the 64-bit build; no
# fused multiply-add contraction either.  Stack realignment keeps SSE spills
# safe when Windows code calls us with a stack aligned to 4 bytes only.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off -mstackrealign")

# The plug-ins raise host errors as C++ exceptions that unwind from the MEX
# library through the plug-in's frames; that needs one unwinder for the whole
# process, so libgcc and libstdc++ are linked as DLLs (copied beside the
# programs by CalibWin32.cmake).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-shared-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-shared-libgcc")

find_program(CALIB_WINE NAMES wine)
if(CALIB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CALIB_WINE})
endif()
