# Every dependency comes from Debian's packages (scripts/bootstrap installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(tl-expected REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(zelp_asio INTERFACE)
target_include_directories(zelp_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# A deeper per-thread cache of recycled coroutine frames and handlers than Asio's default of 2: a
# received frame passes through about eight nested coroutines, and every cache miss is a heap allocation.
target_compile_definitions(zelp_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_link_libraries(zelp_asio INTERFACE Threads::Threads)

# toml++ is used header-only so that the TOML 1.1 additions (newlines and trailing commas in inline
# tables, \e and \xHH escapes, optional seconds) are available and errors come back as values.
find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(zelp_tomlpp INTERFACE)
target_include_directories(zelp_tomlpp SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIR})
target_compile_definitions(zelp_tomlpp INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0
                                                 TOML_ENABLE_UNRELEASED_FEATURES=1)

if(ZELP_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZELP_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
