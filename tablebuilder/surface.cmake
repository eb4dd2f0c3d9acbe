# Targets of the event log and the polynomial surface.

# The process-wide event log of the calibration classes.  It knows nothing of
# the host: the plug-in compiles the host's callback (CALIB_MEXLOGCALLBACK_SOURCES)
# itself.
add_library(eventlog STATIC eventlog.cpp eventlog.h)
target_include_directories(eventlog PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(eventlog PRIVATE calib_flags)

set(CALIB_MEXLOGCALLBACK_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mexlogcallback.cpp
    CACHE INTERNAL "Source of the table builder's event-log callback for the host")

# Polynomial surfaces over the image and their least-squares fit.  The fit and
# the single-precision evaluation round every operation on their own (calib_flags
# keeps multiply-add contraction off).
add_library(surface STATIC polynomialsurface.cpp polynomialsurface.h surffit.cpp surfaceterms.h)
target_include_directories(surface PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(surface PUBLIC eventlog numeric PRIVATE calib_flags)

# The tests use the helpers of tests/support, which the top level adds after
# this folder: they are added once the top level is done.  (The arguments of
# a deferred call are expanded when it runs, so the path is fixed here.)
if(CALIB_BUILD_TESTS)
  set(_surface_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/surface_tests.cmake)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include [[${_surface_tests}]])")
endif()
