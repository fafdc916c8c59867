# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-win32):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WENDMARK_MINGW_PREFIX x86_64-w64-mingw32)
# The win32 thread model: the programs call the Win32 thread API themselves and need no
# winpthread DLL beside them.
set(CMAKE_C_COMPILER ${WENDMARK_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${WENDMARK_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${WENDMARK_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${WENDMARK_MINGW_PREFIX}-dlltool)

# Headers and libraries come from the mingw-w64 tree only; programs (cmake's helpers) from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${WENDMARK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test programs of the cross build run under Wine when it is there, with the address space
# laid out without randomisation: Debian's Wine has no preloader to keep the fixed low
# addresses Windows needs (the shared user data at 0x7ffe0000) free, so now and then a start
# (6 in 30,000 here) found them taken and ended with status 1 ("failed to map the shared user
# data"); laid out the same every time, they are free every time.
find_program(WENDMARK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(WENDMARK_SETARCH setarch NO_CMAKE_FIND_ROOT_PATH)
if(WENDMARK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WENDMARK_WINE})
  # A container's system-call filter may forbid that personality change; then Wine runs as it is.
  if(WENDMARK_SETARCH)
    execute_process(COMMAND ${WENDMARK_SETARCH} x86_64 --addr-no-randomize true
                    RESULT_VARIABLE wendmark_no_randomize OUTPUT_QUIET ERROR_QUIET)
    if(wendmark_no_randomize EQUAL 0)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${WENDMARK_SETARCH} x86_64 --addr-no-randomize ${WENDMARK_WINE})
    endif()
  endif()
endif()
