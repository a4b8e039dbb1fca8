# The launcher as a macOS application: the bundle brisvale-launcher.app with its Info.plist
# (data/Info.plist.in: identifier io.brisvale.Launcher, the project's version, macOS 14 at
# least) and its icon (data/io.brisvale.Launcher.icns, made from the icon's PNGs with
# icnsutils' png2icns: `cmake --build --preset dev --target brisvale_icns` on Linux makes it
# again), the Qt frameworks and plug-ins it needs copied in at install time, and
# brisvale-update and brisvale-publish beside it; CPack packs the three into a disk image
# (DragNDrop). Only a build on macOS (APPLE) calls this.
function(brisvale_mac_bundle)
  set(icns "${PROJECT_SOURCE_DIR}/data/io.brisvale.Launcher.icns")
  target_sources(brisvale-launcher PRIVATE "${icns}")
  set_source_files_properties("${icns}" TARGET_DIRECTORY brisvale-launcher
    PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(brisvale-launcher PROPERTIES
    MACOSX_BUNDLE TRUE
    MACOSX_BUNDLE_INFO_PLIST "${PROJECT_SOURCE_DIR}/data/Info.plist.in"
    MACOSX_BUNDLE_GUI_IDENTIFIER io.brisvale.Launcher
    MACOSX_BUNDLE_BUNDLE_NAME "澜汐界启动器"
    MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}"
    MACOSX_BUNDLE_ICON_FILE io.brisvale.Launcher.icns)

  install(TARGETS brisvale-launcher BUNDLE DESTINATION . COMPONENT launcher)
  install(TARGETS brisvale-update RUNTIME DESTINATION . COMPONENT launcher)
  install(TARGETS brisvale-publish RUNTIME DESTINATION . COMPONENT publish)
  # Qt's own deployment (macdeployqt's work): the frameworks and the cocoa platform plug-in
  # into the bundle, so that it runs on a Mac without Homebrew.
  qt_generate_deploy_app_script(TARGET brisvale-launcher OUTPUT_SCRIPT deploy
    NO_UNSUPPORTED_PLATFORM_ERROR)
  install(SCRIPT "${deploy}" COMPONENT launcher)

  set(CPACK_PACKAGE_NAME "Brisvale" PARENT_SCOPE)
  set(CPACK_PACKAGE_VENDOR Brisvale PARENT_SCOPE)
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}" PARENT_SCOPE)
  set(CPACK_PACKAGE_HOMEPAGE_URL "${BRISVALE_WEBSITE_URL}" PARENT_SCOPE)
  set(CPACK_GENERATOR DragNDrop PARENT_SCOPE)
  set(CPACK_DMG_VOLUME_NAME "Brisvale ${PROJECT_VERSION}" PARENT_SCOPE)
  set(CPACK_DMG_FORMAT UDZO PARENT_SCOPE)
  set(CPACK_PACKAGE_FILE_NAME "Brisvale-${PROJECT_VERSION}-macos-arm64" PARENT_SCOPE)
endfunction()
