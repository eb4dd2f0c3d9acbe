# Tests of the fast surface fit and pixel loop against their straightforward
# forms, included from the top directory once the test helpers exist.
set(_fast_tests_dir ${CMAKE_CURRENT_LIST_DIR})

calib_add_gtest(fast_surffit_test SOURCES ${_fast_tests_dir}/fast_surffit_test.cpp
  LIBS fast_reference)
calib_add_gtest(fast_pixelloop_test SOURCES ${_fast_tests_dir}/fast_pixelloop_test.cpp
  LIBS fast_reference calibration)

# Whole runs of the plug-in and of its reference build on generated planes.
calib_add_gtest(fast_run_test SOURCES ${_fast_tests_dir}/fast_run_test.cpp)
add_dependencies(fast_run_test Mirelund MirelundReference mexrun planegen)

calib_add_gtest(fast_polyfitbatch_test SOURCES ${_fast_tests_dir}/fast_polyfitbatch_test.cpp
  LIBS numeric)
target_include_directories(fast_polyfitbatch_test PRIVATE ${CMAKE_SOURCE_DIR}/tablebuilder)

# Worker threads short of memory.  The program fails malloc calls through the
# linker's --wrap.
calib_add_gtest(fast_pixelloop_memory_test
  SOURCES ${_fast_tests_dir}/fast_pixelloop_memory_test.cpp LIBS calibration)
target_link_options(fast_pixelloop_memory_test PRIVATE -Wl,--wrap=malloc)
