# Tests of the numeric toolkit, included from the top directory once the test
# helpers of tests/support exist.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
calib_add_gtest(numeric_arrays_test SOURCES ${_dir}/unitarrays_test.cpp LIBS numeric)
calib_add_gtest(numeric_svd_test SOURCES ${_dir}/svd_test.cpp LIBS numeric)
calib_add_gtest(numeric_fits_test SOURCES ${_dir}/fits_test.cpp LIBS numeric)

# The independent check of the singular values needs LAPACK (liblapack-dev);
# without it that test is skipped (or fails when CI=true).
find_package(LAPACK QUIET)
calib_add_gtest(numeric_svd_random_test SOURCES ${_dir}/svd_lapack_test.cpp LIBS numeric)
if(LAPACK_FOUND)
  target_link_libraries(numeric_svd_random_test PRIVATE LAPACK::LAPACK)
  target_compile_definitions(numeric_svd_random_test PRIVATE CALIB_HAVE_LAPACK=1)
else()
  calib_optional_missing("The SVD check against LAPACK" liblapack-dev)
  target_compile_definitions(numeric_svd_random_test PRIVATE CALIB_HAVE_LAPACK=0)
endif()

# The fatal exit runs in a child process.
add_executable(numeric_fatal_child ${_dir}/fatal_child.cpp)
target_link_libraries(numeric_fatal_child PRIVATE numeric calib_flags)
calib_add_gtest(numeric_fatal_test SOURCES ${_dir}/fatal_test.cpp)
add_dependencies(numeric_fatal_test numeric_fatal_child)
target_compile_definitions(numeric_fatal_test PRIVATE
  NUMERIC_FATAL_CHILD="$<TARGET_FILE:numeric_fatal_child>")

# The workspace form of the per-pixel fit.  The program counts malloc calls
# through the linker's --wrap.
calib_add_gtest(numeric_polyfitws_test SOURCES ${_dir}/polyfitws_test.cpp LIBS numeric)
target_link_options(numeric_polyfitws_test PRIVATE -Wl,--wrap=malloc)
