#pragma once

#include <cstdio>

// Invariant check for the fuzz targets: names the broken condition, then
// traps so that libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                         #cond);                                                   \
            __builtin_trap();                                                      \
        }                                                                          \
    } while (0)
