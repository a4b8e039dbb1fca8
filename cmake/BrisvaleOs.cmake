# Operating-system variants of a source file are named NAME_linux.cpp and NAME_mac.cpp, and
# BRISVALE_OS picks the ones a build compiles. Setting it to another system than this one
# (-DBRISVALE_OS=mac) checks that system's variants without building them.
if(APPLE)
  set(_brisvale_os mac)
else()
  set(_brisvale_os linux)
endif()
set(BRISVALE_OS "${_brisvale_os}" CACHE STRING
  "Operating system whose variants of the per-system sources are built: linux or mac")
set_property(CACHE BRISVALE_OS PROPERTY STRINGS linux mac)
if(NOT BRISVALE_OS MATCHES "^(linux|mac)$")
  message(FATAL_ERROR "BRISVALE_OS is \"${BRISVALE_OS}\"; it must be linux or mac.")
endif()

# brisvale_os_sources(VARIABLE NAME...): VARIABLE becomes the list of NAME_${BRISVALE_OS}.cpp
# in the current source folder. A variant that does not exist is left out and noted;
# brisvale_check_os_sources() then stops the configure, naming every one.
function(brisvale_os_sources variable)
  set(sources)
  foreach(name IN LISTS ARGN)
    set(source "${CMAKE_CURRENT_SOURCE_DIR}/${name}_${BRISVALE_OS}.cpp")
    if(EXISTS "${source}")
      list(APPEND sources "${source}")
    else()
      file(RELATIVE_PATH missing "${PROJECT_SOURCE_DIR}" "${source}")
      set_property(GLOBAL APPEND PROPERTY BRISVALE_MISSING_OS_SOURCES "${missing}")
    endif()
  endforeach()
  set(${variable} ${sources} PARENT_SCOPE)
endfunction()

function(brisvale_check_os_sources)
  get_property(missing GLOBAL PROPERTY BRISVALE_MISSING_OS_SOURCES)
  if(missing)
    list(JOIN missing "\n  " names)
    message(FATAL_ERROR
      "BRISVALE_OS is ${BRISVALE_OS}, but these sources for it do not exist:\n  ${names}\n"
      "Write them, or build for another system.")
  endif()
endfunction()

# brisvale_linux_only(REASON TEST...): tests that need what only Linux has here (strace's
# fault injection, loop-mounted ext4 and tmpfs, /proc and prctl, an X server and xcb,
# Debian's packaging tools) carry the label linux-only. A build on macOS keeps them out of
# the run (CTest lists them as disabled), and its configure says which and why. Call it
# where the tests are made.
function(brisvale_linux_only reason)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS linux-only)
  if(APPLE)
    set_tests_properties(${ARGN} PROPERTIES DISABLED TRUE)
    list(JOIN ARGN ", " names)
    message(STATUS "Not run on macOS, ${reason}: ${names}")
  endif()
endfunction()

# brisvale_linux_only_sources(VARIABLE REASON SOURCE...): test sources in the current folder
# that cannot even be built on macOS are appended to VARIABLE; a build on macOS leaves them
# out, and its configure says which and why.
function(brisvale_linux_only_sources variable reason)
  if(APPLE)
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    list(TRANSFORM ARGN PREPEND "${folder}/" OUTPUT_VARIABLE paths)
    list(JOIN paths ", " names)
    message(STATUS "Not built on macOS, ${reason}: ${names}")
  else()
    set(${variable} ${${variable}} ${ARGN} PARENT_SCOPE)
  endif()
endfunction()

# brisvale_code_seal_only(REASON TEST...): tests that expect the Linux install tools' bundle
# check and unpacking, the project's code seal and Info-ZIP's unzip, carry the label
# code-seal. On macOS the install tools are codesign and ditto instead, and the seal cannot
# stand beside codesign's signature, as both are Contents/_CodeSignature/CodeResources. A
# build for macOS keeps them out of the run (CTest lists them as disabled), and its configure
# says which and why. brisvale_test(... CODE_SEAL_CASES ...) does the same for gtest cases.
function(brisvale_code_seal_only reason)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS code-seal)
  if(BRISVALE_OS STREQUAL "mac")
    set_tests_properties(${ARGN} PROPERTIES DISABLED TRUE)
    list(JOIN ARGN ", " names)
    message(STATUS "Not run on macOS, ${reason}: ${names}")
  endif()
endfunction()
