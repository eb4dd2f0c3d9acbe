# Warning and sanitizer flags shared by every target of the project.
add_library(calib_flags INTERFACE)
if(MSVC)
  target_compile_options(calib_flags INTERFACE /W4)
else()
  target_compile_options(calib_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wformat=2)
  # Every operation rounds on its own: no fused multiply-add contraction, so that
  # results do not depend on the instruction set of the build machine.
  target_compile_options(calib_flags INTERFACE -ffp-contract=off)
  if(CALIB_WERROR)
    target_compile_options(calib_flags INTERFACE -Werror)
  endif()
endif()

if(CALIB_SANITIZE)
  set(CALIB_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                            -fno-sanitize-recover=undefined)
  add_compile_options(${CALIB_SANITIZER_FLAGS})
  add_link_options(${CALIB_SANITIZER_FLAGS})
endif()

# The thread sanitizer cannot be combined with the address sanitizer.
if(CALIB_TSAN)
  if(CALIB_SANITIZE)
    message(FATAL_ERROR "CALIB_TSAN and CALIB_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
