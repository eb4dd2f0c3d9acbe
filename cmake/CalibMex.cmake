# calib_add_mex(NAME SOURCES src... [LIBS lib...] [DEFINITIONS def...])
#
# Builds a MEX plug-in twice from the same sources:
#   - against our stand-in MEX and array libraries, as ${CALIB_MEX_OUTPUT_DIRECTORY}/NAME.<ext>
#     (.mexa64 on 64-bit Linux, .mexw32 on 32-bit Windows);
#   - against GNU Octave's MEX interface, as ${CALIB_OCTAVE_OUTPUT_DIRECTORY}/NAME.mex,
#     whenever Octave's development files are present and CALIB_OCTAVE is on.
# The shared layer in mexhost/ is compiled into each plug-in for its host.  Only
# mexFunction is exported (a linker version script, or a .def file on Windows).  LIBS are host-independent static libraries.

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CALIB_MEX_SUFFIX ".mexw64")
  else()
    set(CALIB_MEX_SUFFIX ".mexw32")
  endif()
elseif(APPLE)
  set(CALIB_MEX_SUFFIX ".mexmaci64")
else()
  set(CALIB_MEX_SUFFIX ".mexa64")
endif()

set(CALIB_MEXHOST_DIR ${CMAKE_SOURCE_DIR}/mexhost)
set(CALIB_MEXHOST_SOURCES ${CALIB_MEXHOST_DIR}/mexhost.cpp)

set(CALIB_OCTAVE_FOUND FALSE)
if(CALIB_OCTAVE AND NOT CALIB_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  find_program(CALIB_MKOCTFILE mkoctfile)
  if(CALIB_MKOCTFILE)
    execute_process(COMMAND ${CALIB_MKOCTFILE} -p OCTINCLUDEDIR
                    OUTPUT_VARIABLE CALIB_OCTAVE_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _oct_rc)
    execute_process(COMMAND ${CALIB_MKOCTFILE} -p OCTLIBDIR
                    OUTPUT_VARIABLE CALIB_OCTAVE_LIB_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_oct_rc EQUAL 0 AND EXISTS "${CALIB_OCTAVE_INCLUDE_DIR}/mex.h")
      set(CALIB_OCTAVE_FOUND TRUE)
      message(STATUS "Octave MEX headers: ${CALIB_OCTAVE_INCLUDE_DIR}")
    endif()
  endif()
endif()
if(NOT CALIB_OCTAVE_FOUND)
  if(CALIB_OCTAVE AND NOT CALIB_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
    calib_optional_missing("Octave MEX plug-ins" liboctave-dev)
  else()
    message(STATUS "Octave MEX plug-ins are not built in this build (sanitizers or cross build)")
  endif()
endif()

function(calib_add_mex NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(CALIB_FUZZ)
    return()  # the fuzz targets link the plug-ins' sources themselves
  endif()

  add_library(${NAME} MODULE ${ARG_SOURCES} ${CALIB_MEXHOST_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CALIB_MEXHOST_DIR})
  target_compile_definitions(${NAME} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${NAME} PRIVATE calib_flags calib_crt calib_mex calib_mx ${ARG_LIBS})
  set_target_properties(${NAME} PROPERTIES
    PREFIX "" SUFFIX "${CALIB_MEX_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY ${CALIB_MEX_OUTPUT_DIRECTORY}
    RUNTIME_OUTPUT_DIRECTORY ${CALIB_MEX_OUTPUT_DIRECTORY})
  if(WIN32)
    target_sources(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/mexfunction.def)
  elseif(NOT APPLE)
    target_link_options(${NAME} PRIVATE
      "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/mexfunction.map" "LINKER:--no-undefined")
  endif()

  if(CALIB_OCTAVE_FOUND)
    add_library(${NAME}_octave MODULE ${ARG_SOURCES} ${CALIB_MEXHOST_SOURCES})
    target_include_directories(${NAME}_octave PRIVATE ${CALIB_MEXHOST_DIR})
    target_include_directories(${NAME}_octave SYSTEM PRIVATE ${CALIB_OCTAVE_INCLUDE_DIR})
    target_compile_definitions(${NAME}_octave PRIVATE MEXHOST_OCTAVE=1 ${ARG_DEFINITIONS})
    target_link_directories(${NAME}_octave PRIVATE ${CALIB_OCTAVE_LIB_DIR})
    target_link_libraries(${NAME}_octave PRIVATE calib_flags calib_crt ${ARG_LIBS} octinterp octave)
    target_link_options(${NAME}_octave PRIVATE
      "LINKER:-Bsymbolic" "LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/mexfunction.map")
    set_target_properties(${NAME}_octave PROPERTIES
      PREFIX "" OUTPUT_NAME ${NAME} SUFFIX ".mex"
      LIBRARY_OUTPUT_DIRECTORY ${CALIB_OCTAVE_OUTPUT_DIRECTORY})
    # NAME.m beside the plug-in's sources is its help text: Octave's "help
    # NAME" reads it from beside NAME.mex (the plug-in itself is what runs).
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}.m)
      add_custom_command(TARGET ${NAME}_octave POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}.m
                ${CALIB_OCTAVE_OUTPUT_DIRECTORY}/${NAME}.m VERBATIM)
      set_property(GLOBAL APPEND PROPERTY CALIB_OCTAVE_HELP_FILES ${CMAKE_CURRENT_SOURCE_DIR}/${NAME}.m)
    endif()
  endif()
endfunction()
