# Cross-compiling the Windows program with Debian's mingw-w64 (x86_64):
#   cmake -S . -B build-win-x86_64 --toolchain cmake/mingw-w64-x86_64.cmake
# Needs g++-mingw-w64-x86-64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
