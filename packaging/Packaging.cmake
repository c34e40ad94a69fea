# The portable archive: the program with its desktop entry, icons and README, unpacked anywhere
# and run from there. The program keeps its INI file and port list beside itself, so it goes at
# the archive's top and needs a folder its user can write to.
install(TARGETS corvatch RUNTIME DESTINATION .)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/corvatch.desktop DESTINATION share/applications)
foreach(size 16 32 48 64 128 256)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/${size}x${size}/corvatch.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . OPTIONAL)

set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME corvatch)
set(CPACK_PACKAGE_VENDOR "Corvatch developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Shows the established TCP connections on the watched ports")
set(CPACK_PACKAGE_FILE_NAME "corvatch-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
