// elfs_test_family: the two ELF families as gtest type parameters, so each
// test runs against elfs32_* with 32-bit fixtures and elfs64_* with 64-bit
// ones, and a handle owner.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elfs_family_records.h"

using ElfsFamilies = ::testing::Types<Family32, Family64>;

// Owns a handle for one test.
template <class F>
struct OpenImage {
    typename F::Handle* h;
    explicit OpenImage(const std::string& path) : h(F::start(path.c_str())) {}
    ~OpenImage() { F::end(h); }
    OpenImage(const OpenImage&) = delete;
    OpenImage& operator=(const OpenImage&) = delete;
};
