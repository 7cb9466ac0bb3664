# -DFUZZ=ON: the coverage-guided fuzzing tree. It is built with clang
# (CC=clang-14 CXX=clang++-14) in a folder of its own: every module carries
# libFuzzer's coverage counters and AddressSanitizer + UBSan, and
# tools/fuzz/ adds the libFuzzer executable that embeds the interpreter and
# feeds each input to a driver in <subsystem>/fuzz/. The gcc sanitizer tree
# (SANITIZE) cannot host it: libFuzzer needs clang's runtime in the
# executable, not gcc's libasan preloaded into an interpreter.
option(FUZZ "Build the coverage-guided fuzz executable (clang, -fsanitize=fuzzer)" OFF)
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang: CC=clang-14 CXX=clang++-14")
  endif()
  if(SANITIZE)
    message(FATAL_ERROR "FUZZ=ON brings its own sanitizers: leave SANITIZE off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tools/fuzz ${CMAKE_BINARY_DIR}/fuzz-harness)
endif()
