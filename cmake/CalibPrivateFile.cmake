# calib_write_private_file(<file> <content>)
#
# Writes <content> to <file> so that no other user can ever read it: the file is
# written in a fresh folder of its own that only its owner may enter, made
# readable and writable by its owner only, and then renamed into place over
# whatever had that name (a symbolic link included, which is replaced, not
# followed).  Usable at configure time and from install scripts.
function(calib_write_private_file FILE CONTENT)
  get_filename_component(_dir "${FILE}" DIRECTORY)
  get_filename_component(_name "${FILE}" NAME)
  file(MAKE_DIRECTORY "${_dir}")
  string(RANDOM LENGTH 16 ALPHABET "0123456789abcdef" _tag)
  set(_private "${_dir}/.${_name}.${_tag}")
  if(EXISTS "${_private}" OR IS_SYMLINK "${_private}")
    message(FATAL_ERROR "cannot write ${FILE}: ${_private} is in the way")
  endif()
  # The folder is empty while it is still open to others.
  file(MAKE_DIRECTORY "${_private}")
  file(CHMOD "${_private}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE "${_private}/${_name}" "${CONTENT}")
  file(CHMOD "${_private}/${_name}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${_private}/${_name}" "${FILE}" RESULT _rc)
  file(REMOVE_RECURSE "${_private}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot write ${FILE}: ${_rc}")
  endif()
endfunction()
