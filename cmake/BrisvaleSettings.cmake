# Build-time settings: who a program trusts and where it finds its publisher. The players'
# programs have no run-time configuration, so every set of settings is its own small library
# and every program links exactly one. One build tree can then hold the players' programs
# beside variants of them that trust a test or demo publisher on loopback.

include(${CMAKE_CURRENT_LIST_DIR}/BrisvaleKeyCheck.cmake)

# brisvale_platform_settings() checks the build's platform settings (BRISVALE_PLATFORM and
# its neighbours in CMakeLists.txt) and writes them into the header that every settings
# library and brisvale-publish read (settings/built_in_platform.hpp), once per build tree.
function(brisvale_platform_settings)
  if(NOT BRISVALE_PLATFORM MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "BRISVALE_PLATFORM is \"${BRISVALE_PLATFORM}\"; it must be one word of "
      "letters, digits, '.', '_' and '-', as releases name it (macos-arm64)")
  endif()
  if(NOT BRISVALE_MANIFEST_PATH MATCHES "^(/[A-Za-z0-9._~-]+)+$")
    message(FATAL_ERROR "BRISVALE_MANIFEST_PATH is \"${BRISVALE_MANIFEST_PATH}\"; it must be "
      "an absolute URL path of letters, digits, '.', '_', '~' and '-' "
      "(/releases/preview/macos-arm64.json)")
  endif()
  if(BRISVALE_PLATFORM_LINE STREQUAL "")
    message(FATAL_ERROR "BRISVALE_PLATFORM_LINE is empty; the window shows it")
  endif()
  if(NOT BRISVALE_GAME_BUNDLE MATCHES "^[A-Za-z0-9._-]+$" OR BRISVALE_GAME_BUNDLE MATCHES "^[.]+$")
    message(FATAL_ERROR "BRISVALE_GAME_BUNDLE is \"${BRISVALE_GAME_BUNDLE}\"; it must be one "
      "folder name (NewGame.app)")
  endif()
  if(NOT BRISVALE_GAME_PROGRAM MATCHES "^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*$" OR
     BRISVALE_GAME_PROGRAM MATCHES "(^|/)[.][.]?(/|$)")
    message(FATAL_ERROR "BRISVALE_GAME_PROGRAM is \"${BRISVALE_GAME_PROGRAM}\"; it must be a "
      "path inside the bundle, without \".\" or \"..\" (Contents/MacOS/NewGame)")
  endif()
  set(dir "${PROJECT_BINARY_DIR}/settings/platform")
  configure_file("${PROJECT_SOURCE_DIR}/src/settings/platform_settings.hpp.in"
    "${dir}/brisvale/platform_settings.hpp" @ONLY)
  set(BRISVALE_PLATFORM_SETTINGS_DIR "${dir}" CACHE INTERNAL
    "Where the generated header of the build's platform settings is")
endfunction()

# brisvale_settings(NAME
#                   HOST host
#                   RELEASE_KEY_FILE pem          public key that signs release manifests
#                   CODE_KEY_FILE pem             public key that seals game bundles
#                   [ROOT_KEYS_FILE pem]          one or two root keys that certify release
#                                                 keys; none when not given or empty
#                   [RELEASE_KEY_VARIABLE var]    the cache variables the key files were
#                   [CODE_KEY_VARIABLE var]       given in, named when a key is refused
#                   [ROOT_KEYS_VARIABLE var]
#                   [WEBSITE_URL url]             default: https:// and HOST
#                   [CA_FILE pem]                 CA certificates trusted besides the system's,
#                                                 read now and built into the program
#                   [CONNECT_TO HOST:PORT:ADDRESS:PORT...])
# makes the object library brisvale_settings_NAME, which defines builtInPublisher() and
# builtInHttpSetup() (settings/built_in.hpp) from these values, and builtInPlatform()
# (settings/built_in_platform.hpp) from the build's platform settings. The key files are checked
# first (BrisvaleKeyCheck.cmake), and a wrong one stops the configure.
function(brisvale_settings name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG ""
    "HOST;RELEASE_KEY_FILE;CODE_KEY_FILE;ROOT_KEYS_FILE;RELEASE_KEY_VARIABLE;CODE_KEY_VARIABLE;ROOT_KEYS_VARIABLE;WEBSITE_URL;CA_FILE"
    "CONNECT_TO")
  if(NOT ARG_HOST)
    message(FATAL_ERROR "brisvale_settings(${name}): HOST is required")
  endif()
  if(NOT ARG_WEBSITE_URL)
    set(ARG_WEBSITE_URL "https://${ARG_HOST}")
  endif()

  # The names build_settings.hpp.in expects; the keys come from the check.
  brisvale_publisher_keys(SETTINGS ${name}
    RELEASE_KEY_FILE "${ARG_RELEASE_KEY_FILE}" RELEASE_KEY_VARIABLE "${ARG_RELEASE_KEY_VARIABLE}"
    CODE_KEY_FILE "${ARG_CODE_KEY_FILE}" CODE_KEY_VARIABLE "${ARG_CODE_KEY_VARIABLE}"
    ROOT_KEYS_FILE "${ARG_ROOT_KEYS_FILE}" ROOT_KEYS_VARIABLE "${ARG_ROOT_KEYS_VARIABLE}")
  set(BRISVALE_PUBLISHER_HOST "${ARG_HOST}")
  set(BRISVALE_WEBSITE_URL "${ARG_WEBSITE_URL}")
  # The certificates themselves go into the program: a path of the build machine's would
  # name nothing on a player's.
  set(BRISVALE_EXTRA_CA_PEM "")
  if(ARG_CA_FILE)
    if(NOT EXISTS "${ARG_CA_FILE}" OR IS_DIRECTORY "${ARG_CA_FILE}")
      message(FATAL_ERROR "brisvale_settings(${name}): the CA file \"${ARG_CA_FILE}\" does not "
        "exist (BRISVALE_EXTRA_CA_FILE names a PEM file of CA certificates)")
    endif()
    file(READ "${ARG_CA_FILE}" BRISVALE_EXTRA_CA_PEM)
    if(NOT BRISVALE_EXTRA_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----" OR
       BRISVALE_EXTRA_CA_PEM MATCHES "PRIVATE KEY" OR
       BRISVALE_EXTRA_CA_PEM MATCHES "\\)brisvale\"")
      message(FATAL_ERROR "brisvale_settings(${name}): \"${ARG_CA_FILE}\" is not a PEM file of "
        "certificates alone (BRISVALE_EXTRA_CA_FILE)")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_CA_FILE}")
  endif()
  set(BRISVALE_CONNECT_TO "${ARG_CONNECT_TO}")
  # A changed key file is checked and read again at the next build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${ARG_RELEASE_KEY_FILE}" "${ARG_CODE_KEY_FILE}" ${ARG_ROOT_KEYS_FILE})

  set(generated "${PROJECT_BINARY_DIR}/settings/${name}")
  configure_file("${PROJECT_SOURCE_DIR}/src/settings/build_settings.hpp.in"
    "${generated}/brisvale/build_settings.hpp" @ONLY)
  # An object library: its definitions go straight into each program that links it, so the
  # order of static libraries on the link line cannot drop them.
  add_library(brisvale_settings_${name} OBJECT "${PROJECT_SOURCE_DIR}/src/settings/built_in.cpp"
    "${PROJECT_SOURCE_DIR}/src/settings/built_in_platform.cpp")
  target_include_directories(brisvale_settings_${name}
    PRIVATE "${generated}" "${BRISVALE_PLATFORM_SETTINGS_DIR}")
  target_link_libraries(brisvale_settings_${name}
    PUBLIC brisvale_manifest brisvale_platform PRIVATE brisvale_warnings)
endfunction()

# brisvale_program(NAME SOURCES ... LIBRARIES ... [INCLUDE_DIRECTORIES ...] [AUTOMOC])
# makes the executable NAME with the default settings, and remembers how it is made so
# that brisvale_program_variant can make it again with other settings.
function(brisvale_program name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "AUTOMOC" "" "SOURCES;LIBRARIES;INCLUDE_DIRECTORIES")
  list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
  set_property(GLOBAL PROPERTY BRISVALE_PROGRAM_${name}_SOURCES "${ARG_SOURCES}")
  set_property(GLOBAL PROPERTY BRISVALE_PROGRAM_${name}_LIBRARIES "${ARG_LIBRARIES}")
  set_property(GLOBAL PROPERTY BRISVALE_PROGRAM_${name}_INCLUDES "${ARG_INCLUDE_DIRECTORIES}")
  set_property(GLOBAL PROPERTY BRISVALE_PROGRAM_${name}_AUTOMOC "${ARG_AUTOMOC}")
  _brisvale_add_program(${name} ${name} default)
endfunction()

# brisvale_program_variant(PROGRAM SETTINGS) makes PROGRAM-SETTINGS: the same program,
# from the same sources and libraries, linked with brisvale_settings_SETTINGS. It is built
# into the folder of the CMakeLists that asks for it.
function(brisvale_program_variant program settings)
  _brisvale_add_program(${program}-${settings} ${program} ${settings})
endfunction()

function(_brisvale_add_program target program settings)
  get_property(sources GLOBAL PROPERTY BRISVALE_PROGRAM_${program}_SOURCES)
  get_property(libraries GLOBAL PROPERTY BRISVALE_PROGRAM_${program}_LIBRARIES)
  get_property(includes GLOBAL PROPERTY BRISVALE_PROGRAM_${program}_INCLUDES)
  get_property(automoc GLOBAL PROPERTY BRISVALE_PROGRAM_${program}_AUTOMOC)
  if(NOT sources)
    message(FATAL_ERROR "${program} is not a program made by brisvale_program")
  endif()
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${includes})
  target_link_libraries(${target}
    PRIVATE ${libraries} brisvale_settings_${settings} brisvale_version)
  if(automoc)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# brisvale_loopback_publisher(DIR HOST) makes, once, what a publisher on loopback needs in
# DIR: a release-signing key pair (release.key, release.pub), a separate code-signing key
# pair (code.key, code.pub) and two root key pairs (root-1, root-2; roots.pub holds both
# public halves), all P-256 and PKCS#8 / SubjectPublicKeyInfo PEM as
# `brisvale-publish keygen` writes them; a CA (ca.pem, ca.key) and a server certificate for
# HOST (server.pem, server.key). Nothing of it is ever committed: each build tree makes its
# own at configure time and keeps it, so the programs built against it stay valid.
function(brisvale_loopback_publisher dir host)
  if(EXISTS "${dir}/server.pem")
    _brisvale_loopback_root_keys("${dir}")
    return()
  endif()
  find_program(BRISVALE_OPENSSL openssl REQUIRED)
  # Made beside and moved into place at the end, so an interrupted run leaves nothing that
  # looks complete.
  set(work "${dir}.partial")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  foreach(key release code ca server)
    _brisvale_openssl("${work}" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
      -out ${key}.key)
    file(CHMOD "${work}/${key}.key" PERMISSIONS OWNER_READ OWNER_WRITE)
  endforeach()
  foreach(key release code)
    _brisvale_openssl("${work}" pkey -in ${key}.key -pubout -out ${key}.pub)
  endforeach()
  _brisvale_openssl("${work}" req -x509 -new -key ca.key -days 3650 -subj "/CN=Brisvale loopback CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    -out ca.pem)
  _brisvale_openssl("${work}" req -new -key server.key -subj "/CN=${host}" -out server.csr)
  file(WRITE "${work}/server.ext"
    "subjectAltName=DNS:${host}\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n")
  _brisvale_openssl("${work}" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
    -days 3650 -extfile server.ext -out server.pem)
  _brisvale_loopback_root_keys("${work}")
  file(REMOVE_RECURSE "${dir}")
  file(RENAME "${work}" "${dir}")
endfunction()

# The loopback publisher's two root keys (root-1.key, root-2.key), which certify its release
# keys, and the file of both public halves its programs build in (roots.pub). Made once, also
# in a publisher folder made before root keys existed.
function(_brisvale_loopback_root_keys dir)
  if(EXISTS "${dir}/roots.pub")
    return()
  endif()
  find_program(BRISVALE_OPENSSL openssl REQUIRED)
  set(pems "")
  foreach(number 1 2)
    _brisvale_openssl("${dir}" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
      -out root-${number}.key)
    file(CHMOD "${dir}/root-${number}.key" PERMISSIONS OWNER_READ OWNER_WRITE)
    _brisvale_openssl("${dir}" pkey -in root-${number}.key -pubout -out root-${number}.pub)
    file(READ "${dir}/root-${number}.pub" pem)
    string(APPEND pems "${pem}")
  endforeach()
  # Written beside and renamed, so that an interrupted run leaves no roots.pub with one key.
  file(WRITE "${dir}/roots.pub.partial" "${pems}")
  file(RENAME "${dir}/roots.pub.partial" "${dir}/roots.pub")
endfunction()

function(_brisvale_openssl dir)
  execute_process(COMMAND "${BRISVALE_OPENSSL}" ${ARGN} WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE result ERROR_VARIABLE error OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error}")
  endif()
endfunction()

# brisvale_loopback_port(VARIABLE DOC) gives the cache variable VARIABLE, when it has no
# value yet, a random port from 20000 to 32767: high enough to need no privilege, and below
# the range Linux hands out for outgoing connections, so a client's own port never takes it.
# The port is compiled into the programs of a loopback publisher; the scripts that start the
# server check that it is free and say so when it is not.
function(brisvale_loopback_port variable doc)
  if(NOT DEFINED CACHE{${variable}})
    string(RANDOM LENGTH 5 ALPHABET 0123456789 digits)
    # The leading 1 keeps a run of zeros from reading as another base.
    math(EXPR port "20000 + 1${digits} % 12768")
    set(${variable} ${port} CACHE STRING "${doc}")
  endif()
endfunction()
