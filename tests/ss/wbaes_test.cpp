// White-box block routine, generator and CMAC, checked against OpenSSL and
// the RFC 4493 vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>

#include "wb_table_layout.h"
#include "wb_test_sets.h"
#include "wbaes_cmac.h"

namespace {

using Block = std::array<unsigned char, 16>;

// Checks the white-box AES-128 routine, the table generator and the CMAC against OpenSSL,
// published vectors and plain integer arithmetic. Block tests mostly pass a table set directly to
// WbAesEncryptBlockEx, while the CMAC tests first install one as the current set through
// WbTableGuard. A separate group computes the S-box on its own and searches the table columns for
// it, and another checks the structure of the built-in set. Random inputs use fixed generator
// seeds, so a failure repeats with the same data.
std::vector<unsigned char> RandomBytes(std::mt19937& gen, size_t n)
{
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(gen());
    return out;
}

struct GeneratedSetCase {
    const char* key;   // hex
    const char* seed;  // generator randomness
};

class WbAesGenerated : public ::testing::TestWithParam<GeneratedSetCase> {};

TEST_P(WbAesGenerated, EncryptsLikeOpenSslAes128Ecb)
{
    const WbTestSet set = MakeWbTestSet(KeyFromHex(GetParam().key), GetParam().seed);
    // Must stop the test here: a failed generation leaves an empty table, and the block routine
    // would read past it.
    ASSERT_EQ(set.table.size(), static_cast<size_t>(WB_TABLE_SIZE));

    std::mt19937 gen(12345);
    const size_t blocks = 10000;
    std::vector<unsigned char> in = RandomBytes(gen, blocks * 16);
    std::vector<unsigned char> expect(in.size());
    // One call covers all 160000 bytes because ECB encrypts each block independently, so block i
    // can be compared at offset i * 16.
    OpenSslAesEcb(set.key.data(), in.data(), in.size(), expect.data());

    for (size_t i = 0; i < blocks; i++) {
        Block out{};
        WbAesEncryptBlockEx(set.table.data(), set.pMatrix.data(), &in[i * 16], out.data());
        ASSERT_EQ(0, memcmp(out.data(), &expect[i * 16], 16)) << "block " << i;
    }
}

TEST_P(WbAesGenerated, InPlaceEqualsSeparateBuffers)
{
    const WbTestSet set = MakeWbTestSet(KeyFromHex(GetParam().key), GetParam().seed);
    // WbAesEncryptBlock is handed a table but no matrix, so the matching pair has to be installed
    // as the current set.
    WbTableGuard guard(set);
    std::mt19937 gen(7);
    for (int i = 0; i < 64; i++) {
        std::vector<unsigned char> in = RandomBytes(gen, 16);
        Block separate{};
        Block inPlace{};
        std::copy(in.begin(), in.end(), inPlace.begin());
        EXPECT_EQ(0, WbAesEncryptBlock(getWBtable(), in.data(), separate.data()));
        // Fails if the routine stores output bytes before it has finished reading the input they
        // overwrite.
        EXPECT_EQ(0, WbAesEncryptBlock(getWBtable(), inPlace.data(), inPlace.data()));
        EXPECT_EQ(separate, inPlace);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, WbAesGenerated,
    ::testing::Values(GeneratedSetCase{kRfc4493Key, "rfc"},
                      GeneratedSetCase{kRfc4493Key, "rfc-other-tables"},
                      GeneratedSetCase{"000102030405060708090a0b0c0d0e0f", "fips197"},
                      GeneratedSetCase{"00000000000000000000000000000000", "zero"},
                      GeneratedSetCase{"ffffffffffffffffffffffffffffffff", "ones"}),
    [](const ::testing::TestParamInfo<GeneratedSetCase>& p) {
        // The seed doubles as the test name, so seeds must be unique in the list above. Names may
        // hold only letters, digits and underscores, hence "rfc-other-tables" becomes
        // "rfc_other_tables".
        std::string name = p.param.seed;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(WbAesGenerator, SameKeyDifferentSeedsGiveDifferentTables)
{
    const auto key = KeyFromHex(kRfc4493Key);
    const WbTestSet a = MakeWbTestSet(key, "a");
    const WbTestSet b = MakeWbTestSet(key, "b");
    const WbTestSet a2 = MakeWbTestSet(key, "a");
    EXPECT_EQ(a.table, a2.table);  // a seed reproduces its tables
    EXPECT_EQ(a.pMatrix, a2.pMatrix);
    size_t same = 0;
    // Counts positions with equal bytes. About 0.4% is expected by chance, so the 1% limit below
    // leaves room for variation and still catches tables that share whole sections.
    for (size_t i = 0; i < a.table.size(); i++) same += a.table[i] == b.table[i];
    // Random tables agree in about 1/256 of their bytes.
    EXPECT_LT(same, a.table.size() / 100);
}

TEST(WbAesGenerator, Fips197ExampleBlock)
{
    // FIPS-197 appendix C.1.
    const WbTestSet set = MakeWbTestSet(KeyFromHex("000102030405060708090a0b0c0d0e0f"), "c1");
    const auto plain = BytesFromHex("00112233445566778899aabbccddeeff");
    const auto cipher = BytesFromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    Block out{};
    WbAesEncryptBlockEx(set.table.data(), set.pMatrix.data(), plain.data(), out.data());
    EXPECT_EQ(0, memcmp(out.data(), cipher.data(), 16));
}

TEST(WbAesBlock, DamagedControlBytesStayInsideTheBuffers)
{
    // Exactly sized heap copies, so the sanitizers see any read past them.
    // Selectors >= 24, row bytes > 3 and high position nibbles are masked;
    // the result is meaningless but the routine must stay in bounds.
    std::vector<unsigned char> table(WB_Table_array, WB_Table_array + WB_TABLE_SIZE);
    // Overwrites everything from the input order to the end and leaves the lookup tables before it
    // intact. 0xFF is the largest value a control byte can take, so each index derived from one is
    // pushed to its limit.
    std::fill(table.begin() + WB_OFF_INPUT_ORDER, table.end(), 0xFF);
    std::vector<unsigned char> matrix(WB_PMATRIX_SIZE, 0xFF);
    unsigned char block[16] = {0};
    for (int i = 0; i < 256; i++) {
        // The block is encrypted in place, so each call starts from the previous output with one
        // byte replaced, which varies the lookups from call to call.
        block[i % 16] = static_cast<unsigned char>(i);
        EXPECT_EQ(0, WbAesEncryptBlockEx(table.data(), matrix.data(), block, block));
    }
}

// ---- What the tables reveal ----

const unsigned char* SboxTable()
{
    // The AES S-box, computed (not copied) from the GF(2^8) inverse and the
    // affine map, so the detector below does not share the generator's table.
    static unsigned char sbox[256];
    static bool ready = false;
    if (!ready) {
        // Shift-and-add multiplication in GF(2^8). When bit 7 of a is set, the shift produces bit
        // 8, and 0x11b both clears it and reduces the rest: 0x80 becomes 0x100 ^ 0x11b = 0x1b.
        auto mul = [](unsigned a, unsigned b) {
            unsigned p = 0;
            while (b != 0) {
                if (b & 1) p ^= a;
                a = (a << 1) ^ ((a & 0x80) ? 0x11b : 0);
                b >>= 1;
            }
            return p & 0xff;
        };
        for (unsigned x = 0; x < 256; x++) {
            unsigned inv = 0;
            // Finds the inverse by trying every y. Zero has no inverse, so x = 0 skips the search
            // and keeps inv = 0, as AES defines it.
            for (unsigned y = 1; y < 256 && x != 0; y++)
                if (mul(x, y) == 1) inv = y;
            unsigned s = inv;
            // XORs the inverse with its left rotations by 1 to 4 bits. For x = 1 the inverse is 1,
            // s becomes 1 ^ 2 ^ 4 ^ 8 ^ 16 = 0x1f, and the constant below gives 0x7c.
            for (int i = 1; i <= 4; i++) s ^= ((inv << i) | (inv >> (8 - i))) & 0xff;
            sbox[x] = static_cast<unsigned char>(s ^ 0x63);
        }
        ready = true;
    }
    return sbox;
}

unsigned char GfMul(unsigned char c, unsigned char v)
{
    // The cast drops bit 8, so 0x1b suffices for the reduction. With c = 3 and v = 0x80, twice is
    // 0x1b and the result is 0x1b ^ 0x80 = 0x9b. Any c other than 1 or 2 is treated as 3.
    const unsigned char twice = static_cast<unsigned char>((v << 1) ^ ((v & 0x80) ? 0x1b : 0));
    return c == 1 ? v : c == 2 ? twice : static_cast<unsigned char>(twice ^ v);
}

// True when f(x) = c * S(x XOR g) XOR h for some c in {1,2,3} and bytes g, h:
// a T-box column or a final-round byte with the key merely XORed in.
bool IsPlainSboxColumn(const unsigned char* f)
{
    const unsigned char* S = SboxTable();
    for (unsigned char c = 1; c <= 3; c++)
        for (int g = 0; g < 256; g++) {
            // For a given c and g, the value at x = 0 leaves only one possible h. That limits the
            // search to 3 * 256 = 768 candidates, each of which must then fit the other 255 bytes.
            const unsigned char h = static_cast<unsigned char>(f[0] ^ GfMul(c, S[g]));
            int x = 1;
            while (x < 256 && f[x] == (GfMul(c, S[x ^ g]) ^ h)) x++;
            if (x == 256) return true;
        }
    return false;
}

// Counts the (round, position, output row) columns of a table set that are
// plain S-box columns.
int CountPlainSboxColumns(const unsigned char* table, const unsigned char* pMatrix)
{
    int found = 0;
    // The extra pass at r == WB_FULL_ROUNDS looks at the final tables, where only output row 0 is
    // examined instead of four.
    for (int r = 0; r <= WB_FULL_ROUNDS; r++) {
        const bool final = r == WB_FULL_ROUNDS;
        const unsigned char* sel = table + WB_OFF_SELECTORS + r * 4;
        for (int k = 0; k < 16; k++) {
            const unsigned char* t =
                table +
                (final ? WB_OFF_FINAL_TABLES : WB_OFF_ROUND_TABLES + r * WB_ROUND_TABLE_SIZE) +
                k * WB_POSITION_TABLE_SIZE;
            for (int j = 0; j < (final ? 1 : 4); j++) {
                unsigned char f[256];
                // Undoes the byte reordering, without which f would mix output rows and hide a
                // plain column. The low two bits of x choose one of the round's four selectors,
                // and that matrix row tells where byte j is stored. For x = 6 the entry starts at
                // offset 24 and sel[2] applies; if it holds 5, row 1 is found through pMatrix[21].
                for (int x = 0; x < 256; x++) f[x] = t[x * 4 + pMatrix[sel[x & 3] * 4 + j]];
                found += IsPlainSboxColumn(f);
            }
        }
    }
    return found;
}

// Positive control for the detector: if it could never fire, the zero counts in the next test
// would prove nothing.
TEST(WbAesGenerator, DetectorRecognisesAPlainTbox)
{
    const unsigned char* S = SboxTable();
    EXPECT_EQ(0x63, S[0x00]);
    EXPECT_EQ(0xed, S[0x53]);
    unsigned char f[256];
    for (int x = 0; x < 256; x++) f[x] = static_cast<unsigned char>(GfMul(3, S[x ^ 0x5a]) ^ 0x17);
    EXPECT_TRUE(IsPlainSboxColumn(f));
    // A single wrong bit must be enough to lose the match, which shows that the comparison reaches
    // beyond the first entries.
    f[200] ^= 1;
    EXPECT_FALSE(IsPlainSboxColumn(f));
}

TEST(WbAesGenerator, NoTableColumnIsTheSboxInTheClear)
{
    const WbTestSet set = MakeWbTestSet(KeyFromHex(kRfc4493Key), "sbox");
    // A count of zero means that no examined column equals the S-box up to a factor of 1 to 3 and
    // constants XORed to its input and output. The built-in set has to meet the same condition as
    // a generated one.
    EXPECT_EQ(0, CountPlainSboxColumns(set.table.data(), set.pMatrix.data()));
    EXPECT_EQ(0, CountPlainSboxColumns(WB_Table_array, byte_pMatrix));
}

// ---- The built-in (provisioned) set ----

bool IsPermutationOfPositions(const unsigned char* bytes, size_t stride, int count)
{
    std::set<int> seen;
    // Only the low four bits name a position. With count 16 there are just 16 possible values, so
    // 16 distinct ones mean that each position occurs exactly once.
    for (int i = 0; i < count; i++) seen.insert(bytes[i * stride] & 15);
    return static_cast<int>(seen.size()) == count;
}

TEST(WbAesProvisioned, BuiltInSetIsWellFormed)
{
    const unsigned char* t = WB_Table_array;
    EXPECT_EQ(WB_Table_array, getWBtable());
    EXPECT_EQ(byte_pMatrix, getWBbyteMatrix());

    // Each row must sort to 0, 1, 2, 3 and all 24 must differ. As 4! = 24, the matrix then holds
    // every order of four bytes once, and any selector below 24 picks a valid row.
    std::set<std::array<unsigned char, 4>> rows;
    for (int s = 0; s < 24; s++) {
        std::array<unsigned char, 4> row;
        memcpy(row.data(), byte_pMatrix + s * 4, 4);
        std::array<unsigned char, 4> sorted = row;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ((std::array<unsigned char, 4>{0, 1, 2, 3}), sorted) << "row " << s;
        rows.insert(row);
    }
    EXPECT_EQ(24u, rows.size());
    for (int i = 0; i < WB_SELECTOR_ROUNDS * 4; i++) EXPECT_LT(t[WB_OFF_SELECTORS + i], 24);

    EXPECT_TRUE(IsPermutationOfPositions(t + WB_OFF_INPUT_ORDER, 1, 16));
    EXPECT_TRUE(IsPermutationOfPositions(t + WB_OFF_OUTPUT_ORDER, 1, 16));
    for (int r = 0; r < WB_FULL_ROUNDS; r++) {
        std::set<int> dst, src;
        // A round's wiring takes 32 bytes: four groups of 8, each with four dst positions followed
        // by four src positions. For r = 1, c = 2, j = 3 these are offsets 51 and 55. Both sets
        // must reach 16, or some position would be used twice and another lost.
        for (int c = 0; c < 4; c++)
            for (int j = 0; j < 4; j++) {
                dst.insert(t[WB_OFF_WIRING + r * 32 + c * 8 + j] & 15);
                src.insert(t[WB_OFF_WIRING + r * 32 + c * 8 + 4 + j] & 15);
            }
        EXPECT_EQ(16u, dst.size()) << "round " << r;
        EXPECT_EQ(16u, src.size()) << "round " << r;
    }
}

// ---- CMAC ----

class WbCmacRfc4493 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Generated once and shared by the whole suite; the tests only read it. Each test still
        // installs it with its own guard, so the current set is restored between tests.
        set_ = new WbTestSet(MakeWbTestSet(KeyFromHex(kRfc4493Key), "cmac"));
    }
    static void TearDownTestSuite()
    {
        delete set_;
        set_ = nullptr;
    }
    static WbTestSet* set_;
    const std::vector<unsigned char> msg_ = BytesFromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
};
WbTestSet* WbCmacRfc4493::set_ = nullptr;

TEST_F(WbCmacRfc4493, SubkeysMatchTheRfc)
{
    WbTableGuard guard(*set_);
    Block k1{}, k2{};
    ASSERT_EQ(0, GenerateSubKey(k1.data(), k2.data()));
    EXPECT_EQ(BytesFromHex("fbeed618357133667c85e08f7236a8de"),
              std::vector<unsigned char>(k1.begin(), k1.end()));
    // K2 follows from K1 by a one-bit left shift, with 0x87 XORed into the last byte because the
    // top bit of K1 (0xfb...) is set: the last byte 0xde shifts to 0xbc, and 0xbc ^ 0x87 = 0x3b.
    EXPECT_EQ(BytesFromHex("f7ddac306ae266ccf90bc11ee46d513b"),
              std::vector<unsigned char>(k2.begin(), k2.end()));
}

TEST_F(WbCmacRfc4493, MacsMatchTheRfc)
{
    WbTableGuard guard(*set_);
    // Each length takes a prefix of msg_. Lengths 16 and 64 end on a whole block and use K1; 0 and
    // 40 end in an empty or 8-byte block, which is padded and uses K2.
    const struct {
        int length;
        const char* mac;
    } cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const auto& c : cases) {
        Block mac{};
        uint32_t macLen = 0;
        ASSERT_EQ(0, WBAES_CMAC_getMAC(msg_.data(), c.length, mac.data(), &macLen));
        EXPECT_EQ(16u, macLen);
        EXPECT_EQ(BytesFromHex(c.mac), std::vector<unsigned char>(mac.begin(), mac.end()))
            << "length " << c.length;
    }
}

TEST_F(WbCmacRfc4493, BlockBoundariesMatchOpenSsl)
{
    WbTableGuard guard(*set_);
    std::mt19937 gen(99);
    const std::vector<unsigned char> msg = RandomBytes(gen, 100);
    // The lengths lie on and beside the multiples of 16, where the last block changes between
    // whole and padded and the block count steps up. 100 adds a longer message with a 4-byte tail.
    for (int length : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100}) {
        Block mac{};
        ASSERT_EQ(0, CalcWBAES_CMAC(msg.data(), length, mac.data()));
        EXPECT_EQ(OpenSslCmac(set_->key.data(), msg.data(), length),
                  std::vector<unsigned char>(mac.begin(), mac.end()))
            << "length " << length;
    }
}

TEST_F(WbCmacRfc4493, NullMacLengthStillWritesTheMac)
{
    WbTableGuard guard(*set_);
    Block mac{};
    EXPECT_EQ(0, WBAES_CMAC_getMAC(msg_.data(), 16, mac.data(), nullptr));
    EXPECT_EQ(BytesFromHex("070a16b46b4d4144f79bdd9dd04a287c"),
              std::vector<unsigned char>(mac.begin(), mac.end()));
}

TEST_F(WbCmacRfc4493, RefusesWithoutATableSetOrWithABadLength)
{
    const struct {
        const char* what;
        const unsigned char* table;
        const unsigned char* matrix;
        const unsigned char* msg;
        int32_t length;
    } cases[] = {
        {"no table set", nullptr, set_->pMatrix.data(), msg_.data(), 16},
        {"no byte-order table", set_->table.data(), nullptr, msg_.data(), 16},
        {"negative length", set_->table.data(), set_->pMatrix.data(), msg_.data(), -1},
        {"null message", set_->table.data(), set_->pMatrix.data(), nullptr, 16},
    };
    for (const auto& c : cases) {
        // Each case spoils one argument and keeps the others valid, so a refusal can be traced to
        // that argument. The guard ends with the iteration, before the next case installs its
        // pair.
        WbTableGuard guard(c.table, c.matrix);
        Block mac;
        // The fill value and the 77 below are markers: a refused call must leave both outputs
        // untouched, not cleared or partly written.
        mac.fill(0xA5);
        uint32_t macLen = 77;
        EXPECT_EQ(WBAES_ERROR_INVALID_PARAMETER,
                  WBAES_CMAC_getMAC(c.msg, c.length, mac.data(), &macLen))
            << c.what;
        EXPECT_EQ(77u, macLen) << c.what;
        for (unsigned char b : mac) EXPECT_EQ(0xA5, b) << c.what;
    }
    WbTableGuard guard(nullptr, nullptr);
    Block k1{}, k2{};
    EXPECT_EQ(WBAES_ERROR_INVALID_PARAMETER, GenerateSubKey(k1.data(), k2.data()));
}

TEST(WbCmacHelpers, LShiftOnebit)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000000"},
        {"80000000000000000000000000000001", "00000000000000000000000000000002"},  // top bit lost
        {"00000000000000000000000000000080",
         "00000000000000000000000000000100"},  // carry between bytes
        {"ffffffffffffffffffffffffffffffff", "fffffffffffffffffffffffffffffffe"},
    };
    for (const auto& c : cases) {
        const auto in = BytesFromHex(c.in);
        std::vector<unsigned char> out(16);
        LShiftOnebit(in.data(), out.data());
        EXPECT_EQ(BytesFromHex(c.out), out) << c.in;
        std::vector<unsigned char> same = in;
        LShiftOnebit(same.data(), same.data());
        EXPECT_EQ(BytesFromHex(c.out), same) << "in place " << c.in;
    }
    // Random values against 128-bit integer arithmetic.
    std::mt19937 gen(3);
    for (int i = 0; i < 200; i++) {
        const std::vector<unsigned char> in = RandomBytes(gen, 16);
        // The block as two 64-bit halves (32-bit targets have no 128-bit type).
        uint64_t hi = 0, lo = 0;
        for (int k = 0; k < 8; k++) hi = (hi << 8) | in[k];
        for (int k = 8; k < 16; k++) lo = (lo << 8) | in[k];
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        std::vector<unsigned char> expect(16);
        for (int k = 0; k < 8; k++) {
            expect[7 - k] = static_cast<unsigned char>(hi >> (8 * k));
            expect[15 - k] = static_cast<unsigned char>(lo >> (8 * k));
        }
        std::vector<unsigned char> out(16);
        LShiftOnebit(in.data(), out.data());
        EXPECT_EQ(expect, out);
    }
}

TEST(WbCmacHelpers, Padding)
{
    const auto last = BytesFromHex("0102030405060708090a0b0c0d0e0f10");
    const struct {
        int length;
        const char* padded;
    } cases[] = {
        {0, "80000000000000000000000000000000"},
        {1, "01800000000000000000000000000000"},
        {7, "01020304050607800000000000000000"},
        {15, "0102030405060708090a0b0c0d0e0f80"},
    };
    for (const auto& c : cases) {
        // The 0xEE fill exposes any byte that Padding fails to write. Length 16 is not among the
        // cases because CMAC does not pad a whole block.
        std::vector<unsigned char> pad(16, 0xEE);
        Padding(last.data(), pad.data(), c.length);
        EXPECT_EQ(BytesFromHex(c.padded), pad) << "length " << c.length;
    }
}

}  // namespace
