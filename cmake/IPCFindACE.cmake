# ipc_find_ace([GLOBAL]): defines the imported target IPC::ACE (the ACE
# headers and libACE) when ACE is found, and nothing otherwise.
#
# Used by the build and by the installed package alike. Everything lives in
# the function's scope and nothing is cached (NO_CACHE), so a caller of
# find_package(IPC) gets no ACE_* variable and no output. pkg-config's ACE
# module, when present, gives the search its hints; CMAKE_PREFIX_PATH and the
# system directories are searched as usual.
function(ipc_find_ace)
  if(TARGET IPC::ACE)
    return()
  endif()
  cmake_parse_arguments(arg "GLOBAL" "" "" ${ARGN})

  set(include_hints)
  set(library_hints)
  set(pkg_config "${PKG_CONFIG_EXECUTABLE}")
  if(NOT pkg_config)
    find_program(pkg_config NAMES pkg-config pkgconf NO_CACHE)
  endif()
  if(pkg_config)
    execute_process(COMMAND ${pkg_config} --variable=includedir ACE
      OUTPUT_VARIABLE include_hints ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${pkg_config} --variable=libdir ACE
      OUTPUT_VARIABLE library_hints ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()

  # The header's own directory is searched for, so that ignoring that one
  # directory (CMAKE_IGNORE_PATH) hides ACE.
  find_path(ace_header_dir NAMES ACE.h PATH_SUFFIXES ace HINTS ${include_hints} NO_CACHE)
  find_library(ace_library NAMES ACE HINTS ${library_hints} NO_CACHE)
  if(NOT ace_header_dir OR NOT ace_library OR NOT EXISTS "${ace_header_dir}/Event_Handler.h")
    return()
  endif()
  get_filename_component(ace_include_dir "${ace_header_dir}" DIRECTORY)

  if(arg_GLOBAL)
    add_library(IPC::ACE UNKNOWN IMPORTED GLOBAL)
  else()
    add_library(IPC::ACE UNKNOWN IMPORTED)
  endif()
  set_target_properties(IPC::ACE PROPERTIES
    IMPORTED_LOCATION "${ace_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${ace_include_dir}")
endfunction()
