// wb_table_gen: see wb_table_gen.h.
//
// Notation: b is an AES state byte index (row + 4 * column), r a round of the
// block routine (0..8 full, 9 final, AES rounds 1..10). lam[r][b] is the
// state position that carries AES byte b at the input of round r. The state
// byte leaving full round r for AES byte b is stored encoded as
// lin[r][b](v) XOR cst[r][b] with lin an invertible GF(2)-linear map; linearity
// lets the four column contributions be XORed into the encoded byte, each
// contribution carrying a random share of the constant.
#include "wb_table_gen.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <new>

#include "qor_wipe.h"
#include "wb_table_layout.h"

namespace {

const unsigned char kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// MixColumns: output row j of a column takes kMix[j][m] * (input row m).
const unsigned char kMix[4][4] = {{2, 3, 1, 1}, {1, 2, 3, 1}, {1, 1, 2, 3}, {3, 1, 1, 2}};

unsigned char gmul(unsigned char coefficient, unsigned char v)
{
    const unsigned char twice = static_cast<unsigned char>((v << 1) ^ ((v & 0x80) ? 0x1b : 0));
    switch (coefficient) {
        case 1:
            return v;
        case 2:
            return twice;
        default:
            return static_cast<unsigned char>(twice ^ v);  // 3
    }
}

void expandKey(const unsigned char* key, unsigned char rk[11][16])
{
    static const unsigned char rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10,
                                           0x20, 0x40, 0x80, 0x1b, 0x36};
    memcpy(rk[0], key, 16);
    for (int r = 1; r <= 10; r++) {
        const unsigned char* p = rk[r - 1];
        unsigned char t[4] = {kSbox[p[13]], kSbox[p[14]], kSbox[p[15]], kSbox[p[12]]};
        t[0] ^= rcon[r - 1];
        for (int i = 0; i < 16; i++) {
            const unsigned char prevWord = (i < 4) ? t[i] : rk[r][i - 4];
            rk[r][i] = static_cast<unsigned char>(p[i] ^ prevWord);
        }
    }
}

// AES byte index after ShiftRows for input byte b.
int shiftRowsDest(int b)
{
    const int row = b & 3, col = b >> 2;
    return row + 4 * ((col - row) & 3);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t splitmix(uint64_t* x)
{
    uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// xoshiro256** step.
uint64_t nextSeeded(WbGenRandom* rng)
{
    uint64_t* s = rng->s;
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Everything the generator draws, kept together so it can be wiped at once.
struct GenState {
    unsigned char rk[11][16];
    unsigned char lam[10][16];
    unsigned char lin[9][16][256];
    unsigned char inv[9][16][256];
    unsigned char cst[9][16];
    unsigned char pm[WB_PMATRIX_LAYOUT_SIZE];
    unsigned char sel[WB_SELECTOR_ROUNDS][4];
};

int randomBelow(WbGenRandom* rng, unsigned n, unsigned* out)
{
    // Rejection sampling over one byte or two keeps the draw unbiased.
    for (;;) {
        unsigned char b[2];
        if (WbGenRandomBytes(rng, b, 2) != 0) return WBGEN_ERROR;
        const unsigned v = (unsigned)b[0] << 8 | b[1];
        const unsigned limit = 65536u - 65536u % n;
        if (v < limit) {
            *out = v % n;
            return 0;
        }
    }
}

int shuffle(WbGenRandom* rng, unsigned char* items, unsigned n)
{
    for (unsigned i = n - 1; i > 0; i--) {
        unsigned j;
        if (randomBelow(rng, i + 1, &j) != 0) return WBGEN_ERROR;
        const unsigned char t = items[i];
        items[i] = items[j];
        items[j] = t;
    }
    return 0;
}

int randomPermutation16(WbGenRandom* rng, unsigned char* perm)
{
    for (int i = 0; i < 16; i++) perm[i] = static_cast<unsigned char>(i);
    return shuffle(rng, perm, 16);
}

// A random invertible linear map on bytes, as a 256-entry table and its inverse.
int randomLinearMap(WbGenRandom* rng, unsigned char* lin, unsigned char* inv)
{
    for (;;) {
        unsigned char columns[8];
        if (WbGenRandomBytes(rng, columns, 8) != 0) return WBGEN_ERROR;
        lin[0] = 0;
        bool invertible = true;
        for (int v = 1; v < 256 && invertible; v++) {
            const int low = __builtin_ctz(static_cast<unsigned>(v));
            lin[v] = static_cast<unsigned char>(lin[v & (v - 1)] ^ columns[low]);
            invertible = lin[v] != 0;
        }
        if (!invertible) continue;
        // A linear map with a trivial kernel is a bijection.
        for (int v = 0; v < 256; v++) inv[lin[v]] = static_cast<unsigned char>(v);
        QorWipe(columns, sizeof columns);
        return 0;
    }
}

// The 24 permutations of 0..3 as rows, in random order.
int buildByteOrderTable(WbGenRandom* rng, unsigned char* pm)
{
    unsigned char perms[24][4];
    int count = 0;
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 4; b++)
            for (int c = 0; c < 4; c++)
                for (int d = 0; d < 4; d++)
                    if (a != b && a != c && a != d && b != c && b != d && c != d) {
                        perms[count][0] = static_cast<unsigned char>(a);
                        perms[count][1] = static_cast<unsigned char>(b);
                        perms[count][2] = static_cast<unsigned char>(c);
                        perms[count][3] = static_cast<unsigned char>(d);
                        count++;
                    }
    unsigned char order[24];
    for (int i = 0; i < 24; i++) order[i] = static_cast<unsigned char>(i);
    if (shuffle(rng, order, 24) != 0) return WBGEN_ERROR;
    for (int s = 0; s < 24; s++) memcpy(pm + s * 4, perms[order[s]], 4);
    return 0;
}

// A position byte: the position in the low nibble, random noise above it.
int positionByte(WbGenRandom* rng, unsigned position, unsigned char* out)
{
    unsigned char noise;
    if (WbGenRandomBytes(rng, &noise, 1) != 0) return WBGEN_ERROR;
    *out = static_cast<unsigned char>((noise & 0xF0) | (position & 15));
    return 0;
}

int drawSecrets(const unsigned char* key, WbGenRandom* rng, GenState* g)
{
    expandKey(key, g->rk);
    if (buildByteOrderTable(rng, g->pm) != 0) return WBGEN_ERROR;
    for (int r = 0; r < WB_SELECTOR_ROUNDS; r++)
        for (int i = 0; i < 4; i++) {
            unsigned v;
            if (randomBelow(rng, WB_PMATRIX_ROWS, &v) != 0) return WBGEN_ERROR;
            g->sel[r][i] = static_cast<unsigned char>(v);
        }
    for (int r = 0; r < 10; r++)
        if (randomPermutation16(rng, g->lam[r]) != 0) return WBGEN_ERROR;
    for (int r = 0; r < WB_FULL_ROUNDS; r++)
        for (int b = 0; b < 16; b++)
            if (randomLinearMap(rng, g->lin[r][b], g->inv[r][b]) != 0) return WBGEN_ERROR;
    return WbGenRandomBytes(rng, &g->cst[0][0], sizeof g->cst);
}

// True AES state byte b entering round r, from the stored byte x.
unsigned char decodeInput(const GenState* g, int r, int b, unsigned char x)
{
    if (r == 0) return static_cast<unsigned char>(x ^ g->rk[0][b]);
    return g->inv[r - 1][b][x ^ g->cst[r - 1][b]];
}

// Full round r, AES output column c, laid out as wiring column t.
int writeColumn(WbGenRandom* rng, const GenState* g, int r, int c, int t, unsigned char* table)
{
    unsigned char* wiring =
        table + WB_OFF_WIRING + r * WB_WIRING_ROUND_SIZE + t * WB_WIRING_COLUMN_SIZE;
    int src[4];  // AES source byte of MixColumns row m
    for (int m = 0; m < 4; m++) src[m] = m + 4 * ((c + m) & 3);

    for (int j = 0; j < 4; j++)
        if (positionByte(rng, g->lam[r + 1][j + 4 * c], &wiring[j]) != 0) return WBGEN_ERROR;
    unsigned char order[4] = {0, 1, 2, 3};
    if (shuffle(rng, order, 4) != 0) return WBGEN_ERROR;
    for (int i = 0; i < 4; i++)
        if (positionByte(rng, g->lam[r][src[order[i]]], &wiring[4 + i]) != 0) return WBGEN_ERROR;

    // Shares of each destination's constant (encoding constant and next
    // round key byte, through the encoding's linear part), one per source.
    unsigned char share[4][4];
    if (WbGenRandomBytes(rng, &share[0][0], sizeof share) != 0) return WBGEN_ERROR;
    for (int j = 0; j < 4; j++) {
        const int dest = j + 4 * c;
        const unsigned char* lin = g->lin[r][dest];
        share[j][3] = static_cast<unsigned char>(g->cst[r][dest] ^ lin[g->rk[r + 1][dest]] ^
                                                 share[j][0] ^ share[j][1] ^ share[j][2]);
    }

    for (int m = 0; m < 4; m++) {
        const int b = src[m];
        unsigned char* positionTable = table + WB_OFF_ROUND_TABLES + r * WB_ROUND_TABLE_SIZE +
                                       g->lam[r][b] * WB_POSITION_TABLE_SIZE;
        for (int x = 0; x < 256; x++) {
            const unsigned char s = kSbox[decodeInput(g, r, b, static_cast<unsigned char>(x))];
            const unsigned char* row = g->pm + g->sel[r][x & 3] * 4;
            unsigned char* entry = positionTable + x * WB_ENTRY_SIZE;
            for (int j = 0; j < 4; j++) {
                const unsigned char* lin = g->lin[r][j + 4 * c];
                entry[row[j]] = static_cast<unsigned char>(lin[gmul(kMix[j][m], s)] ^ share[j][m]);
            }
        }
    }
    QorWipe(share, sizeof share);
    return 0;
}

int writeFullRound(WbGenRandom* rng, const GenState* g, int r, unsigned char* table)
{
    unsigned char columnSlot[4] = {0, 1, 2, 3};
    if (shuffle(rng, columnSlot, 4) != 0) return WBGEN_ERROR;
    for (int c = 0; c < 4; c++)
        if (writeColumn(rng, g, r, c, columnSlot[c], table) != 0) return WBGEN_ERROR;
    return 0;
}

int writeFinalRound(WbGenRandom* rng, const GenState* g, unsigned char* table)
{
    const int r = WB_FULL_ROUNDS;
    for (int b = 0; b < 16; b++) {
        const int k = g->lam[r][b];
        const int dest = shiftRowsDest(b);
        if (positionByte(rng, static_cast<unsigned>(dest), &table[WB_OFF_OUTPUT_ORDER + k]) != 0)
            return WBGEN_ERROR;
        unsigned char* positionTable = table + WB_OFF_FINAL_TABLES + k * WB_POSITION_TABLE_SIZE;
        for (int x = 0; x < 256; x++) {
            const unsigned char* row = g->pm + g->sel[r][x & 3] * 4;
            const unsigned char s = kSbox[decodeInput(g, r, b, static_cast<unsigned char>(x))];
            positionTable[x * WB_ENTRY_SIZE + row[0]] =
                static_cast<unsigned char>(s ^ g->rk[10][dest]);
        }
    }
    return 0;
}

int writeTables(const unsigned char* key, WbGenRandom* rng, GenState* g, unsigned char* table,
                unsigned char* pMatrix)
{
    // Random everywhere first: reserved regions, the unread bytes of final
    // entries and the high nibbles all stay noise.
    if (WbGenRandomBytes(rng, table, WB_LAYOUT_SIZE) != 0) return WBGEN_ERROR;
    if (drawSecrets(key, rng, g) != 0) return WBGEN_ERROR;

    for (int i = 0; i < 16; i++)
        if (positionByte(rng, g->lam[0][i], &table[WB_OFF_INPUT_ORDER + i]) != 0)
            return WBGEN_ERROR;
    memcpy(table + WB_OFF_SELECTORS, g->sel, sizeof g->sel);
    for (int r = 0; r < WB_FULL_ROUNDS; r++)
        if (writeFullRound(rng, g, r, table) != 0) return WBGEN_ERROR;
    if (writeFinalRound(rng, g, table) != 0) return WBGEN_ERROR;
    memcpy(pMatrix, g->pm, WB_PMATRIX_LAYOUT_SIZE);
    return 0;
}

}  // namespace

void WbGenRandomFromSeed(WbGenRandom* rng, const char* seedText)
{
    // FNV-1a over the text, spread into the state with splitmix64.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char* p = seedText; p != nullptr && *p != '\0'; p++) {
        h ^= static_cast<unsigned char>(*p);
        h *= 0x100000001b3ULL;
    }
    rng->seeded = 1;
    for (int i = 0; i < 4; i++) rng->s[i] = splitmix(&h);
}

void WbGenRandomFromSystem(WbGenRandom* rng) { memset(rng, 0, sizeof *rng); }

int WbGenRandomBytes(WbGenRandom* rng, unsigned char* out, size_t n)
{
    if (rng->seeded) {
        while (n > 0) {
            uint64_t v = nextSeeded(rng);
            const size_t take = n < 8 ? n : 8;
            memcpy(out, &v, take);
            out += take;
            n -= take;
        }
        return 0;
    }
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return WBGEN_ERROR;
        }
        out += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

int WbGenerateTableSet(const unsigned char* key, WbGenRandom* rng, unsigned char* table,
                       unsigned char* pMatrix)
{
    // The encodings alone are 72 KiB: keep them off the stack.
    GenState* g = new (std::nothrow) GenState;
    if (g == nullptr) return WBGEN_ERROR;
    const int rc = writeTables(key, rng, g, table, pMatrix);
    QorWipe(g, sizeof *g);
    delete g;
    return rc;
}
