# Installation tree and the Debian package. `cmake --install` lays out the executable, the desktop
# entry, the hicolor icons, the AppStream metainfo and the package documents; `cpack` (or the
# `package` target) turns the same tree into a .deb whose dependencies dpkg-shlibdeps finds.

include(GNUInstallDirs)

set(LODESTEL_APP_ID "com.lodestel.desktop")
set(LODESTEL_HOMEPAGE_URL "https://lodestel.net" CACHE STRING
    "Home page named in the AppStream metainfo; the store screenshots live under <url>/screenshots/")
set(LODESTEL_PACKAGE_MAINTAINER "Lodestel <support@lodestel.net>" CACHE STRING
    "Maintainer field of the Debian package")

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS lodestel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The TUN helper: started by the system bus on demand (a systemd unit), authorised by polkit; the
# NetworkManager drop-in keeps NetworkManager off the tunnel's interface.
install(TARGETS lodestel-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/lodestel)
install(FILES ${_pkg}/helper/com.lodestel.Helper1.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)
install(FILES ${_pkg}/helper/com.lodestel.Helper1.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system-services)
install(FILES ${_pkg}/helper/com.lodestel.helper.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
install(FILES ${_pkg}/helper/lodestel-helper.service DESTINATION lib/systemd/system)
install(FILES ${_pkg}/helper/90-lodestel-unmanaged.conf DESTINATION lib/NetworkManager/conf.d)
install(FILES ${_pkg}/${LODESTEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${_pkg}/${LODESTEL_APP_ID}.metainfo.xml.in ${_pkg_out}/${LODESTEL_APP_ID}.metainfo.xml
               @ONLY)
install(FILES ${_pkg_out}/${LODESTEL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES ${_pkg}/icons/${LODESTEL_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY ${_pkg}/icons/hicolor/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
        FILES_MATCHING PATTERN "*.png")

# Debian wants the changelog and the manual page compressed without a timestamp, so the package
# builds the same twice.
find_program(LODESTEL_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${_pkg_out}/changelog.gz
  COMMAND ${LODESTEL_GZIP} -n -9 -c ${_pkg}/debian/changelog > ${_pkg_out}/changelog.gz
  DEPENDS ${_pkg}/debian/changelog
  COMMENT "Compressing the package changelog")
add_custom_command(
  OUTPUT ${_pkg_out}/lodestel.1.gz
  COMMAND ${LODESTEL_GZIP} -n -9 -c ${_pkg}/lodestel.1 > ${_pkg_out}/lodestel.1.gz
  DEPENDS ${_pkg}/lodestel.1
  COMMENT "Compressing the manual page")
add_custom_target(lodestel_package_docs ALL
                  DEPENDS ${_pkg_out}/changelog.gz ${_pkg_out}/lodestel.1.gz)
install(FILES ${_pkg}/debian/copyright ${_pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${_pkg_out}/lodestel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lodestel)
set(CPACK_PACKAGE_VENDOR Lodestel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${LODESTEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client driving the sing-box proxy core")
# Lines of the extended description stay under 80 columns, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION "Lodestel Desktop connects the computer to the Lodestel service.\n\
It fetches the signed connection profile, runs the sing-box proxy core as a\n\
supervised child, chooses the fastest exit, points the desktop's proxy\n\
settings at the core and shows live traffic.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LODESTEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LODESTEL_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Read at run time, not linked (dpkg-shlibdeps adds the libraries to these): every HTTPS request
# is verified against the system's store, which libcurl only recommends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# Also read at run time: the GNOME proxy schemas and the GIO module that stores them, a font
# with the emoji the pages show (the dependencies bring none), and xdg-open for the pages' links.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gsettings-desktop-schemas, dconf-gsettings-backend, fonts-noto-color-emoji, xdg-utils")
include(CPack)
