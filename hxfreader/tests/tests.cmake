# Unit tests of the HXF reader, included by hxfreader/CMakeLists.txt once the
# test helpers exist.

# Builders of HXF test files, shared with the integration tests under tests/.
add_library(hxftestfiles INTERFACE)
target_include_directories(hxftestfiles INTERFACE ${CMAKE_CURRENT_LIST_DIR})

calib_add_gtest(hxffile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hxffile_test.cpp LIBS hxffile hxftestfiles)

# Pendrake loaded from the build's mex folder by our host, in-process.
calib_add_gtest(pendrake_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pendrake_test.cpp LIBS calib_mex hxftestfiles)
add_dependencies(pendrake_test Pendrake)
