# The Windows program: a GUI program without a console, with its icon, version and manifest
# built into tcpcom.exe, installed flat with tcpcom.exe at the top of the folder.
# scripts/package-windows.sh adds Qt and the compiler's runtime beside it and makes the zip
# and the installer from that folder.
enable_language(RC)
set_target_properties(tcpcom PROPERTIES WIN32_EXECUTABLE ON)

set(TCPCOM_PRODUCT_NAME "TCP-COM调试工具")
set(TCPCOM_FILE_VERSION
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(SUBSTRING ${TCPCOM_RELEASE_DATE} 0 4 TCPCOM_COPYRIGHT_YEAR)
set(win_src ${CMAKE_CURRENT_LIST_DIR})
set(win_out ${pkg_out}/windows)
file(MAKE_DIRECTORY ${win_out})
# What scripts/package-windows.sh needs to know of this build.
file(WRITE ${win_out}/package.txt
    "version=${PROJECT_VERSION}\n"
    "qt_prefix=${QT6_INSTALL_PREFIX}\n"
    "cxx=${CMAKE_CXX_COMPILER}\n"
    "objdump=${CMAKE_OBJDUMP}\n"
    "strip=${CMAKE_STRIP}\n")

# The .exe's icon is drawn from the same SVG as the window's. Explorer, the taskbar and the
# Start menu pick from 16 to 64 pixels by the screen's scale, and 256 for large tiles; the
# small ones are stored as bitmaps, 256 as PNG, as Windows' own icons are.
find_program(ICOTOOL icotool REQUIRED)
set(ico_pngs)
foreach(size 16 24 32 48 64 256)
    set(png ${pkg_out}/icons/${size}/${TCPCOM_APP_ID}.png)
    if(NOT png IN_LIST icon_pngs)
        add_custom_command(OUTPUT ${png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/icons/${size}
            COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
            DEPENDS ${icon_svg} VERBATIM)
    endif()
    if(size EQUAL 256)
        list(APPEND ico_pngs --raw=${png})
    else()
        list(APPEND ico_pngs ${png})
    endif()
endforeach()
set(TCPCOM_ICO ${win_out}/tcpcom.ico)
set(ico_deps ${ico_pngs})
list(TRANSFORM ico_deps REPLACE "^--raw=" "")
add_custom_command(OUTPUT ${TCPCOM_ICO}
    COMMAND ${ICOTOOL} --create --output=${TCPCOM_ICO} ${ico_pngs}
    DEPENDS ${ico_deps} VERBATIM)

set(TCPCOM_MANIFEST ${win_out}/tcpcom.manifest)
configure_file(${win_src}/tcpcom.manifest.in ${TCPCOM_MANIFEST} @ONLY)
configure_file(${win_src}/tcpcom.rc.in ${win_out}/tcpcom.rc @ONLY)
target_sources(tcpcom PRIVATE ${win_out}/tcpcom.rc)
# windres reports no dependencies, so the build is told which files the resources hold.
set_source_files_properties(${win_out}/tcpcom.rc PROPERTIES
    OBJECT_DEPENDS "${TCPCOM_ICO};${TCPCOM_MANIFEST}")

install(TARGETS tcpcom RUNTIME DESTINATION .)
install(FILES ${win_src}/qt.conf DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
