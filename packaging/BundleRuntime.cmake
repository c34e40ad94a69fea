# Install step of the portable archive: copies into lib/ every shared library that the program
# (CORVATCH_PROGRAM) and its plugins (CORVATCH_PLUGINS) need, but for those the machine is
# assumed to have, and into licenses/ the licence texts of each Debian package a bundled library
# or font (CORVATCH_FONTS) comes from. A library linked in later comes along by itself.

# What the archive takes from the machine: what every X11 or XWayland desktop has, and the
# libraries those are built on themselves.
set(desktop_libraries
  # glibc; the C++ runtime of GCC 12, which every distribution with glibc 2.36 has or exceeds
  ld-linux-x86-64 libc libm libdl libpthread librt libresolv libutil libanl
  "libstdc\\+\\+" libgcc_s
  # X11 and the xcb protocol library (its extension and helper libraries are bundled)
  libX11 libX11-xcb libxcb libXau libXdmcp libbsd libmd
  libxkbcommon
  # fontconfig, freetype and harfbuzz, with what they are built on
  libfontconfig libfreetype libharfbuzz libexpat libpng16 libz libbz2 "libbrotli[a-z]*" libgraphite2
  # GLib and D-Bus, with what they are built on
  "libglib-2\\.0" "libgobject-2\\.0" "libgio-2\\.0" "libgmodule-2\\.0" "libgthread-2\\.0" libpcre2-8
  libffi libmount libblkid libselinux libuuid libdbus-1 libsystemd
  # OpenGL and EGL through the GL vendor library
  libGL libEGL libGLX libOpenGL libGLdispatch libGLESv2 libgbm libdrm)
set(excluded)
foreach(name IN LISTS desktop_libraries)
  list(APPEND excluded "^${name}\\.so(\\.|$)")
endforeach()

set(top "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${CORVATCH_PROGRAM}
  MODULES ${CORVATCH_PLUGINS}
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  CONFLICTING_DEPENDENCIES_PREFIX conflicting
  PRE_EXCLUDE_REGEXES ${excluded})
if(unresolved)
  message(FATAL_ERROR "Libraries the portable archive needs were not found: ${unresolved}")
endif()
if(conflicting_FILENAMES)
  message(FATAL_ERROR "Libraries found in more than one place: ${conflicting_FILENAMES}")
endif()

# Each library under the name the loader asks for, as one file rather than a chain of links.
foreach(library IN LISTS resolved)
  get_filename_component(name "${library}" NAME)
  file(REAL_PATH "${library}" real)
  file(INSTALL "${real}" DESTINATION "${top}/lib" RENAME "${name}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The licence of each bundled file is its Debian package's copyright file, together with the
# common licence texts that file refers to (the LGPL, the Apache licence, ...).
set(packages)
foreach(file IN LISTS resolved CORVATCH_PLUGINS CORVATCH_FONTS)
  file(REAL_PATH "${file}" real)
  set(owner)
  foreach(candidate "${real}" "${file}")
    execute_process(COMMAND dpkg-query --search "${candidate}"
                    OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed)
      break()
    endif()
  endforeach()
  string(REGEX REPLACE "^([^:,]+).*$" "\\1" package "${owner}")
  if(failed OR NOT EXISTS "/usr/share/doc/${package}/copyright")
    message(FATAL_ERROR "No licence text found for ${file}: it would be shipped without one")
  endif()
  list(APPEND packages ${package})
endforeach()
list(REMOVE_DUPLICATES packages)
list(SORT packages)
set(common_licenses)
foreach(package IN LISTS packages)
  file(READ "/usr/share/doc/${package}/copyright" text)
  file(WRITE "${top}/licenses/${package}.txt" "${text}")
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]+" referred "${text}")
  list(APPEND common_licenses ${referred})
endforeach()
list(REMOVE_DUPLICATES common_licenses)
foreach(license IN LISTS common_licenses)
  string(REGEX REPLACE "[.]$" "" license "${license}")
  if(EXISTS "${license}" AND NOT IS_DIRECTORY "${license}")
    file(INSTALL "${license}" DESTINATION "${top}/licenses/common")
  endif()
endforeach()
# The font's own licence, which its copyright file names by its file.
file(GLOB font_licenses /usr/share/doc/fonts-ipafont-gothic/*IPA*.txt)
if(font_licenses)
  file(INSTALL ${font_licenses} DESTINATION "${top}/licenses")
endif()
