# The straightforward forms of the surface fit and of the pixel loop, and a
# build of the plug-in that uses them (MirelundReference), for the tests and
# the benchmark to compare the fast forms with.
set(_fast_dir ${CMAKE_CURRENT_LIST_DIR})
set(_tablebuilder_dir ${_fast_dir}/..)

add_library(fast_reference STATIC
  ${_fast_dir}/fast_reference.h
  ${_fast_dir}/fast_reference_surffit.cpp
  ${_fast_dir}/fast_reference_pixelloop.cpp)
target_include_directories(fast_reference PUBLIC ${_fast_dir})
target_link_libraries(fast_reference PUBLIC calibration surface numeric PRIVATE calib_flags)

calib_add_mex(MirelundReference
  SOURCES ${_tablebuilder_dir}/Mirelund.cpp ${_tablebuilder_dir}/mexlogcallback.cpp
          ${_tablebuilder_dir}/progressbar.cpp ${_tablebuilder_dir}/residualmap.cpp
          ${_tablebuilder_dir}/heightcalibration.cpp ${_tablebuilder_dir}/coefficientfile.cpp
          ${_tablebuilder_dir}/planefile.cpp ${_tablebuilder_dir}/planeprefetch.cpp
          ${_tablebuilder_dir}/polynomialsurface.cpp
          ${_fast_dir}/fast_reference_plugin.cpp ${_fast_dir}/fast_reference_surffit.cpp
          ${_fast_dir}/fast_reference_pixelloop.cpp
  LIBS eventlog numeric calib_crt calib_replacefile)
target_include_directories(MirelundReference PRIVATE ${_tablebuilder_dir} ${_fast_dir})
if(TARGET MirelundReference_octave)
  target_include_directories(MirelundReference_octave PRIVATE ${_tablebuilder_dir} ${_fast_dir})
endif()
