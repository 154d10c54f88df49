# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the -posix
# variant: the win32 one has no std::thread) and runs the results under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DOSTRELIN_WINDOWS_DEPS=<prefix> ...
# <prefix> is what scripts/windows-deps prints.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTRELIN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTRELIN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTRELIN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTRELIN_MINGW}-windres)
set(CMAKE_AR ${OSTRELIN_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${OSTRELIN_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# The dependencies' prefix, passed on to try_compile projects too.
set(OSTRELIN_WINDOWS_DEPS "$ENV{OSTRELIN_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the static Windows libraries built by scripts/windows-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTRELIN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${OSTRELIN_MINGW})
if(OSTRELIN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${OSTRELIN_WINDOWS_DEPS})
  # Without this pkg-config silently answers with the host's libraries.
  set(ENV{PKG_CONFIG_LIBDIR}
      "${OSTRELIN_WINDOWS_DEPS}/lib/pkgconfig:/usr/${OSTRELIN_MINGW}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(OSTRELIN_WINE NAMES wine)
if(OSTRELIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTRELIN_WINE})
endif()
