# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model), static runtime:
# the executables need no DLL beyond the system's own. Tests run through Wine when it is found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

# Appended, so that a prefix given on the command line (the cross-built libraries) is searched too.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_triple})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12 in C++23 mode defines std::type_info::operator== inline while the static libstdc++ of
# mingw-w64 also exports it; both are the same comparison, so the linker may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Debian's wine64 keeps its loader outside PATH.
find_program(LODESTEL_WINE64 NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
             NO_CMAKE_FIND_ROOT_PATH)
if(LODESTEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LODESTEL_WINE64})
endif()
