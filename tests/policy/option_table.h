// option_table: QorTool's option table as the policy tests fill it: 256
// zero-filled 2048-byte texts indexed by option letter.
#pragma once

#include <string.h>

#include <string>
#include <vector>

struct Options {
    std::vector<std::vector<char>> store{256, std::vector<char>(2048, 0)};
    std::vector<char*> table;
    Options()
    {
        for (auto& entry : store) table.push_back(entry.data());
    }
    void set(char option, const std::string& value)
    {
        strncpy(store[static_cast<unsigned char>(option)].data(), value.c_str(), 2047);
    }
    char** get() { return table.data(); }
};
