# Toolchain for the Windows cross build with mingw-w64 (Debian's x86_64 POSIX-thread compilers).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VERALUME_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${VERALUME_MINGW_PREFIX}-gcc-posix ${VERALUME_MINGW_PREFIX}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${VERALUME_MINGW_PREFIX}-g++-posix ${VERALUME_MINGW_PREFIX}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${VERALUME_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VERALUME_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Self-contained programs: no libstdc++, libgcc or winpthread DLLs to find at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
