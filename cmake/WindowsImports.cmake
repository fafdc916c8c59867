# Import libraries of our own, made with dlltool from the .def files beside this file, for
# the DLLs whose exports mingw-w64 ships no import library for (or whose imports we resolve
# late). They are made at configure time, so they are plain files by the time anything links;
# a change to a .def file configures again.

# wendmark_import_library(TARGET DEF_FILE [LATE] [DLL NAME])
# Makes the import library of DEF_FILE and an INTERFACE target TARGET that links it.
# LATE: the DLL is loaded at the first call into it (a delay-load library) rather than when
# the program starts, so a program that never calls it runs where the DLL is missing.
# DLL: the DLL that exports the calls, instead of the one the .def file names.
function(wendmark_import_library target def)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "LATE" "DLL" "")
  set(library ${CMAKE_BINARY_DIR}/imports/lib${target}.a)
  if(ARG_LATE)
    set(kind --output-delaylib)
  else()
    set(kind --output-lib)
  endif()
  set(dll)
  if(ARG_DLL)
    set(dll --dllname ${ARG_DLL})
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/imports)
  execute_process(
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} ${dll} ${kind} ${library}
    RESULT_VARIABLE failed
    ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "dlltool could not make ${library} from ${def}: ${output}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${library})
endfunction()

# wendmark_check_exports(DEF_FILE IMPORT_LIBRARY)
# Fails the configuration unless every export that DEF_FILE lists has its import in
# IMPORT_LIBRARY (mingw-w64's own import library of the same DLL), so that a name our .def
# file gets wrong shows here, not when the program first calls it on a Windows machine.
function(wendmark_check_exports def library)
  file(STRINGS ${def} lines)
  set(in_exports FALSE)
  set(names)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_NM} ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CMAKE_NM} could not read ${library}")
  endif()
  foreach(name IN LISTS names)
    if(NOT symbols MATCHES " I __imp_${name}\n")
      message(FATAL_ERROR "${def} lists ${name}, which ${library} does not import")
    endif()
  endforeach()
endfunction()
