# The keys a settings library builds into its programs are checked before anything is built
# with them: a private key given by mistake would otherwise be handed to every player inside
# the programs, and a key of another kind would only fail later, at every player's update.
#
# A key file must hold exactly one P-256 public key as SubjectPublicKeyInfo PEM (the form
# `brisvale-publish keygen` and `openssl pkey -pubout` write) and nothing else. A key's
# fingerprint is the SHA-256 of its DER SubjectPublicKeyInfo, in lower-case hex: the value
# `brisvale-publish keygen` prints, and `openssl pkey -pubin -in FILE -outform DER |
# openssl dgst -sha256` computes.

# The DER SubjectPublicKeyInfo of every P-256 key in the standard form (named curve
# prime256v1, uncompressed point) begins with these 27 bytes, which are exactly these 36
# base64 characters, and is 91 bytes long: 124 characters.
set(_BRISVALE_P256_SPKI_PREFIX "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE")
set(_BRISVALE_P256_SPKI_LENGTH 124)

# brisvale_publisher_keys(SETTINGS name
#                         RELEASE_KEY_FILE pem [RELEASE_KEY_VARIABLE var]
#                         CODE_KEY_FILE pem [CODE_KEY_VARIABLE var]
#                         [ROOT_KEYS_FILE pem] [ROOT_KEYS_VARIABLE var])
# checks both key files of the settings NAME, and that they hold two different keys, and
# prints each key's fingerprint. A refusal names VAR, the cache variable the file was given
# in, or else the settings and the argument. Sets BRISVALE_RELEASE_PUBLIC_KEY and
# BRISVALE_CODE_SIGNING_PUBLIC_KEY in the caller to the keys as openssl writes them, so that
# only what openssl read as a public key is ever built in.
#
# ROOT_KEYS_FILE, when given and not empty, holds one or two root keys (the offline keys
# that certify release keys; two so that one can be kept in a second safe place), one after
# the other, each checked as a key file is and each a key of its own, neither the release
# key nor the code-signing key. Sets BRISVALE_ROOT_PUBLIC_KEYS to them as openssl writes
# them, one after the other; empty without root keys, and the programs then take no
# certificate.
function(brisvale_publisher_keys)
  cmake_parse_arguments(PARSE_ARGV 0 ARG ""
    "SETTINGS;RELEASE_KEY_FILE;RELEASE_KEY_VARIABLE;CODE_KEY_FILE;CODE_KEY_VARIABLE;ROOT_KEYS_FILE;ROOT_KEYS_VARIABLE"
    "")
  foreach(key RELEASE CODE)
    if(ARG_${key}_KEY_VARIABLE)
      set(what_${key} "${ARG_${key}_KEY_VARIABLE}")
    else()
      set(what_${key} "brisvale_settings(${ARG_SETTINGS}) ${key}_KEY_FILE")
    endif()
    _brisvale_public_key("${ARG_${key}_KEY_FILE}" "${what_${key}}" pem_${key} fingerprint_${key})
  endforeach()
  if(fingerprint_RELEASE STREQUAL fingerprint_CODE)
    message(FATAL_ERROR "${what_RELEASE} and ${what_CODE} hold the same key "
      "(${ARG_RELEASE_KEY_FILE}, ${ARG_CODE_KEY_FILE}). The release key and the code-signing "
      "key must be two different keys, so that a machine that seals game bundles cannot also "
      "sign releases: make each with its own `brisvale-publish keygen`.")
  endif()
  message(STATUS "brisvale_settings(${ARG_SETTINGS}): release key ${ARG_RELEASE_KEY_FILE}, "
    "SHA-256 fingerprint ${fingerprint_RELEASE}")
  message(STATUS "brisvale_settings(${ARG_SETTINGS}): code-signing key ${ARG_CODE_KEY_FILE}, "
    "SHA-256 fingerprint ${fingerprint_CODE}")
  set(BRISVALE_RELEASE_PUBLIC_KEY "${pem_RELEASE}" PARENT_SCOPE)
  set(BRISVALE_CODE_SIGNING_PUBLIC_KEY "${pem_CODE}" PARENT_SCOPE)

  set(roots "")
  if(NOT "${ARG_ROOT_KEYS_FILE}" STREQUAL "")
    if(ARG_ROOT_KEYS_VARIABLE)
      set(what_ROOT "${ARG_ROOT_KEYS_VARIABLE}")
    else()
      set(what_ROOT "brisvale_settings(${ARG_SETTINGS}) ROOT_KEYS_FILE")
    endif()
    _brisvale_root_keys("${ARG_ROOT_KEYS_FILE}" "${what_ROOT}" roots root_fingerprints)
    set(number 0)
    foreach(fingerprint IN LISTS root_fingerprints)
      math(EXPR number "${number} + 1")
      foreach(key RELEASE CODE)
        if(fingerprint STREQUAL fingerprint_${key})
          message(FATAL_ERROR "${what_ROOT}: root key ${number} in ${ARG_ROOT_KEYS_FILE} is the "
            "key of ${what_${key}} (${ARG_${key}_KEY_FILE}). A root key certifies release keys "
            "and is kept offline: make it with its own `brisvale-publish keygen --root`.")
        endif()
      endforeach()
      message(STATUS "brisvale_settings(${ARG_SETTINGS}): root key ${number} "
        "${ARG_ROOT_KEYS_FILE}, SHA-256 fingerprint ${fingerprint}")
    endforeach()
  endif()
  set(BRISVALE_ROOT_PUBLIC_KEYS "${roots}" PARENT_SCOPE)
endfunction()

# Checks the root keys file FILE, named WHAT in a refusal: one or two public keys, each
# checked as _brisvale_public_key checks a key file, and not the same key twice. Sets
# PEMS_VAR to the keys as openssl writes them, one after the other, and FINGERPRINTS_VAR to
# the list of their fingerprints.
function(_brisvale_root_keys file what pems_var fingerprints_var)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    # The key file's own check words these.
    _brisvale_public_key("${file}" "${what}" pem fingerprint)
  endif()
  file(READ "${file}" text)
  string(REGEX MATCHALL "-----BEGIN [^-\r\n]*-----" blocks "${text}")
  list(LENGTH blocks count)
  if(count GREATER 2)
    message(FATAL_ERROR "${what}: ${file} holds ${count} PEM blocks; it must hold one or two "
      "root public keys. Give the .pub files `brisvale-publish keygen --root` wrote, one "
      "after the other.")
  endif()
  if(count LESS 2 OR text MATCHES "PRIVATE KEY-----")
    # One key: the file is checked as a key file. A private key among two is refused as one.
    _brisvale_public_key("${file}" "${what}" pem fingerprint)
    set(${pems_var} "${pem}" PARENT_SCOPE)
    set(${fingerprints_var} "${fingerprint}" PARENT_SCOPE)
    return()
  endif()
  # Two keys: each is checked alone, from a file of its own, the text up to the end of the
  # first block going with the first, the rest with the second.
  string(FIND "${text}" "-----END PUBLIC KEY-----" end)
  if(end LESS 0)
    _brisvale_public_key("${file}" "${what}" pem fingerprint)
  endif()
  math(EXPR split "${end} + 24")
  string(SUBSTRING "${text}" 0 ${split} first)
  string(SUBSTRING "${text}" ${split} -1 second)
  # Blank lines between the two keys are fine; any other text there is refused with the
  # second key.
  string(REGEX REPLACE "^(\r?\n)+" "" second "${second}")
  # One fixed folder of the build tree, made again by every configure: a refusal stops the
  # configure before it could be removed, and leaves only these public keys there.
  set(work "${CMAKE_BINARY_DIR}/CMakeFiles/brisvale-root-keys")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  file(WRITE "${work}/1.pem" "${first}\n")
  file(WRITE "${work}/2.pem" "${second}")
  set(pems "")
  set(fingerprints "")
  foreach(number 1 2)
    _brisvale_public_key("${work}/${number}.pem" "${what}" pem fingerprint
      SHOWN "${file} (key ${number})")
    string(APPEND pems "${pem}")
    list(APPEND fingerprints "${fingerprint}")
  endforeach()
  file(REMOVE_RECURSE "${work}")
  list(GET fingerprints 0 first_fingerprint)
  list(GET fingerprints 1 second_fingerprint)
  if(first_fingerprint STREQUAL second_fingerprint)
    message(FATAL_ERROR "${what}: ${file} holds the same key twice. The second root key is a "
      "spare kept in another safe place: make it with its own `brisvale-publish keygen --root`.")
  endif()
  set(${pems_var} "${pems}" PARENT_SCOPE)
  set(${fingerprints_var} "${fingerprints}" PARENT_SCOPE)
endfunction()

# Checks the key file FILE, named WHAT in a refusal; sets PEM_VAR to the key as openssl
# writes it and FINGERPRINT_VAR to its fingerprint. With SHOWN, a refusal names the file so
# instead.
function(_brisvale_public_key file what pem_var fingerprint_var)
  cmake_parse_arguments(PARSE_ARGV 4 ARG "" "SHOWN" "")
  set(shown "${file}")
  if(ARG_SHOWN)
    set(shown "${ARG_SHOWN}")
  endif()
  string(CONCAT fix "Give the PEM file of a P-256 public key, such as the .pub file "
    "`brisvale-publish keygen` writes.")
  if(file STREQUAL "")
    message(FATAL_ERROR "${what} is empty. ${fix}")
  elseif(NOT EXISTS "${file}")
    message(FATAL_ERROR "${what}: ${shown} does not exist. ${fix}")
  elseif(IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${what}: ${shown} is a folder, not a file. ${fix}")
  endif()
  set(refusal "${what}: ${shown}")

  # The text is judged before openssl reads it: openssl takes the first public key it finds
  # in a file and passes over the rest, a private key or a second key included.
  file(READ "${file}" text)
  if(text MATCHES "^[ \t\r\n]*$")
    message(FATAL_ERROR "${refusal} is empty. ${fix}")
  endif()
  if(text MATCHES "PRIVATE KEY-----")
    message(FATAL_ERROR "${refusal} holds a private key. Only a public key may be built "
      "into the programs, since every player receives them: give the .pub file "
      "`brisvale-publish keygen` wrote beside the private key.")
  endif()
  string(REGEX MATCHALL "-----BEGIN [^-\r\n]*-----" blocks "${text}")
  list(LENGTH blocks count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${refusal} holds no PEM block; a public key begins with the line "
      "-----BEGIN PUBLIC KEY-----. ${fix}")
  elseif(count GREATER 1)
    message(FATAL_ERROR "${refusal} holds ${count} PEM blocks; it must hold exactly one "
      "public key. ${fix}")
  elseif(NOT blocks STREQUAL "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "${refusal} holds \"${blocks}\", not a public key "
      "(-----BEGIN PUBLIC KEY-----). ${fix}")
  endif()
  if(NOT text MATCHES
      "^-----BEGIN PUBLIC KEY-----\r?\n([A-Za-z0-9+/=]+\r?\n)+-----END PUBLIC KEY-----(\r?\n)*$")
    message(FATAL_ERROR "${refusal} holds text besides its public key, or the key's lines "
      "are not base64; the file must hold the one PEM block and nothing else. ${fix}")
  endif()

  find_program(BRISVALE_OPENSSL openssl REQUIRED)
  execute_process(COMMAND "${BRISVALE_OPENSSL}" pkey -pubin -in "${file}" -pubout
    RESULT_VARIABLE result OUTPUT_VARIABLE pem ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    string(REGEX REPLACE "\n.*" "" error "${error}")
    message(FATAL_ERROR "${refusal} does not hold a public key openssl can read "
      "(${error}). ${fix}")
  endif()
  string(REGEX REPLACE "-----[A-Z ]+-----|\n" "" der_base64 "${pem}")
  string(LENGTH "${der_base64}" length)
  string(FIND "${der_base64}" "${_BRISVALE_P256_SPKI_PREFIX}" at)
  if(NOT at EQUAL 0 OR NOT length EQUAL _BRISVALE_P256_SPKI_LENGTH)
    _brisvale_key_problem("${file}" problem)
    message(FATAL_ERROR "${refusal} ${problem} ${fix}")
  endif()

  execute_process(
    COMMAND "${BRISVALE_OPENSSL}" pkey -pubin -in "${file}" -outform DER
    COMMAND "${BRISVALE_OPENSSL}" dgst -sha256 -r
    RESULTS_VARIABLE results OUTPUT_VARIABLE digest ERROR_VARIABLE error)
  if(NOT results STREQUAL "0;0" OR NOT digest MATCHES "^([0-9a-f]+) ")
    message(FATAL_ERROR "${refusal}: openssl cannot compute the key's fingerprint: ${error}")
  endif()
  set(${pem_var} "${pem}" PARENT_SCOPE)
  set(${fingerprint_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# What is wrong with the public key in FILE, which openssl reads but is not a P-256 key in
# the standard form, from openssl's description of it.
function(_brisvale_key_problem file problem_var)
  execute_process(COMMAND "${BRISVALE_OPENSSL}" pkey -pubin -in "${file}" -noout -text
    OUTPUT_VARIABLE description ERROR_QUIET)
  set(kind "a key of another kind")
  if(description MATCHES "ASN1 OID: ([^\n]+)")
    set(curve "${CMAKE_MATCH_1}")
    if(description MATCHES "NIST CURVE: ([^\n]+)")
      set(curve "${CMAKE_MATCH_1}")
    endif()
    if(curve STREQUAL "P-256")
      string(CONCAT problem "holds a P-256 key with a compressed point; write it in the "
        "standard form, as `openssl ec -pubin -in FILE -pubout -conv_form uncompressed` does.")
      set(${problem_var} "${problem}" PARENT_SCOPE)
      return()
    endif()
    set(kind "an EC key on the curve ${curve}")
  elseif(description MATCHES "Field Type:")
    set(kind "an EC key with explicit curve parameters")
  elseif(description MATCHES "Modulus:")
    set(kind "an RSA key")
  elseif(description MATCHES "^([A-Za-z0-9-]+) Public-Key")
    set(kind "an ${CMAKE_MATCH_1} key")
  endif()
  set(${problem_var}
    "holds ${kind}, not a P-256 public key; the launcher verifies P-256 signatures only."
    PARENT_SCOPE)
endfunction()
