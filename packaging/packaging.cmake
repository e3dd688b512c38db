# Installing and packaging the program: the desktop entry, the icon, the AppStream metainfo, the
# manual page, the licence and the changelog, and a Debian package made with CPack.
# The application id names the desktop entry, the icon and the metainfo, and the program tells
# it to the window system, so that shells match the window to its menu entry.
include(GNUInstallDirs)

set(TCPCOM_APP_ID io.github.tcpcom.TcpCom)
set(TCPCOM_RELEASE_DATE 2026-12-16)
set(TCPCOM_MAINTAINER "TCP-COM developers <tcpcom@users.noreply.github.com>"
    CACHE STRING "Maintainer named in the Debian package")

set(pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

target_compile_definitions(tcpcom PRIVATE
    TCPCOM_APP_ID="${TCPCOM_APP_ID}" TCPCOM_VERSION="${PROJECT_VERSION}")

# The PNG icons are drawn from the SVG at build time, so the two never disagree.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_svg ${pkg_src}/${TCPCOM_APP_ID}.svg)
set(icon_pngs)
foreach(size 16 32 48 128 256)
    set(png ${pkg_out}/icons/${size}/${TCPCOM_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/icons/${size}
        COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
        DEPENDS ${icon_svg} VERBATIM)
    list(APPEND icon_pngs ${png})
endforeach()

# The window icon travels inside the program, so it shows even when the program runs from
# the build tree.
qt_add_resources(tcpcom tcpcom_icons PREFIX /icons BASE ${pkg_out}/icons FILES ${icon_pngs})

# The rest is Linux's: the desktop entry, the metainfo, the manual page, the install layout
# under /usr and the Debian package. Windows has its own (packaging/windows/windows.cmake).
if(NOT WIN32)
    configure_file(${pkg_src}/tcpcom.desktop.in ${pkg_out}/${TCPCOM_APP_ID}.desktop @ONLY)
    configure_file(${pkg_src}/tcpcom.metainfo.xml.in ${pkg_out}/${TCPCOM_APP_ID}.metainfo.xml @ONLY)
    configure_file(${pkg_src}/tcpcom.1.in ${pkg_out}/tcpcom.1 @ONLY)
    configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog @ONLY)

    # Debian keeps manual pages and changelogs gzip-compressed, without a time stamp or name in
    # the header (-n) so that the package builds the same every time.
    find_program(GZIP gzip REQUIRED)
    add_custom_command(OUTPUT ${pkg_out}/tcpcom.1.gz
        COMMAND ${GZIP} -9nc ${pkg_out}/tcpcom.1 > ${pkg_out}/tcpcom.1.gz
        DEPENDS ${pkg_out}/tcpcom.1)
    add_custom_command(OUTPUT ${pkg_out}/changelog.gz
        COMMAND ${GZIP} -9nc ${pkg_out}/changelog > ${pkg_out}/changelog.gz
        DEPENDS ${pkg_out}/changelog)
    add_custom_target(tcpcom_data ALL
        DEPENDS ${icon_pngs} ${pkg_out}/tcpcom.1.gz ${pkg_out}/changelog.gz)

    install(TARGETS tcpcom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${pkg_out}/${TCPCOM_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${pkg_out}/${TCPCOM_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    foreach(size 48 128 256)
        install(FILES ${pkg_out}/icons/${size}/${TCPCOM_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    install(FILES ${pkg_out}/tcpcom.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${pkg_out}/changelog.gz ${pkg_src}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

    # The Debian package. scripts/package.sh builds it with Debian's hardening flags.
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME tcpcom)
    set(CPACK_PACKAGE_VENDOR "TCP-COM developers")
    set(CPACK_PACKAGE_CONTACT "${TCPCOM_MAINTAINER}")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TCPCOM_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION comm)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # A cross build's package is for the processor it was built for, not this machine's.
    if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    endif()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    file(READ ${pkg_src}/description.txt CPACK_DEBIAN_PACKAGE_DESCRIPTION)
    string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
    include(CPack)
endif()
