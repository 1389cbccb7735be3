# wasm32-wasi.cmake - WebAssembly for the page, with clang 14 and Debian's WASI
# C and C++ libraries (wasi-libc, libc++-14-dev-wasm32)
#
# The system is Generic: CMake 3.25 knows no WASI platform, and the build needs
# none of one beyond the compiler and the archiver. (Programs get their .wasm
# suffix in the top CMakeLists.txt, as Generic's platform rules reset it.)
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# GNU ar writes no symbol index that wasm-ld reads.
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")

# WebAssembly of this clang has no exceptions; nothing of the program throws.
set(CMAKE_CXX_FLAGS_INIT -fno-exceptions)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
