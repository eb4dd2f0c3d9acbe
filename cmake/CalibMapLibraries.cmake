# The libraries behind the map files and pictures (libtiff, libpng, cairo with
# fontconfig).  Debian has no TIFF and PNG libraries for the MinGW targets: a
# cross build without them sets CALIB_MAP_LIBRARIES off, which leaves out the
# map, evaluation and validation libraries and their front ends (coftool and
# the Python module, tools of the build machine).  A native build needs them.
set(CALIB_MAP_LIBRARIES ON)
find_package(TIFF QUIET)
find_package(PNG QUIET)
if(CMAKE_CROSSCOMPILING AND NOT (TIFF_FOUND AND PNG_FOUND))
  message(STATUS "coftool is not built: no TIFF and PNG libraries for the target")
  set(CALIB_MAP_LIBRARIES OFF)
  return()
endif()
if(NOT TIFF_FOUND)
  calib_required_missing(coftool libtiff-dev)
endif()
if(NOT PNG_FOUND)
  calib_required_missing(coftool libpng-dev)
endif()
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(CAIRO QUIET IMPORTED_TARGET GLOBAL cairo fontconfig)
endif()
if(NOT CAIRO_FOUND)
  calib_required_missing(coftool libcairo2-dev)
endif()
