# cmake --install <build> --prefix DIR lays the toolkit out as it runs:
#
#   DIR/bin/      Torvane, mexrun and the tools; Torvane.sessionkey (mode 0600);
#                 Torvane_component/ with the component
#   DIR/lib/      our stand-in host libraries (on Windows they lie in bin/)
#   DIR/mex/      the plug-ins Mirelund and Pendrake
#   DIR/octave/   the same plug-ins built for GNU Octave, with their help files
#
# Every installed program and library finds the libraries it needs through a
# RUNPATH relative to its own folder ($ORIGIN), so that the tree runs wherever it
# is put and needs nothing of the build tree.  The build tree has the same
# layout, so these targets are built with that RUNPATH already: nothing is
# rewritten on install, and no RUNPATH is padded for a rewrite (padding adds
# empty entries, which the loader takes for the current folder).
function(_calib_relative_runpath RUNPATH)
  foreach(_target ${ARGN})
    if(TARGET ${_target})
      set_target_properties(${_target} PROPERTIES INSTALL_RPATH "${RUNPATH}"
                                                  BUILD_WITH_INSTALL_RPATH ON)
    endif()
  endforeach()
endfunction()
if(NOT WIN32)
  _calib_relative_runpath("$ORIGIN/../lib" Torvane mexrun planegen coftool hxfgen Mirelund Pendrake)
  _calib_relative_runpath("$ORIGIN/../../lib" TorvaneComponent)
  _calib_relative_runpath("$ORIGIN" calib_mcr calib_mex calib_mx)
endif()

# Every installed file gets its mode from here, not from the umask: programs and
# libraries 0755, other files 0644.
set(_calib_code_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
set(_calib_data_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(_calib_programs Torvane mexrun)
foreach(_tool planegen coftool hxfgen)
  if(TARGET ${_tool})
    list(APPEND _calib_programs ${_tool})
  endif()
endforeach()
install(TARGETS ${_calib_programs} RUNTIME DESTINATION bin PERMISSIONS ${_calib_code_mode})
if(TARGET coftoolpictures)
  install(TARGETS coftoolpictures LIBRARY DESTINATION lib PERMISSIONS ${_calib_code_mode})
endif()
if(TARGET coftooldigest)
  install(TARGETS coftooldigest LIBRARY DESTINATION lib PERMISSIONS ${_calib_code_mode})
endif()
if(TARGET coftoollateral)
  install(TARGETS coftoollateral LIBRARY DESTINATION lib PERMISSIONS ${_calib_code_mode})
endif()
install(TARGETS calib_mcr calib_mex calib_mx
        LIBRARY DESTINATION lib PERMISSIONS ${_calib_code_mode}
        RUNTIME DESTINATION bin PERMISSIONS ${_calib_code_mode}
        ARCHIVE DESTINATION lib PERMISSIONS ${_calib_data_mode})
install(TARGETS Mirelund Pendrake LIBRARY DESTINATION mex PERMISSIONS ${_calib_code_mode}
        RUNTIME DESTINATION mex PERMISSIONS ${_calib_code_mode})
# The plug-ins built for Octave and their help files go to octave/, where the
# runtime's Octave session finds them (beside the program's folder).
foreach(_plugin Mirelund Pendrake)
  if(TARGET ${_plugin}_octave)
    install(TARGETS ${_plugin}_octave LIBRARY DESTINATION octave PERMISSIONS ${_calib_code_mode})
  endif()
endforeach()
get_property(_calib_octave_help GLOBAL PROPERTY CALIB_OCTAVE_HELP_FILES)
if(_calib_octave_help)
  install(FILES ${_calib_octave_help} DESTINATION octave PERMISSIONS ${_calib_data_mode})
endif()
install(TARGETS TorvaneComponent
        LIBRARY DESTINATION bin/Torvane_component PERMISSIONS ${_calib_code_mode}
        RUNTIME DESTINATION bin/Torvane_component PERMISSIONS ${_calib_code_mode})
if(WIN32 AND CALIB_MINGW_RUNTIME_DLLS)
  install(FILES ${CALIB_MINGW_RUNTIME_DLLS} DESTINATION bin PERMISSIONS ${_calib_code_mode})
endif()

# The session key goes in through a private folder, as at build time, so that
# the installed copy is never readable by others either.
install(CODE "
include(\"${CMAKE_SOURCE_DIR}/cmake/CalibPrivateFile.cmake\")
set(_key_target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${TORVANE_SESSION_KEY_FILE_NAME}\")
message(STATUS \"Installing: \${_key_target}\")
file(READ \"${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${TORVANE_SESSION_KEY_FILE_NAME}\" _key)
calib_write_private_file(\"\${_key_target}\" \"\${_key}\")
unset(_key)
")
