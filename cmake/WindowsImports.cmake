# Import libraries of our own, made with dlltool from the .def files beside this file, for
# the DLLs whose exports mingw-w64 ships no import library for (or whose imports we resolve
# late). They are made at configure time, so they are plain files by the time anything links;
# a change to a .def file configures again.

# wendmark_import_library(TARGET DEF_FILE [LATE])
# Makes the import library of DEF_FILE and an INTERFACE target TARGET that links it.
# LATE: the DLL is loaded at the first call into it (a delay-load library) rather than when
# the program starts, so a program that never calls it runs where the DLL is missing.
function(wendmark_import_library target def)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "LATE" "" "")
  set(library ${CMAKE_BINARY_DIR}/imports/lib${target}.a)
  if(ARG_LATE)
    set(kind --output-delaylib)
  else()
    set(kind --output-lib)
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/imports)
  execute_process(
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} ${kind} ${library}
    RESULT_VARIABLE failed
    ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "dlltool could not make ${library} from ${def}: ${output}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${library})
endfunction()
