// elfs_relsize: the width of the field a relocation changes, by machine and
// relocation type, for the three machines the library knows.
#include "elfs_relsize.h"

#include <elf.h>

#include "elfs_types.h"

namespace {

// Types first..last of a machine relocate a field of `width` bits;
// kUnknownWidth marks types that exist but whose width is not tabled.
constexpr int kUnknownWidth = -2;

struct RelRange {
    unsigned char first;
    unsigned char last;
    int width;
};

const RelRange k386[] = {
    {0, 0, 0},
    {5, 5, 0},
    {22, 23, 8},
    {20, 21, 16},
    {1, 4, 32},
    {6, 19, 32},
    {24, 24, 32},
    {32, 38, 32},
    {25, 31, kUnknownWidth},
    {39, 43, kUnknownWidth},
};

const RelRange kX8664[] = {
    {0, 0, 0},    {5, 5, 0},    {14, 15, 8},  {12, 13, 16},
    {2, 4, 32},   {9, 11, 32},  {19, 23, 32}, {26, 26, 32},
    {32, 32, 32}, {1, 1, 64},   {6, 8, 64},   {16, 18, 64},
    {24, 25, 64}, {27, 31, 64}, {33, 33, 64}, {34, 38, kUnknownWidth},
};

const RelRange kArm[] = {
    {0, 0, 0},  {7, 7, 16},  {11, 11, 16}, {52, 52, 16},  {102, 103, 16}, {129, 129, 16},
    {1, 6, 32}, {8, 10, 32}, {12, 51, 32}, {53, 101, 32}, {104, 128, 32}, {130, 131, 32},
};

template <size_t N>
int widthIn(const RelRange (&table)[N], unsigned char type)
{
    for (const RelRange& r : table) {
        if (type >= r.first && type <= r.last) {
            if (r.width != kUnknownWidth) return r.width;
            errNum = ELFS_ERR_REL_SIZE;
            return ELFS_REL_SIZE_REFUSED;
        }
    }
    errNum = ELFS_ERR_REL_TYPE;
    return ELFS_REL_SIZE_REFUSED;
}

}  // namespace

int getRelSize(unsigned char type, uint16_t machine)
{
    switch (machine) {
        case EM_386:
            return widthIn(k386, type);
        case EM_X86_64:
            return widthIn(kX8664, type);
        case EM_ARM:
            return widthIn(kArm, type);
        default:
            errNum = ELFS_ERR_PLATFORM;
            return ELFS_REL_SIZE_REFUSED;
    }
}
