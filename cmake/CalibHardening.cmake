# Hardening of every optimised build (Release, RelWithDebInfo, MinSizeRel), for
# every target that links calib_flags: stack protector, fortified C library
# calls (left out under the sanitizers, which check the same calls themselves),
# and a read-only relocation table bound at start-up.  On Windows the linker
# marks the images for address randomisation and no-execute data.
set(_calib_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
if(NOT MSVC)
  target_compile_options(calib_flags INTERFACE "$<${_calib_optimised}:-fstack-protector-strong>")
  if(NOT CALIB_SANITIZE)
    target_compile_options(calib_flags INTERFACE
      "$<${_calib_optimised}:-U_FORTIFY_SOURCE>" "$<${_calib_optimised}:-D_FORTIFY_SOURCE=2>")
  endif()
  if(WIN32)
    set(_calib_pe_flags "LINKER:--dynamicbase" "LINKER:--nxcompat")
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      list(APPEND _calib_pe_flags "LINKER:--high-entropy-va")
    endif()
    target_link_options(calib_flags INTERFACE "$<${_calib_optimised}:${_calib_pe_flags}>")
    # MinGW's stack protector lives in libssp.
    target_link_libraries(calib_flags INTERFACE "$<${_calib_optimised}:ssp>")
  elseif(NOT APPLE)
    target_link_options(calib_flags INTERFACE "$<${_calib_optimised}:LINKER:-z,relro,-z,now>")
  endif()
endif()
