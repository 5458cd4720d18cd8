#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant is a crash, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                               \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

// A call or a state the harness never expects.
#define FUZZ_FAIL(what)                                            \
  do {                                                             \
    std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, what); \
    std::abort();                                                  \
  } while (0)
