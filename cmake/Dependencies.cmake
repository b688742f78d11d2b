# Every outside library comes from Debian's packages (scripts/install-deps.sh).

# pkg_check_modules, asked afresh at every configure, so that every configure gives the same
# flags. CMake's module takes a module it found at an earlier configure back from its cache,
# where the include folders pkg-config gives with -isystem (libzmq's /usr/include/mit-krb5)
# are still among the other compile flags: the second configure of a build folder moved them
# into the compile flags of everything that links the module, and it was all built again.
macro(morvane_pkg_check_modules prefix)
  unset(__pkg_config_checked_${prefix} CACHE)
  pkg_check_modules(${prefix} ${ARGN})
endmacro()
morvane_pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
morvane_pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
morvane_pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
morvane_pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
morvane_pkg_check_modules(SDL2_MIXER REQUIRED IMPORTED_TARGET SDL2_mixer)
morvane_pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
morvane_pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xi xtst xext xres xscrnsaver)
# XCB where X protocol errors must come back per request (no process-wide error handler).
morvane_pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-res)
morvane_pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
# The system bus, for the desktop's real-time service (RealtimeKit).
morvane_pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
morvane_pkg_check_modules(MSGPACK REQUIRED IMPORTED_TARGET msgpack)
morvane_pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
morvane_pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
morvane_pkg_check_modules(GL REQUIRED IMPORTED_TARGET gl)
morvane_pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
morvane_pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
find_package(OpenSSL REQUIRED)
find_package(nanopb CONFIG REQUIRED)
find_package(GTest REQUIRED)

# BLAKE3: the C sources Debian ships with its Rust crate, built as our own small library.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_C_DIR)
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(morvane_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(morvane_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(morvane_blake3 PROPERTIES C_VISIBILITY_PRESET hidden)
