# Cross-compiling the Windows program with Debian's mingw-w64 (i686):
#   cmake -S . -B build-win-i686 --toolchain cmake/mingw-w64-i686.cmake
# Needs g++-mingw-w64-i686.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
