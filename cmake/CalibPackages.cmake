# What configure says when a package of the build machine is missing: one line
# that names the Debian package bringing it, in place of CMake's own message.
#
# calib_optional_missing(WHAT PACKAGE...)  - WHAT is left out of the build
# calib_required_missing(WHAT PACKAGE...)  - configure stops
function(_calib_package_text OUT)
  list(JOIN ARGN " " _packages)
  list(LENGTH ARGN _count)
  if(_count GREATER 1)
    set(${OUT} "Debian packages ${_packages}" PARENT_SCOPE)
  else()
    set(${OUT} "Debian package ${_packages}" PARENT_SCOPE)
  endif()
endfunction()

function(calib_optional_missing WHAT)
  _calib_package_text(_text ${ARGN})
  message(STATUS "${WHAT}: not built, needs the ${_text} (scripts/install-deps installs it)")
endfunction()

function(calib_required_missing WHAT)
  _calib_package_text(_text ${ARGN})
  # Kept short: CMake folds an error's text at about 70 characters.
  message(FATAL_ERROR "${WHAT}: missing the ${_text}")
endfunction()
