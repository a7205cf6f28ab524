# Every third-party library the project uses, found once for all targets.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json)
# Asio keeps the last two coroutine frames each thread freed and gives them
# to the next frames made there if they fit, whatever their size. Right
# after a log-in, whose large frames have just been freed, the small frames
# an idle session keeps for hours (its waits) took those blocks of up to
# 1 KB: 1.7 KB more per idle session (bench/session_load, 10,000 sessions).
# The allocator's own per-thread cache serves them as fast.
add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
if(QM_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(QM_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
