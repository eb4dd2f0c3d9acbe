# Tests of the height calibration, its coefficient file and the plane-file reader.
set(_calibration_tests ${CMAKE_CURRENT_LIST_DIR})

calib_add_gtest(calibration_heightcalibration_test
  SOURCES ${_calibration_tests}/calibration_heightcalibration_test.cpp
  LIBS calibration GTest::gmock)
calib_add_gtest(calibration_coefficientfile_test
  SOURCES ${_calibration_tests}/calibration_coefficientfile_test.cpp LIBS calibration calib_replacefile)
calib_add_gtest(calibration_planefile_test
  SOURCES ${_calibration_tests}/calibration_planefile_test.cpp LIBS calibration)
calib_add_gtest(calibration_planeprefetch_test
  SOURCES ${_calibration_tests}/calibration_planeprefetch_test.cpp LIBS calibration)
