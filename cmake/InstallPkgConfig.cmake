# Runs at install time and writes vemo_ffi.pc for the prefix actually installed to, so that
# `cmake --install --prefix P` gives a file naming P. Set by the install rule: VEMO_PC_TEMPLATE,
# VEMO_PC_VERSION, VEMO_PC_LIBDIR and VEMO_PC_INCLUDEDIR (the last two as given to
# GNUInstallDirs: relative to the prefix, or absolute).
set(VEMO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir VEMO_PC_LIBDIR VEMO_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
# DESTDIR stages the files elsewhere; the paths inside name the final place.
set(pc_file "$ENV{DESTDIR}${VEMO_PC_LIBDIR}/pkgconfig/vemo_ffi.pc")
message(STATUS "Installing: ${pc_file}")
configure_file("${VEMO_PC_TEMPLATE}" "${pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_file}")
