# What "make install" puts where, and the Debian package CPack makes of it
# (scripts/package.sh): both programs on the PATH, the menu entry, the icon, the README and
# the examples for several service nodes.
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
# Several nodes behind a balancer (README, "Several machines"): HAProxy's configuration, a
# node's systemd unit and its environment file, as examples to copy and adapt.
if(TARGET kalvido-server)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/examples/haproxy.cfg
                ${CMAKE_CURRENT_LIST_DIR}/examples/kalvido-server.service
                ${CMAKE_CURRENT_LIST_DIR}/examples/kalvido-server.env
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# The changelog and the manual pages, compressed as Debian keeps them (gzip -9n: no name or
# time stamp inside, so the package is the same at every build).
if(UNIX AND NOT APPLE)
  find_program(KALVIDO_GZIP gzip REQUIRED)
  set(compressed)
  foreach(pair "changelog:changelog.gz" "man/kalvido.1:kalvido.1.gz"
               "man/kalvido-server.1:kalvido-server.1.gz")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${target}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
      COMMAND ${KALVIDO_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/${source}
              > ${CMAKE_BINARY_DIR}/packaging/${target}
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${source}
      VERBATIM)
    list(APPEND compressed ${CMAKE_BINARY_DIR}/packaging/${target})
  endforeach()
  add_custom_target(kalvido_docs ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/kalvido.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(TARGET kalvido-server)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/kalvido-server.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvido)
set(CPACK_PACKAGE_VENDOR "Kalvido")
set(CPACK_PACKAGE_CONTACT "Kalvido maintainers <maintainers@kalvido.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scanned cash receipts into Excel table rows")
# Lines of at most 80 characters (counted as characters, not bytes).
set(CPACK_PACKAGE_DESCRIPTION
    "Kalvido watches the folder a scanner saves into, sends every new scan to a\n"
    "recognition service and appends one row per cash receipt (date, fiscal\n"
    "document number, total) to Чеки.xlsx, Чеки.xls and Чеки.csv.\n"
    "kalvido-server, the local recognition service, is included and started by\n"
    "the program when needed.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binaries link, as dpkg-shlibdeps finds them...
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ...and what they load at run time without linking it: Qt's X11/Wayland platform plugins
# (no window without them) and the TIFF reader of the service.
# ...and Qt's Russian texts of the standard dialogs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-image-formats-plugins, qt6-translations-l10n")
# The password lives in the Secret Service; a code letter opens in the desktop's viewer.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kalvido.invalid")
include(CPack)
