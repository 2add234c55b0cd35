// wrapperDefines: the vocabulary of the crypto stack, owned by the crypto
// wrapper (the only layer that talks to the platform crypto library) so that
// calls and includes run one way, manager -> wrapper -> platform: the CM_*
// identifiers of algorithms, modes and paddings, the crypto manager's result
// codes, the wrapper's key records and the key table entry that holds them.
//
// The crypto manager embeds a WrapperContext by value and keeps one key
// record per key table entry. The platform's containers and contexts are
// only named here (incomplete types), so code above the wrapper never sees
// the platform headers.
#pragma once

#include <stdint.h>

struct OrvaneContainer;
struct ORVN_RSAContext;
struct ORVN_DHContext;

// One platform container per algorithm family, created by wrInitWrapper.
typedef struct WrapperContext {
    struct OrvaneContainer* AesContainer;     // configured AES size
    struct OrvaneContainer* Aes128Container;  // AES-128 (may be AesContainer)
    struct OrvaneContainer* MacContainer;     // configured MAC
    struct OrvaneContainer* HashContainer;    // configured hash
    struct OrvaneContainer* Sha160Container;  // SHA-1 (may be HashContainer)
    struct OrvaneContainer* PrngContainer;    // the random generator
    struct OrvaneContainer* RsaContainer;     // configured RSA size
    struct OrvaneContainer* DhContainer;      // DH, or null without DH
} WrapperContext;

// AES key record: a fixed-size buffer; a shorter key sits right-aligned
// behind zero bytes.
typedef struct WrAesKey {
    unsigned char* aesKey;  // aesKeyLen bytes, owned
    uint32_t aesKeyLen;     // 16, 24 or 32, fixed at allocation
    uint32_t aesKeyTag;     // kept by the crypto manager; 0 at allocation
} WrAesKey;

// RSA key record: the platform's RSA context for one modulus size.
typedef struct WrRsaKey {
    struct ORVN_RSAContext* rsaKey;
} WrRsaKey;

// The parts of an RSA key handed to an import, in the order a serialised
// key keeps them: n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p.
enum WrRsaPart {
    WR_RSA_N,
    WR_RSA_E,
    WR_RSA_D,
    WR_RSA_P,
    WR_RSA_Q,
    WR_RSA_DMP1,
    WR_RSA_DMQ1,
    WR_RSA_IQMP,
    WR_RSA_PARTS
};

// Each part a big-endian octet string; an absent part is null with
// length 0. The bytes stay the caller's.
typedef struct WrRsaKeyParts {
    const unsigned char* data[WR_RSA_PARTS];
    uint32_t len[WR_RSA_PARTS];
} WrRsaKeyParts;

// DH key record: the platform's fixed-size DH context itself.
typedef struct ORVN_DHContext WrDhKey;

// Algorithm identifiers.
enum {
    CM_NOALGID = 0,
    CM_HASH1 = 1,  // a third platform hash; accepted as an id, used nowhere
    CM_SHA1 = 2,
    CM_SHA256 = 3,
    CM_AES = 8,  // class id in key checks: any AES size
    CM_AES128 = 9,
    CM_AES192 = 10,
    CM_AES256 = 11,
    CM_CMAC = 17,
    CM_MAC_LAST = 22,  // MAC ids 18 to 22 name further platform MACs
    CM_RNG = 24,
    CM_RSA = 32,  // class id in key checks: any RSA size
    CM_RSA512 = 33,
    CM_RSA1024 = 34,
    CM_RSA2048 = 35,
    CM_RSA3072 = 36,
    CM_DH = 48,
    CM_DYNAMIC_WB_AES = 512,  // algorithm argument of the one-block operations
};

// AES block modes (low 3 bits) and direction flags.
enum {
    CM_ECB = 1,
    CM_CBC = 2,
    CM_CFB = 3,
    CM_OFB = 4,
    CM_CTR = 5,
    CM_ENCRYPT = 0x1000,
    CM_DECRYPT = 0x2000,
};

// Paddings: family in the upper byte, hash id in the low nibble of the RSA
// families (0 = the family's default hash).
enum {
    CM_NO_PADDING = 0x8400,
    CM_RSAES_PKCS15 = 0x8800,
    CM_RSAES_OAEP = 0x8900,
    CM_RSAES_OAEP_SHA160 = 0x8902,
    CM_RSAES_OAEP_SHA256 = 0x8903,
    CM_RSASSA_PSS = 0x8B00,
    CM_RSASSA_PSS_SHA160 = 0x8B02,
    CM_RSASSA_PSS_SHA256 = 0x8B03,
};

// The crypto manager's own result codes (the QOR_* codes of qor_errors.h
// are used as well).
enum {
    CM_ERROR_FAILED = -3000,
    CM_ERROR_CONTAINER = -3001,
    CM_ERROR_NO_OUTPUT = -3002,
    CM_ERROR_BAD_SIZE = -3003,
    CM_ERROR_NOT_SUPPORTED = -3016,
    CM_ERROR_INVALID_KEY = -3017,
};

enum {
    CRYPTO_KEYS_COUNT = 5,  // the tool's number of keys per algorithm
    AES128_LEN = 16,
    AES_BLOCK_LEN = 16,
    SHA1_HASH_LEN = 20,
    SHA256_HASH_LEN = 32,
    CM_PRNG_SEED_LEN = 16,  // bytes PrngSeed reads from its seed
};

// Options of CryptoManagerStart.
enum {
    CM_START_NO_EXIT_CLEANUP = 1,
    CM_START_CURRENT_NAMES_ONLY = 2,
    CM_START_NO_ERROR_TEXTS = 4,
};

// One key table entry. Entry 0 is reserved and never holds a key.
typedef struct KeyVectorEntry {
    int32_t algId;  // 9..11, 33..36, 48; 0 for the reserved entry
    uint8_t inUse;  // 1 while a key lives in the entry
    union {
        WrAesKey* aes;
        WrRsaKey* rsa;
        WrDhKey* dh;
    } value;  // the entry's key record, owned; algId tells which
} KeyVectorEntry;
