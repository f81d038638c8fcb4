# -DORBELINE_SANITIZE=ON: everything built with AddressSanitizer and
# UndefinedBehaviorSanitizer (./test builds it with clang in build-asan/).
# With a clang that has libFuzzer the code is also instrumented for it, so
# that the fuzz targets (tests/fuzz) see the coverage of the libraries they
# link: ORBELINE_FUZZ is then ON.
#
# -DORBELINE_TSAN=ON: everything built with ThreadSanitizer instead (./test
# builds the player's tests so in build-tsan/); it cannot go with the above.
option(ORBELINE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ORBELINE_TSAN "Build with ThreadSanitizer" OFF)
set(ORBELINE_FUZZ OFF)
if(ORBELINE_TSAN)
  if(ORBELINE_SANITIZE)
    message(FATAL_ERROR "ORBELINE_TSAN and ORBELINE_SANITIZE cannot be on together")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(NOT ORBELINE_SANITIZE)
  return()
endif()

add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer,address,undefined)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer,address,undefined)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
  ]] ORBELINE_CLANG_HAS_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(ORBELINE_CLANG_HAS_LIBFUZZER)
    add_compile_options(-fsanitize=fuzzer-no-link)
    set(ORBELINE_FUZZ ON)
  endif()
endif()
if(NOT ORBELINE_FUZZ)
  message(STATUS "No clang with libFuzzer: the fuzz targets are left out")
endif()
