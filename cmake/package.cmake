# The Debian package a player installs (`cpack -G DEB` in the build folder): both programs in
# /usr/lib/korvane-agent with the data they read beside their own file (the interface page's folder
# and the certificate authorities), links to them in /usr/bin, a menu entry and its icon.
#
# The programs find their data through their real file (/proc/self/exe), so the links in /usr/bin
# may point anywhere; they are relative so that the tree also works unpacked under another root.

set(KORVANE_PACKAGE_LIBDIR lib/korvane-agent)

install(TARGETS korvane-agent korvane-agent-desktop RUNTIME DESTINATION ${KORVANE_PACKAGE_LIBDIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/korvane_agent DESTINATION ${KORVANE_PACKAGE_LIBDIR})

# The system's store of authorities instead of a copy frozen at build time: Debian keeps it current
# (ca-certificates, a dependency below), and the programs read it under the name they look for.
set(KORVANE_PACKAGE_LINKS ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${KORVANE_PACKAGE_LINKS}/bin ${KORVANE_PACKAGE_LINKS}/lib)
file(CREATE_LINK /etc/ssl/certs/ca-certificates.crt ${KORVANE_PACKAGE_LINKS}/lib/ca-bundle.pem SYMBOLIC)
foreach(program korvane-agent korvane-agent-desktop)
  file(CREATE_LINK ../${KORVANE_PACKAGE_LIBDIR}/${program} ${KORVANE_PACKAGE_LINKS}/bin/${program} SYMBOLIC)
endforeach()
install(FILES ${KORVANE_PACKAGE_LINKS}/lib/ca-bundle.pem DESTINATION ${KORVANE_PACKAGE_LIBDIR})
install(FILES ${KORVANE_PACKAGE_LINKS}/bin/korvane-agent ${KORVANE_PACKAGE_LINKS}/bin/korvane-agent-desktop
        DESTINATION bin)

install(FILES packaging/linux/korvane-agent.desktop DESTINATION share/applications)
install(FILES packaging/linux/korvane-agent.svg DESTINATION share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "Korvane developers <dev@korvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarvelle: a battle journal for Tanks Blitz")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarvelle: a battle journal for Tanks Blitz
 Reads the replays and battle results the game leaves behind after each battle, keeps them in a
 local queue, uploads them, and shows the journal of battles in its own window, with an icon beside
 the clock that keeps collecting while the game runs.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # korvane-agent_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# The shared libraries' packages come from the programs themselves (dpkg-shlibdeps, dpkg-dev);
# these are the files and programs they use without linking them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# Debug information stays in the build: the installed programs are stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
