// elfs_family_records: the ELF library's two family records (elfs_any.h)
// with the name of each family's fixture files, so that test code is
// written once for elfs32_* and elfs64_*.
#pragma once

#include <string>

#include "elfs_any.h"

struct Family32 : ElfsFamily32 {
    static std::string fixture(const std::string& stem) { return stem + "32"; }
};

struct Family64 : ElfsFamily64 {
    static std::string fixture(const std::string& stem) { return stem + "64"; }
};
