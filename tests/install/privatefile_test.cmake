# cmake -DSOURCE_DIR=... -DWORK=... -P privatefile_test.cmake
#   A private file is written whole, mode 0600 whatever the umask, over a
#   planted symbolic link without writing through it, and leaves nothing behind.
list(APPEND CMAKE_MODULE_PATH "${SOURCE_DIR}/cmake")
include(CalibPrivateFile)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/victim" "victim\n")
file(CREATE_LINK "${WORK}/victim" "${WORK}/key" SYMBOLIC)

calib_write_private_file("${WORK}/key" "secret\n")

file(READ "${WORK}/victim" _victim)
if(NOT _victim STREQUAL "victim\n")
  message(FATAL_ERROR "the key was written through the planted link")
endif()
if(IS_SYMLINK "${WORK}/key")
  message(FATAL_ERROR "the planted link is still in place")
endif()
file(READ "${WORK}/key" _key)
if(NOT _key STREQUAL "secret\n")
  message(FATAL_ERROR "the key file holds \"${_key}\"")
endif()
execute_process(COMMAND stat -c %a "${WORK}/key" OUTPUT_VARIABLE _mode
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _mode STREQUAL "600")
  message(FATAL_ERROR "the key file has mode ${_mode}")
endif()
file(GLOB _left LIST_DIRECTORIES true "${WORK}/.*")
if(_left)
  message(FATAL_ERROR "left behind: ${_left}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "private file: ok")
