# Compiler flags shared by every target of the project.
add_library(zelp_options INTERFACE)
target_compile_options(zelp_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                              -Wconversion -Wno-sign-conversion
                                              -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
  target_compile_options(zelp_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio only enables coroutine support for clang when told to.
  target_compile_definitions(zelp_options INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
if(ZELP_WERROR)
  target_compile_options(zelp_options INTERFACE -Werror)
endif()
# ZELP_SANITIZE: ON (or "address") for AddressSanitizer + UndefinedBehaviorSanitizer, "thread" for
# ThreadSanitizer.
if(ZELP_SANITIZE STREQUAL "thread")
  # Asio's fenced blocks use atomic_thread_fence, which TSan does not model; its handoffs between
  # threads go through the scheduler's mutex, which TSan does see.
  target_compile_options(zelp_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(zelp_options INTERFACE -fsanitize=thread)
elseif(ZELP_SANITIZE)
  target_compile_options(zelp_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(zelp_options INTERFACE -fsanitize=address,undefined)
endif()
if(ZELP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZELP_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Every library is instrumented for coverage; only the fuzz targets link the libFuzzer main.
  # -fsanitize=function is left out: clang 14 cannot emit its prologue data for split coroutine functions
  # next to the coverage tables ("Cannot represent a difference across sections").
  target_compile_options(zelp_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize=function -fno-omit-frame-pointer)
  target_link_options(zelp_options INTERFACE -fsanitize=address,undefined)
endif()
