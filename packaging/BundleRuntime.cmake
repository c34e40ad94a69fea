# Install step of the portable archive: copies into lib/ every shared library that the program
# (CORVATCH_PROGRAM) and its plugins (CORVATCH_PLUGINS) need, but for those the machine is
# assumed to have, and into licenses/ the licence texts of each Debian package a bundled library
# or font (CORVATCH_FONTS) comes from. A library linked in later comes along by itself.
# ICU's data library goes in trimmed to the locales the program speaks when CORVATCH_ICUPKG names
# ICU's icupkg; CORVATCH_CXX compiles it, in CORVATCH_WORK.

cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW) # if(... IN_LIST ...)

# What the archive takes from the machine: what every X11 or XWayland desktop has, and the
# libraries those are built on themselves.
set(desktop_libraries
  # glibc; the C++ runtime of GCC 12, which every distribution with glibc 2.36 has or exceeds
  ld-linux-x86-64 libc libm libdl libpthread librt libresolv libutil libanl
  "libstdc\\+\\+" libgcc_s
  # X11 and the xcb protocol library (its extension and helper libraries are bundled). Not
  # libxkbcommon: it goes in with its x11 half, which Qt's X11 plugin needs and a desktop
  # without Qt may lack, and which works only with the libxkbcommon of its own version.
  libX11 libX11-xcb libxcb libXau libXdmcp libbsd libmd
  # fontconfig, freetype and harfbuzz, with what they are built on
  libfontconfig libfreetype libharfbuzz libexpat libpng16 libz libbz2 "libbrotli[a-z]*" libgraphite2
  # GLib and D-Bus, with what they are built on
  "libglib-2\\.0" "libgobject-2\\.0" "libgio-2\\.0" "libgmodule-2\\.0" "libgthread-2\\.0" libpcre2-8
  libffi libmount libblkid libselinux libuuid libdbus-1 libsystemd
  # OpenGL and EGL through the GL vendor library
  libGL libEGL libGLX libOpenGL libGLdispatch libGLESv2 libgbm libdrm
  # More to leave out, for this build's test that the exact-version check below refuses a pair
  # split between the archive and the machine.
  ${CORVATCH_ALSO_LEFT_OUT})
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

# Libraries built as a pair, whose Debian packages require each other's exact version
# (libxkbcommon-x11-0 requires libxkbcommon0 (= 1.5.0-1)), only work together: carried with a
# machine's newer or older other half, one calls into the other past their common interface (a
# crash at start on Debian testing). So of two such packages the archive carries both or
# neither, and the build fails otherwise. Checked over every library the program and the plugin
# load, carried or not, and over the exact-version relations of each one's package.
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${CORVATCH_PROGRAM}
  MODULES ${CORVATCH_PLUGINS}
  RESOLVED_DEPENDENCIES_VAR loaded
  CONFLICTING_DEPENDENCIES_PREFIX loaded_conflicting)
set(carried_names)
foreach(library IN LISTS resolved)
  get_filename_component(name "${library}" NAME)
  list(APPEND carried_names "${name}")
endforeach()

# The Debian package that installed each file, by the path the loader takes or the file it leads
# to (with /lib merged into /usr/lib, dpkg knows one of the two): owner_<path> names it. One
# query for all, as each reads dpkg's whole database.
set(owned ${resolved} ${loaded} ${CORVATCH_PLUGINS} ${CORVATCH_FONTS})
set(searched)
foreach(file IN LISTS owned)
  file(REAL_PATH "${file}" real)
  list(APPEND searched "${file}" "${real}")
endforeach()
execute_process(COMMAND dpkg-query --search ${searched} OUTPUT_VARIABLE found ERROR_QUIET)
string(REPLACE "\n" ";" found "${found}")
foreach(line IN LISTS found)
  if(line MATCHES "^([^:,]+)[^ ]*( [^/][^ ]*)*: (/.*)$")
    set("owner_${CMAKE_MATCH_3}" "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(file IN LISTS owned)
  file(REAL_PATH "${file}" real)
  if(NOT DEFINED "owner_${file}" AND DEFINED "owner_${real}")
    set("owner_${file}" "${owner_${real}}")
  endif()
endforeach()

# Whether the libraries an installed package puts where the loader looks are carried: "carried"
# when one of them is (or the package holds a carried plugin), "left" when none is, "" when the
# package puts no library there.
function(carried_state package out)
  execute_process(COMMAND dpkg-query --listfiles "${package}" OUTPUT_VARIABLE files
                  COMMAND_ERROR_IS_FATAL ANY)
  foreach(plugin IN LISTS CORVATCH_PLUGINS)
    string(FIND "\n${files}\n" "\n${plugin}\n" at)
    if(at GREATER -1)
      set(${out} carried PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REGEX MATCHALL "(^|\n)(/usr)?/lib(64)?(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?/[^/\n]+\\.so\\.[^/\n]+"
         libraries "${files}")
  set(state "")
  foreach(library IN LISTS libraries)
    get_filename_component(name "${library}" NAME)
    if(name IN_LIST carried_names)
      set(${out} carried PARENT_SCOPE)
      return()
    endif()
    set(state left)
  endforeach()
  set(${out} "${state}" PARENT_SCOPE)
endfunction()

set(loaded_packages)
foreach(library IN LISTS loaded CORVATCH_PLUGINS)
  list(APPEND loaded_packages ${owner_${library}})
endforeach()
list(REMOVE_DUPLICATES loaded_packages)
execute_process(COMMAND dpkg-query --show "--showformat=\${Package}|\${Pre-Depends}, \${Depends}\n"
                        ${loaded_packages}
                OUTPUT_VARIABLE relations COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" relations "${relations}")
foreach(line IN LISTS relations)
  string(REGEX MATCHALL "[a-z0-9][a-z0-9+.-]*(:[a-z0-9]+)? *\\(= [^)]+\\)" pins "${line}")
  if(NOT pins)
    continue()
  endif()
  string(REGEX REPLACE "[|].*" "" package "${line}")
  carried_state("${package}" state)
  foreach(pin IN LISTS pins)
    string(REGEX REPLACE "^([^ :(]+).*$" "\\1" pinned "${pin}")
    # A virtual package (qt6-base-abi) stands for the installed package that provides it.
    execute_process(COMMAND dpkg-query --show "--showformat=\${db:Status-Abbrev}" "${pinned}"
                    OUTPUT_VARIABLE status ERROR_QUIET)
    if(NOT status MATCHES "^ii")
      execute_process(COMMAND dpkg-query --show "--showformat=\${db:Status-Abbrev}|\${Package}|\${Provides}\n"
                      OUTPUT_VARIABLE installed COMMAND_ERROR_IS_FATAL ANY)
      string(REPLACE "\n" ";" installed "${installed}")
      set(providers)
      foreach(line IN LISTS installed)
        if(line MATCHES "^ii *\\|([^|]+)\\|(.+)$")
          set(provider "${CMAKE_MATCH_1}")
          string(REGEX REPLACE " *\\([^)]*\\)" "" provided "${CMAKE_MATCH_2}")
          string(REPLACE "," ";" provided "${provided}")
          list(TRANSFORM provided STRIP)
          if(pinned IN_LIST provided)
            list(APPEND providers "${provider}")
          endif()
        endif()
      endforeach()
      set(pinned ${providers})
    endif()
    foreach(other IN LISTS pinned)
      carried_state("${other}" other_state)
      if(other_state AND state AND NOT other_state STREQUAL state)
        string(REPLACE left "left to the machine" state_text "${state}")
        string(REPLACE left "left to the machine" other_text "${other_state}")
        message(FATAL_ERROR "${package} (${state_text}) requires exactly ${pin}, whose library is "
                "${other_text}: the archive must carry both or neither (BundleRuntime.cmake)")
      endif()
    endforeach()
  endforeach()
endforeach()

# ICU's data library less the locale data of every language but English and Japanese (the
# converters, normalisation and the root locale stay): about 13 MB where the whole is 31 MB. Qt
# takes its locale data from its own tables; ICU serves it case mapping, collation and
# converters, and other locales fall back to the root's.
function(trim_icu_data library output)
  execute_process(COMMAND readelf -sW "${library}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  if(NOT symbols MATCHES "([0-9a-f]+) +(0x[0-9a-f]+|[0-9]+) +OBJECT +GLOBAL +DEFAULT +([0-9]+) +(icudt([0-9]+)_dat)")
    message(FATAL_ERROR "${library} holds no ICU data symbol")
  endif()
  set(address "0x${CMAKE_MATCH_1}")
  math(EXPR size "${CMAKE_MATCH_2}")
  set(section ${CMAKE_MATCH_3})
  set(symbol ${CMAKE_MATCH_4})
  set(package "icudt${CMAKE_MATCH_5}l")
  execute_process(COMMAND readelf -SW "${library}" OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  if(NOT sections MATCHES "\\[ *${section}\\] +[^ ]+ +[A-Z]+ +([0-9a-f]+) +([0-9a-f]+)")
    message(FATAL_ERROR "${library}: no section ${section}")
  endif()
  math(EXPR offset "${address} - 0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")

  set(work "${CORVATCH_WORK}/icu")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/whole" "${work}/trimmed")
  execute_process(COMMAND sh -c "tail -c +$((${offset} + 1)) \"$1\" | head -c ${size} >\"$2\""
                          sh "${library}" "${work}/whole/${package}.dat" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CORVATCH_ICUPKG}" --list "${work}/whole/${package}.dat"
                  OUTPUT_VARIABLE items COMMAND_ERROR_IS_FATAL ANY)
  string(STRIP "${items}" items)
  string(REPLACE "\n" ";" items "${items}")
  list(FILTER items INCLUDE REGEX "(^|/)[a-z][a-z][a-z]?(_[A-Za-z0-9]*)*\\.res$")
  list(FILTER items EXCLUDE REGEX "(^|/)(en|ja|root)(_[A-Za-z0-9]*)*\\.res$")
  list(JOIN items "\n" removed)
  file(WRITE "${work}/removed.txt" "${removed}\n")
  execute_process(COMMAND "${CORVATCH_ICUPKG}" --remove "${work}/removed.txt"
                          "${work}/whole/${package}.dat" "${work}/trimmed/${package}.dat"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE "${work}/data.S" "
    .section .rodata
    .globl ${symbol}
    .type ${symbol}, @object
    .balign 16
${symbol}:
    .incbin \"${work}/trimmed/${package}.dat\"
    .size ${symbol}, . - ${symbol}
    .section .note.GNU-stack, \"\", @progbits
")
  get_filename_component(soname "${library}" NAME)
  execute_process(COMMAND "${CORVATCH_CXX}" -shared -nostdlib "-Wl,-soname,${soname}"
                          -o "${output}" "${work}/data.S" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Each library under the name the loader asks for, as one file rather than a chain of links.
foreach(library IN LISTS resolved)
  get_filename_component(name "${library}" NAME)
  file(REAL_PATH "${library}" real)
  if(name MATCHES "^libicudata\\.so\\." AND CORVATCH_ICUPKG)
    trim_icu_data("${real}" "${CORVATCH_WORK}/${name}")
    set(real "${CORVATCH_WORK}/${name}")
  endif()
  file(INSTALL "${real}" DESTINATION "${top}/lib" RENAME "${name}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The licence of each bundled file is its Debian package's copyright file, together with the
# common licence texts that file refers to (the LGPL, the Apache licence, ...).
set(packages)
foreach(file IN LISTS resolved CORVATCH_PLUGINS CORVATCH_FONTS)
  set(package "${owner_${file}}")
  if(NOT package OR NOT EXISTS "/usr/share/doc/${package}/copyright")
    message(FATAL_ERROR "No licence text found for ${file}: it would be shipped without one")
  endif()
  list(APPEND packages ${package})
endforeach()
list(REMOVE_DUPLICATES packages)
list(SORT packages)
file(MAKE_DIRECTORY "${top}/licenses")
# The versions name the sources the bundled builds were made from.
execute_process(COMMAND dpkg-query --show "--showformat=\${Package} \${Version}\n" ${packages}
                OUTPUT_FILE "${top}/licenses/PACKAGES.txt" COMMAND_ERROR_IS_FATAL ANY)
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

cmake_policy(POP)
