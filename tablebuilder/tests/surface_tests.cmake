# Tests of the event log, the host's log callback and the polynomial surface.
set(_surface_tests ${CMAKE_CURRENT_LIST_DIR})

calib_add_gtest(eventlog_test SOURCES ${_surface_tests}/eventlog_test.cpp LIBS eventlog)

# The callback prints through the shared host layer, here over our stand-in host.
calib_add_gtest(mexlogcallback_test
  SOURCES ${_surface_tests}/mexlogcallback_test.cpp ${CALIB_MEXLOGCALLBACK_SOURCES}
          ${CALIB_MEXHOST_SOURCES}
  LIBS eventlog calib_mex)
target_include_directories(mexlogcallback_test PRIVATE ${CALIB_MEXHOST_DIR})

calib_add_gtest(surface_test SOURCES ${_surface_tests}/surface_test.cpp LIBS surface)
