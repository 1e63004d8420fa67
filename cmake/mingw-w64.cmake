# Cross-builds the Windows x64 program with Debian's MinGW-w64 (posix thread model,
# so std::thread and std::mutex work). Test executables run through Wine, so ctest
# and gtest_discover_tests need no other change.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LYRAVALE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LYRAVALE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LYRAVALE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${LYRAVALE_MINGW_PREFIX}-windres)

# Only the MinGW sysroot: the build machine's own headers and libraries must never
# be picked up (Linux headers next to Boost break the cross compiler).
set(CMAKE_FIND_ROOT_PATH /usr/${LYRAVALE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LYRAVALE_WINE NAMES wine64 wine)
if(LYRAVALE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LYRAVALE_WINE})
endif()
