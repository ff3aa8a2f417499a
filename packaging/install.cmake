# Installs tpws as a desktop program and makes its Debian packages (cpack -G DEB):
#   tpws          the program, its man page and its systemd user unit; it needs no Qt and
#                 serves headless alone;
#   tpws-desktop  the desktop module, the menu launcher, the icons and the AppStream entry;
#                 it needs tpws and Qt 6;
#   tpws-dbgsym, tpws-desktop-dbgsym  the debug symbols of the two, which ship stripped.
# The program finds the module in lib/tpws/ of the folder above its own, so both keep their
# places relative to the prefix.

# The documents each package carries in share/doc/<package>: Debian's copyright file, and a
# native package's changelog, compressed as the man page is.
set(_docs ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${_docs}/tpws.1.gz ${_docs}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/docs/tpws.1 -DOUT=${_docs}/tpws.1.gz
          -DVERSION=${PROJECT_VERSION} "-DVERSION_TEXT=${TPWS_VERSION_TEXT}"
          -P ${PROJECT_SOURCE_DIR}/packaging/gzip_doc.cmake
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/changelog
          -DOUT=${_docs}/changelog.gz -DVERSION=${PROJECT_VERSION}
          "-DVERSION_TEXT=${TPWS_VERSION_TEXT}" -P ${PROJECT_SOURCE_DIR}/packaging/gzip_doc.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/tpws.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
          ${PROJECT_SOURCE_DIR}/packaging/gzip_doc.cmake
  COMMENT "Compressing the man page and the changelog" VERBATIM)
add_custom_target(tpws_docs ALL DEPENDS ${_docs}/tpws.1.gz ${_docs}/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tpws.metainfo.xml.in
  ${_docs}/tpws.metainfo.xml @ONLY)

install(TARGETS tpws RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${_docs}/tpws.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
# systemd looks for user units in lib/systemd/user of /usr and of /usr/local.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tpws.service
  DESTINATION lib/systemd/user COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_docs}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tpws COMPONENT program)

set(_components program)
if(TARGET tpws_desktop)
  list(APPEND _components desktop)
  install(TARGETS tpws_desktop LIBRARY DESTINATION lib/tpws COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tpws.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  install(FILES ${_docs}/tpws.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
  foreach(_size 16 22 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/ui/images/tpws_${_size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
      RENAME tpws.png COMPONENT desktop)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/ui/images/tpws.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_docs}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tpws-desktop COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/tpws-desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT desktop)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/tpws
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT program)

set(CPACK_PACKAGE_NAME tpws)
set(CPACK_PACKAGE_VENDOR "tpws")
# The project has no mail domain yet; the lintian overrides say so.
set(CPACK_PACKAGE_CONTACT "tpws developers <tpws@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The libraries each package links come from dpkg-shlibdeps: libc and libstdc++ for the
# program, Qt 6 Widgets on top for the module.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Each package ships its binaries stripped; their debug symbols go to a -dbgsym package of
# its own, found by build id (/usr/lib/debug/.build-id/), as Debian's own packages do. A
# build without debug information (Release) has nothing to keep apart and is only stripped.
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
else()
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tpws)
# The first line of a description is the package's summary.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "Personal web server for a developer's desktop
Serves one folder over HTTP/1.0 to the browsers of this machine: files, folder
listings and CGI programs, with every request counted as a hit. Without a
display it runs in the terminal; tpws-desktop adds its window. A systemd user
unit serves without a window from the start of a session.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tpws-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "tpws (= ${PROJECT_VERSION})")
# Qt finds a Wayland display only through its Wayland plugin; without it the program takes
# X11 or serves headless.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "Desktop program of the tpws personal web server
The main window with the hit list, the tray icon, the options sheet, the menu
launcher, the icons and the software centres' entry of tpws (Qt 6).")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/finish_packages.cmake)
set(CPACK_TPWS_CHANGELOG ${_docs}/changelog.gz)
include(CPack)
