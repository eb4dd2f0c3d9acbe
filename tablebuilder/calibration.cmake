# Targets of the height calibration, the coefficient file and the Mirelund plug-in.

# The per-pixel calibration, its coefficient file and the plane-file reader.  It
# reports only through the event log and knows nothing of the host.  The
# per-pixel arithmetic rounds every operation on its own (calib_flags keeps
# multiply-add contraction off).
add_library(calibration STATIC
  heightcalibration.cpp heightcalibration.h
  pixelloop.cpp pixelloop.h
  coefficientfile.cpp coefficientfile.h
  planefile.cpp planefile.h
  planeprefetch.cpp planeprefetch.h)
target_include_directories(calibration PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(calibration PUBLIC surface eventlog numeric calib_crt PRIVATE calib_replacefile calib_flags)

# The plug-in: the entry, the host's event-log callback and the calibration.
calib_add_mex(Mirelund
  SOURCES Mirelund.cpp mexlogcallback.cpp progressbar.cpp residualmap.cpp LIBS calibration)

# The tests use the helpers of tests/support, which the top level adds after
# this folder: they are added once the top level is done.  (The arguments of a
# deferred call are expanded when it runs, so the path is fixed here.)
if(CALIB_BUILD_TESTS)
  set(_calibration_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/calibration_tests.cmake)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include [[${_calibration_tests}]])")
endif()
