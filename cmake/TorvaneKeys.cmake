# torvane_component_keys(<key-dir> <session-key-file>
#                        <public-key-var> <preferences-id-var>)
#
# Supplies the keys of the component Torvane for this build tree, generating each
# one once (with openssl) and keeping it for later configure runs:
#   - the public key: upper-case hexadecimal DER of the SubjectPublicKeyInfo of a
#     fresh RSA key with a 1024-bit modulus and public exponent 17 (320
#     characters).  The private half only passes through a pipe and is not kept.
#   - the session key of the component archive: 128 random bytes as 256
#     upper-case hexadecimal characters and a line end, in <session-key-file>
#     beside the program, readable and writable by its owner only from the
#     moment it exists (see CalibPrivateFile.cmake).  It never enters a CMake
#     variable of the cache, a generated source or the program image.
#   - the 32 upper-case hexadecimal digits that name the preferences directory.
include(CalibPrivateFile)
find_program(CALIB_OPENSSL openssl)
if(NOT CALIB_OPENSSL)
  calib_required_missing("The launcher's keys" openssl)
endif()

function(_torvane_random_hex BYTES OUT)
  execute_process(COMMAND ${CALIB_OPENSSL} rand -hex ${BYTES}
                  OUTPUT_VARIABLE _hex OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl rand failed (${_rc})")
  endif()
  string(TOUPPER "${_hex}" _hex)
  set(${OUT} "${_hex}" PARENT_SCOPE)
endfunction()

# True in OUT when FILE holds exactly LENGTH upper-case hexadecimal characters.
function(_torvane_valid_hex FILE LENGTH OUT)
  set(${OUT} FALSE PARENT_SCOPE)
  if(EXISTS "${FILE}" AND NOT IS_SYMLINK "${FILE}")
    file(READ "${FILE}" _text)
    string(STRIP "${_text}" _text)
    string(LENGTH "${_text}" _length)
    if(_length EQUAL LENGTH AND _text MATCHES "^[0-9A-F]+$")
      set(${OUT} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(torvane_component_keys KEY_DIR SESSION_KEY_FILE PUBLIC_KEY_VAR PREFERENCES_ID_VAR)
  file(MAKE_DIRECTORY "${KEY_DIR}")

  set(_public "${KEY_DIR}/public_key.hex")
  _torvane_valid_hex("${_public}" 320 _ok)
  if(NOT _ok)
    set(_der "${KEY_DIR}/public_key.der")
    execute_process(
      COMMAND ${CALIB_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024
              -pkeyopt rsa_keygen_pubexp:17
      COMMAND ${CALIB_OPENSSL} pkey -pubout -outform DER -out "${_der}"
      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot generate the component's RSA key: ${_err}")
    endif()
    file(READ "${_der}" _hex HEX)
    file(REMOVE "${_der}")
    string(TOUPPER "${_hex}" _hex)
    file(WRITE "${_public}" "${_hex}\n")
    _torvane_valid_hex("${_public}" 320 _ok)
    if(NOT _ok)
      message(FATAL_ERROR "the generated public key is not 320 hexadecimal characters")
    endif()
  endif()
  file(READ "${_public}" _hex)
  string(STRIP "${_hex}" _hex)
  set(${PUBLIC_KEY_VAR} "${_hex}" PARENT_SCOPE)

  set(_preferences "${KEY_DIR}/preferences_id.hex")
  _torvane_valid_hex("${_preferences}" 32 _ok)
  if(NOT _ok)
    _torvane_random_hex(16 _id)
    file(WRITE "${_preferences}" "${_id}\n")
  endif()
  file(READ "${_preferences}" _id)
  string(STRIP "${_id}" _id)
  set(${PREFERENCES_ID_VAR} "${_id}" PARENT_SCOPE)

  # A key file that is not a valid key of its own (a symbolic link included)
  # is replaced by a new key, which never exists with a wider mode than 0600.
  _torvane_valid_hex("${SESSION_KEY_FILE}" 256 _ok)
  if(NOT _ok)
    _torvane_random_hex(128 _session)
    calib_write_private_file("${SESSION_KEY_FILE}" "${_session}\n")
    unset(_session)
  endif()
  file(CHMOD "${SESSION_KEY_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
endfunction()
