# Installing and packaging. On macOS (below, APPLE): the launcher is an application bundle,
# brisvale-update and brisvale-publish lie beside it, and CPack makes a disk image. Elsewhere
# two components, each its own Debian package:
#   launcher  brisvale-launcher and brisvale-update, the desktop entry, the icon, the metainfo
#             and their manual pages: what a player installs (package brisvale-launcher);
#   publish   brisvale-publish and its manual page, for the publisher (package brisvale-publish).
# The libraries are internal: linked statically into the programs, nothing of them (no
# library, header or CMake package file) is installed. data/ installs the data files.
include(GNUInstallDirs)

if(APPLE)
  include("${CMAKE_CURRENT_LIST_DIR}/BrisvaleMacBundle.cmake")
  brisvale_mac_bundle()
  include(CPack)
  return()
endif()

install(TARGETS brisvale-launcher brisvale-update
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT launcher)
install(TARGETS brisvale-publish RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT publish)

set(BRISVALE_PACKAGE_MAINTAINER "Brisvale <support@brisvale.test>" CACHE STRING
  "Maintainer named in the Debian packages: a name and an e-mail address in angle brackets")

# Debian wants a copyright file and a changelog in /usr/share/doc/PACKAGE of each package;
# the changelog, compressed, in its own format and dated with the release.
execute_process(COMMAND date --utc --rfc-email --date "${BRISVALE_RELEASE_DATE}"
  OUTPUT_VARIABLE BRISVALE_RELEASE_TIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(changelog "${PROJECT_BINARY_DIR}/debian/changelog")
configure_file(data/changelog.in "${changelog}" @ONLY)
add_custom_command(OUTPUT "${changelog}.gz"
  COMMAND "${BRISVALE_GZIP}" -9nkf "${changelog}"
  DEPENDS "${changelog}"
  VERBATIM)
add_custom_target(brisvale_changelog ALL DEPENDS "${changelog}.gz")
foreach(component launcher publish)
  install(FILES data/copyright "${changelog}.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/brisvale-${component}" COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME brisvale)
set(CPACK_PACKAGE_VENDOR Brisvale)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${BRISVALE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${BRISVALE_WEBSITE_URL}")
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL launcher publish)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Folders made in the package get the usual modes whatever the umask of the one who packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE brisvale)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages, as dpkg-shlibdeps finds them, come on top of the
# dependencies named here. Both packages' programs check packages with Info-ZIP's unzip and
# zipinfo; the launcher checks the publisher's certificate against the system's CA store,
# shows Chinese text and opens the website in the desktop's browser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME brisvale-launcher)
# Not games: Debian keeps that section for the games themselves, in /usr/games.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "unzip, ca-certificates")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION "installs, updates and starts the game Brisvale
The Brisvale launcher keeps the installed builds of the game in a folder of
its own, learns from a signed release manifest on the publisher's HTTPS host
whether another build is offered, downloads, checks and installs it, can
switch back to the build that was active before, and starts the game. A
failed update always leaves the old build ready to start.

This package holds the launcher window, brisvale-launcher, and
brisvale-update, the same updater on the command line for support staff and
scripts.")
set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME brisvale-publish)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_DEPENDS unzip)
set(CPACK_DEBIAN_PUBLISH_DESCRIPTION "publishes builds of the game Brisvale for its launcher
brisvale-publish is the publisher's side of the Brisvale launcher's trust
chain: it makes the release and code-signing keys, seals game bundles, packs
them, signs release manifests and lays out the web root, checking each with
the launcher's own code, so that what it accepts the launcher accepts.")

include(CPack)

