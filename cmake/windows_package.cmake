# windows_package.cmake - the Windows zip: varnelle.exe, a short README.txt and
# the licences of what the program holds, in one folder named after the
# version. Included by the top-level list.
configure_file(${PROJECT_SOURCE_DIR}/data/windows/README.txt.in
               ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)

# Writes TEXT to NAME in the build folder with Windows' line ends, and only
# when it changed. (file(CONFIGURE)'s NEWLINE_STYLE converts the template's
# line ends, not those of what it substitutes.)
function(varnelle_windows_text name text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${name} CONTENT "@text@" @ONLY)
endfunction()

# LICENSE.txt: Varnelle's licence, from the Debian copyright file, then
# freeglut's, whose notice must go with every copy (script/windows puts it
# beside the library).
file(READ ${PROJECT_SOURCE_DIR}/data/copyright copyright)
string(REGEX REPLACE ".*\nLicense: Expat\n" "" expat "${copyright}")
string(REGEX REPLACE "\n \\.\n" "\n\n" expat "${expat}")
string(REGEX REPLACE "(^|\n) " "\\1" expat "${expat}")
get_filename_component(freeglut_prefix ${FreeGLUT_DIR}/../../.. ABSOLUTE)
file(READ ${freeglut_prefix}/COPYING freeglut_licence)
set(licence "Varnelle
--------
Copyright 2026 The Varnelle developers

${expat}

freeglut (built into varnelle.exe)
----------------------------------
${freeglut_licence}
The C and C++ runtimes of mingw-w64 (also built in) are under the licences
that LICENSE-mingw-w64.txt lists.
")
varnelle_windows_text(LICENSE.txt "${licence}")
# The runtimes' licences as Debian ships them with the cross compiler, with
# Windows' line ends like every text of the zip.
file(READ /usr/share/doc/mingw-w64-x86-64-dev/copyright mingw_licences)
varnelle_windows_text(LICENSE-mingw-w64.txt "${mingw_licences}")

install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
              ${PROJECT_BINARY_DIR}/LICENSE-mingw-w64.txt
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME varnelle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME varnelle-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
