// qor-wbgen: the build-host program that turns a 16-byte AES-128 key into a
// white-box table set and its byte-order table.
//
// The key comes from a file or standard input (never the command line, which
// every user of the machine can read), or is drawn at random and forgotten.
// It is never printed. Before anything is written, the tables are checked
// against OpenSSL's AES-128 on random blocks; both files are replaced
// atomically and are readable by their owner only.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "qor_convert.h"
#include "qor_wipe.h"
#include "wb_table_gen.h"
#include "wb_table_layout.h"
#include "wbaes_block.h"

namespace {

const int kSelfCheckBlocks = 1000;

struct WbGenOptions {
    const char* keyFile;  // path, or "-" for standard input
    bool randomKey;
    const char* seed;  // null: the operating system's randomness
    const char* tablePath;
    const char* matrixPath;
};

void usage(FILE* out)
{
    fprintf(out,
            "usage: qor-wbgen (--key-file PATH | --key-file - | --random-key)\n"
            "                 --table OUT --matrix OUT [--seed TEXT]\n"
            "  --key-file   16 raw key bytes, or 32 hex digits, from a file or stdin\n"
            "  --random-key draw the key from the system and keep it nowhere\n"
            "  --seed       reproducible tables for tests (not for products)\n"
            "  --help       print this text; --version prints the release\n");
}

bool parseOptions(int argc, char** argv, WbGenOptions* opt)
{
    memset(opt, 0, sizeof *opt);
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (strcmp(a, "--random-key") == 0)
            opt->randomKey = true;
        else if (strcmp(a, "--key-file") == 0 && hasValue)
            opt->keyFile = argv[++i];
        else if (strcmp(a, "--seed") == 0 && hasValue)
            opt->seed = argv[++i];
        else if (strcmp(a, "--table") == 0 && hasValue)
            opt->tablePath = argv[++i];
        else if (strcmp(a, "--matrix") == 0 && hasValue)
            opt->matrixPath = argv[++i];
        else
            return false;
    }
    const bool oneKeySource = (opt->keyFile != nullptr) != opt->randomKey;
    return oneKeySource && opt->tablePath != nullptr && opt->matrixPath != nullptr;
}

// Accepts exactly 16 raw bytes, or 32 hex digits followed only by whitespace.
bool decodeKey(const unsigned char* raw, size_t len, unsigned char* key)
{
    if (len == 16) {
        memcpy(key, raw, 16);
        return true;
    }
    if (len < 32) return false;
    for (size_t i = 32; i < len; i++)
        if (raw[i] != '\n' && raw[i] != '\r' && raw[i] != ' ' && raw[i] != '\t') return false;
    for (int i = 0; i < 16; i++) {
        const int hi = QorHexDigitValue(raw[2 * i]), lo = QorHexDigitValue(raw[2 * i + 1]);
        if (hi == QOR_NOT_HEX_DIGIT || lo == QOR_NOT_HEX_DIGIT) return false;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

bool readKey(const char* path, unsigned char* key)
{
    const bool fromStdin = strcmp(path, "-") == 0;
    const int fd = fromStdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte more than the longest accepted form shows an overlong file.
    unsigned char raw[80];
    size_t len = 0;
    bool ok = true;
    while (len < sizeof raw) {
        const ssize_t got = read(fd, raw + len, sizeof raw - len);
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        len += static_cast<size_t>(got);
    }
    if (!fromStdin) close(fd);
    ok = ok && len < sizeof raw && decodeKey(raw, len, key);
    QorWipe(raw, sizeof raw);
    return ok;
}

// Compares the tables with OpenSSL's AES-128-ECB on random blocks.
bool selfCheck(const unsigned char* key, const unsigned char* table, const unsigned char* pMatrix)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    WbGenRandom rng;
    WbGenRandomFromSystem(&rng);
    for (int i = 0; ok && i < kSelfCheckBlocks; i++) {
        unsigned char in[16], expect[16], got[16];
        int outLen = 0;
        ok = WbGenRandomBytes(&rng, in, 16) == 0 &&
             EVP_EncryptUpdate(ctx, expect, &outLen, in, 16) == 1 && outLen == 16;
        if (ok) {
            WbAesEncryptBlockEx(table, pMatrix, in, got);
            ok = memcmp(expect, got, 16) == 0;
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Writes data to a new temp file beside path and syncs it; *tmpOut receives
// its name (to rename over path, or to unlink). The tables are secrets of the
// product line: the file is readable by its owner only, whatever the umask.
bool writeTempBeside(const char* path, const unsigned char* data, size_t len, char** tmpOut)
{
    const size_t size = strlen(path) + 16;
    char* tmp = static_cast<char*>(malloc(size));
    if (tmp == nullptr) return false;
    snprintf(tmp, size, "%s.tmpXXXXXX", path);
    const int fd = mkstemp(tmp);
    if (fd < 0) {
        free(tmp);
        return false;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < len) {
        const ssize_t put = write(fd, data + done, len - done);
        ok = put > 0;
        if (ok) done += static_cast<size_t>(put);
    }
    ok = ok && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(tmp);
        free(tmp);
        return false;
    }
    *tmpOut = tmp;
    return true;
}

// Both files are complete on disk before either replaces its target, so a
// failure while writing leaves the old pair in place.
bool writeOutputs(const WbGenOptions* opt, const unsigned char* table, const unsigned char* pMatrix)
{
    char* tmpTable = nullptr;
    char* tmpMatrix = nullptr;
    bool ok = writeTempBeside(opt->tablePath, table, WB_LAYOUT_SIZE, &tmpTable) &&
              writeTempBeside(opt->matrixPath, pMatrix, WB_PMATRIX_LAYOUT_SIZE, &tmpMatrix);
    ok = ok && rename(tmpTable, opt->tablePath) == 0;
    if (ok) {
        free(tmpTable);
        tmpTable = nullptr;
        ok = rename(tmpMatrix, opt->matrixPath) == 0;
    }
    if (tmpTable != nullptr) unlink(tmpTable);
    if (!ok && tmpMatrix != nullptr) unlink(tmpMatrix);
    free(tmpTable);
    free(tmpMatrix);
    return ok;
}

int generate(const WbGenOptions* opt, unsigned char* key, unsigned char* table,
             unsigned char* pMatrix)
{
    WbGenRandom rng;
    WbGenRandom keyRng;
    WbGenRandomFromSystem(&keyRng);
    if (opt->randomKey ? WbGenRandomBytes(&keyRng, key, 16) != 0 : !readKey(opt->keyFile, key)) {
        fprintf(stderr, "qor-wbgen: cannot read a 16-byte key (16 raw bytes or 32 hex digits)\n");
        return 1;
    }
    if (opt->seed != nullptr)
        WbGenRandomFromSeed(&rng, opt->seed);
    else
        WbGenRandomFromSystem(&rng);
    if (WbGenerateTableSet(key, &rng, table, pMatrix) != 0) {
        fprintf(stderr, "qor-wbgen: no randomness available\n");
        return 1;
    }
    if (!selfCheck(key, table, pMatrix)) {
        fprintf(stderr, "qor-wbgen: generated tables do not match AES-128; nothing written\n");
        return 1;
    }
    if (!writeOutputs(opt, table, pMatrix)) {
        fprintf(stderr, "qor-wbgen: cannot write the output files\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("qor-wbgen %s\n", QOR_VERSION);
        return 0;
    }
    WbGenOptions opt;
    if (!parseOptions(argc, argv, &opt)) {
        usage(stderr);
        return 2;
    }
    unsigned char key[16] = {0};
    unsigned char pMatrix[WB_PMATRIX_LAYOUT_SIZE];
    unsigned char* table = static_cast<unsigned char*>(malloc(WB_LAYOUT_SIZE));
    if (table == nullptr) {
        fprintf(stderr, "qor-wbgen: out of memory\n");
        return 1;
    }
    const int rc = generate(&opt, key, table, pMatrix);
    QorWipe(key, sizeof key);
    QorWipe(table, WB_LAYOUT_SIZE);
    QorWipe(pMatrix, sizeof pMatrix);
    free(table);
    return rc;
}
