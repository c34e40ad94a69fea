# The portable archive: one folder that runs on any x86-64 Linux desktop with glibc 2.36 or later,
# unpacked anywhere. The program keeps its INI file and port list beside itself, so it goes at the
# archive's top and needs a folder its user can write to. Beside it:
#   corvatch           the launcher: it judges lib/ by the program's rule for what lies beside it,
#                      then loads the program from there (src/launcher/Launcher.cpp); no search path
#   lib/               the program (libcorvatch.so.<version>) and every library it needs that a
#                      desktop may lack, found through the program's $ORIGIN search path
#   lib/plugins/       the one Qt plugin it loads (the X11 platform), found through qt.conf
#   fonts/             the Japanese font the windows were laid out with, loaded when the desktop
#                      has none of that family
#   licenses/          the licence texts of everything bundled
#   share/             the desktop entry, icons, and the script that puts them on the user's menu
install(TARGETS corvatch_launcher RUNTIME DESTINATION .)
install(TARGETS corvatch_program LIBRARY DESTINATION lib)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/corvatch.desktop DESTINATION share/applications)
# Writes the user's menu entry for the folder the archive was unpacked in.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/install-desktop-entry DESTINATION share)
foreach(size 16 32 48 64 128 256)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/${size}x${size}/corvatch.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . OPTIONAL)

# DT_RPATH rather than DT_RUNPATH: the loader then searches lib/ for the libraries' own
# dependencies and the plugin's as well, not only for the program's direct ones.
set_target_properties(corvatch_program PROPERTIES INSTALL_RPATH "$ORIGIN")
target_link_options(corvatch_program PRIVATE "LINKER:--disable-new-dtags")

install(FILES ${CMAKE_CURRENT_LIST_DIR}/qt.conf DESTINATION .)
find_package(Qt6QXcbIntegrationPlugin REQUIRED CONFIG HINTS ${Qt6Gui_DIR})
install(FILES $<TARGET_FILE:Qt6::QXcbIntegrationPlugin> DESTINATION lib/plugins/platforms)
# Qt loads the plugin with dlopen, and the loader then looks for what the plugin needs along the
# system's paths only, not along the program's search path (the program is itself loaded with
# dlopen, by the launcher). The plugin's own Qt library, and the xcb libraries that needs, are
# therefore loaded from lib/ with the program: the plugin finds them loaded.
find_library(CORVATCH_XCB_QPA NAMES libQt6XcbQpa.so.6 HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_LIBS}" REQUIRED
             DOC "Qt's X11 platform library, which the X11 plugin needs")
target_link_libraries(corvatch_program PRIVATE -Wl,--no-as-needed "${CORVATCH_XCB_QPA}")

find_file(CORVATCH_BUNDLED_FONT ipagp.ttf
  PATHS /usr/share/fonts PATH_SUFFIXES opentype/ipafont-gothic truetype/ipafont-gothic
  DOC "IPAPGothic, shipped in the archive for desktops without it")
if(NOT CORVATCH_BUNDLED_FONT)
  message(FATAL_ERROR "IPAPGothic (ipagp.ttf) not found: install fonts-ipafont-gothic")
endif()
install(FILES ${CORVATCH_BUNDLED_FONT} DESTINATION fonts)

# Every library the program and its plugin need, but for those every desktop has, goes into lib/
# with the licence texts of what it came from; see BundleRuntime.cmake for the list left out.
find_program(CORVATCH_ICUPKG icupkg DOC "ICU's icupkg, to trim ICU's data in the archive")
if(NOT CORVATCH_ICUPKG)
  message(WARNING "icupkg not found (icu-devtools): the archive carries ICU's whole data")
endif()
install(CODE "
  set(CORVATCH_ICUPKG \"${CORVATCH_ICUPKG}\")
  set(CORVATCH_CXX \"${CMAKE_CXX_COMPILER}\")
  set(CORVATCH_WORK \"${CMAKE_CURRENT_BINARY_DIR}/portable\")
  set(CORVATCH_PROGRAM \"$<TARGET_FILE:corvatch_program>\")
  set(CORVATCH_PLUGINS \"$<TARGET_FILE:Qt6::QXcbIntegrationPlugin>\")
  set(CORVATCH_FONTS \"${CORVATCH_BUNDLED_FONT}\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/BundleRuntime.cmake)

set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME corvatch)
set(CPACK_PACKAGE_VENDOR "Corvatch developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shows the established TCP connections on the watched ports")
set(CPACK_PACKAGE_FILE_NAME "corvatch-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
