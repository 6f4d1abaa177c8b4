# What "make install" puts where, and the Debian package CPack makes of it
# (scripts/package.sh): both programs on the PATH, the menu entry, the icon, the README.
include(GNUInstallDirs)

install(TARGETS kalvido RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kalvido-server)
  install(TARGETS kalvido-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The header image the program reads at run time (beside itself in a portable copy).
install(FILES ${PROJECT_SOURCE_DIR}/src/interface/gui/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kalvido)
install(FILES ${PROJECT_SOURCE_DIR}/src/interface/gui/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME kalvido.png)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kalvido.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvido)
set(CPACK_PACKAGE_VENDOR "Kalvido")
set(CPACK_PACKAGE_CONTACT "Kalvido maintainers <maintainers@kalvido.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scanned cash receipts into Excel table rows")
set(CPACK_PACKAGE_DESCRIPTION
    "Kalvido watches the folder a scanner saves into, sends every new scan to a\n"
    "recognition service and appends one row per cash receipt (date, fiscal document\n"
    "number, total) to Чеки.xlsx, Чеки.xls and Чеки.csv. kalvido-server, the local\n"
    "recognition service, is included and started by the program when needed.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binaries link, as dpkg-shlibdeps finds them...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ...and what they load at run time without linking it: Qt's X11/Wayland platform plugins
# (no window without them) and the TIFF reader of the service.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-image-formats-plugins")
# The password lives in the Secret Service; a code letter opens in the desktop's viewer.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kalvido.invalid")
include(CPack)
