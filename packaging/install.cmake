# Installs tpws as a desktop program and makes its two Debian packages (cpack -G DEB):
#   tpws          the program and its man page; it needs no Qt and serves headless alone;
#   tpws-desktop  the desktop module, the menu launcher and the icons; it needs tpws and Qt 6.
# The program finds the module in lib/tpws/ of the folder above its own, so both keep their
# places relative to the prefix.

install(TARGETS tpws RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/docs/tpws.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)

set(_components program)
if(TARGET tpws_desktop)
  list(APPEND _components desktop)
  install(TARGETS tpws_desktop LIBRARY DESTINATION lib/tpws COMPONENT desktop)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/tpws.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
  foreach(_size 16 22 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/ui/images/tpws_${_size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
      RENAME tpws.png COMPONENT desktop)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/ui/images/tpws.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT desktop)
endif()

set(CPACK_PACKAGE_NAME tpws)
set(CPACK_PACKAGE_VENDOR "tpws")
set(CPACK_PACKAGE_CONTACT "tpws developers <tpws@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The libraries each package links come from dpkg-shlibdeps: libc and libstdc++ for the
# program, Qt 6 Widgets on top for the module.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tpws)
# The first line of a description is the package's summary.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "Personal web server for a developer's desktop
Serves one folder over HTTP/1.0 to the browsers of this machine: files, folder
listings and CGI programs, with every request counted as a hit. Without a
display it runs in the terminal; tpws-desktop adds its window.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME tpws-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "tpws (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "Desktop program of the tpws personal web server
The main window with the hit list, the tray icon, the options sheet, the menu
launcher and the icons of tpws (Qt 6).")
include(CPack)
