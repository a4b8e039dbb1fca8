# cmake -DSETTINGS=NAME -DRELEASE=PEM -DCODE=PEM [-DRELEASE_VARIABLE=VAR] [-DCODE_VARIABLE=VAR]
#       [-DROOT=PEM] [-DROOT_VARIABLE=VAR] -DEMBEDDED=DIR -P check_keys.cmake
# checks the key files as brisvale_settings(NAME ...) does, and writes the keys it would
# build in to DIR/release.pem, DIR/code.pem and DIR/root.pem (empty without root keys).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BrisvaleKeyCheck.cmake)
brisvale_publisher_keys(SETTINGS "${SETTINGS}"
  RELEASE_KEY_FILE "${RELEASE}" RELEASE_KEY_VARIABLE "${RELEASE_VARIABLE}"
  CODE_KEY_FILE "${CODE}" CODE_KEY_VARIABLE "${CODE_VARIABLE}"
  ROOT_KEYS_FILE "${ROOT}" ROOT_KEYS_VARIABLE "${ROOT_VARIABLE}")
file(WRITE "${EMBEDDED}/release.pem" "${BRISVALE_RELEASE_PUBLIC_KEY}")
file(WRITE "${EMBEDDED}/code.pem" "${BRISVALE_CODE_SIGNING_PUBLIC_KEY}")
file(WRITE "${EMBEDDED}/root.pem" "${BRISVALE_ROOT_PUBLIC_KEYS}")
