# The hardening Debian builds its packages with, taken from dpkg-buildflags so that it follows
# the distribution's choice: fortified C library calls (-D_FORTIFY_SOURCE=2), stack
# protectors (-fstack-protector-strong), format checks, and relocations made read-only at
# start (-Wl,-z,relro -Wl,-z,now). BRISVALE_HARDENING turns it on (the release and deb
# presets). The optimisation and debug flags dpkg-buildflags adds are left out: the build type
# chooses those. macOS has no dpkg-buildflags; its compiler protects the stack by default.
option(BRISVALE_HARDENING "Build with the hardening flags of dpkg-buildflags" OFF)

function(brisvale_hardening)
  if(NOT BRISVALE_HARDENING)
    return()
  endif()
  if(APPLE)
    message(STATUS "BRISVALE_HARDENING: no dpkg-buildflags on macOS; the compiler's defaults")
    return()
  endif()
  find_program(BRISVALE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT BRISVALE_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "BRISVALE_HARDENING is on, but dpkg-buildflags (package dpkg-dev) is "
      "not installed")
  endif()
  set(flags)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        "${BRISVALE_DPKG_BUILDFLAGS}" --get ${kind}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(value UNIX_COMMAND "${value}")
    list(FILTER value EXCLUDE REGEX "^(-g|-O[0-9s]?|-ffile-prefix-map=.*)$")
    set(${kind} ${value})
  endforeach()
  foreach(needed -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
    if(NOT needed IN_LIST CPPFLAGS AND NOT needed IN_LIST CXXFLAGS)
      message(FATAL_ERROR "dpkg-buildflags gives no ${needed}: ${CPPFLAGS} ${CXXFLAGS}")
    endif()
  endforeach()
  add_compile_options(${CPPFLAGS} ${CXXFLAGS})
  add_link_options(${LDFLAGS})
  list(JOIN CPPFLAGS " " shown)
  list(JOIN CXXFLAGS " " shownMore)
  list(JOIN LDFLAGS " " shownLink)
  message(STATUS "Hardening from dpkg-buildflags: ${shown} ${shownMore}; linking ${shownLink}")
endfunction()
