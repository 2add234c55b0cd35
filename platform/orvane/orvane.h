// orvane: our own small platform crypto layer, offering the containers and
// RSA/DH contexts that the crypto wrapper relies on, built over OpenSSL 3's
// libcrypto. Only the crypto wrapper includes this header.
//
// A container is made for one library algorithm id and offers the
// operations of that algorithm's family through function pointers; the
// pointers of other families are null. RSA and DH containers have a key slot
// into which the caller binds the context that one call works on.
//
// Results: 0 on success, else one of the ORVN_ERR_* codes below.
#pragma once

#include <stdint.h>

// Library algorithm ids.
enum {
    ORVN_ALG_PRNG = 1011,
    ORVN_ALG_HASH1 = 1021,  // reserved; no container is made for it
    ORVN_ALG_SHA1 = 1022,
    ORVN_ALG_SHA256 = 1023,
    ORVN_ALG_CMAC = 1031,
    ORVN_ALG_MAC_FIRST_OTHER = 1032,  // 1032..1036: MACs without an operation here
    ORVN_ALG_MAC_LAST = 1036,
    ORVN_ALG_AES128 = 1041,
    ORVN_ALG_AES192 = 1047,
    ORVN_ALG_AES256 = 1048,
    ORVN_ALG_RSA = 1051,
    ORVN_ALG_RSA1024 = 1054,
    ORVN_ALG_RSA2048 = 1055,
    ORVN_ALG_RSA3072 = 1056,
    ORVN_ALG_RSA512 = 1057,
    ORVN_ALG_DH = 1071,
};

// Cipher modes: 1111..1115 encrypt, 1121..1125 decrypt, in the order ECB,
// CBC, CFB-128, OFB, CTR.
enum {
    ORVN_MODE_ENC_ECB = 1111,
    ORVN_MODE_ENC_CTR = 1115,
    ORVN_MODE_DEC_ECB = 1121,
    ORVN_MODE_DEC_CTR = 1125,
};

// Paddings. RSA schemes sit in the low 16 bits; the upper 16 bits carry the
// hash algorithm id (0 = SHA-1, the schemes' default).
enum {
    ORVN_PAD_SYM_1 = 0x4B1,  // 0x4B1..0x4B3 are refused
    ORVN_PAD_SYM_3 = 0x4B3,
    ORVN_PAD_NONE = 0x4B4,
    ORVN_PAD_RSAES_PKCS15 = 0x46B,
    ORVN_PAD_RSAES_OAEP = 0x46C,
    ORVN_PAD_RSA_OTHER = 0x46D,  // refused
    ORVN_PAD_RSASSA_PSS = 0x46E,
};

enum {
    ORVN_ERR_PARAM = -6001,        // null or inconsistent argument
    ORVN_ERR_UNSUPPORTED = -6002,  // mode, padding or hash not offered
    ORVN_ERR_LENGTH = -6003,       // a length that does not fit
    ORVN_ERR_CRYPTO = -6004,       // the underlying operation failed
    ORVN_ERR_SIGNATURE = -6005,    // verdict: the signature does not verify
    ORVN_ERR_STATE = -6006,        // no key bound, key incomplete, or no init
    ORVN_ERR_MEMORY = -6007,
};

enum {
    ORVN_PRNG_SEED_LEN = 16,   // bytes of a seed block
    ORVN_RSA_MAX_BYTES = 512,  // largest modulus ORVN_RSA_InitCrt accepts
    ORVN_DH_MAX_BYTES = 512,   // largest DH prime
};

// A big number: `length` significant 32-bit words, least significant word
// first, in `digits` (room for the context's capacity). Length 0 = absent.
typedef struct ORVN_BigNum {
    uint32_t length;
    uint32_t* digits;
} ORVN_BigNum;

// RSA context for one modulus size, one allocated block (see
// ORVN_RSA_InitCrt / ORVN_RSA_Free).
typedef struct ORVN_RSAContext {
    uint32_t k;              // modulus size in bytes
    uint32_t capacityWords;  // room of each big number
    ORVN_BigNum n, e, d, p, q, dmp1, dmq1, iqmp;
    uint32_t crt;      // non-zero: decrypt through the CRT components
    uint32_t padding;  // library padding of the next operation
    uint32_t spare;    // zeroed with padding when a key is erased
} ORVN_RSAContext;

// DH context: a fixed-size plain structure (no pointers), so it may be
// overwritten with random bytes; its lengths are checked before every use.
typedef struct ORVN_DHContext {
    uint32_t primeLen;
    uint32_t generatorLen;
    unsigned char prime[ORVN_DH_MAX_BYTES];      // big-endian
    unsigned char generator[ORVN_DH_MAX_BYTES];  // big-endian
} ORVN_DHContext;

struct OrvnState;

typedef struct OrvaneContainer OrvaneContainer;
struct OrvaneContainer {
    int32_t algorithm;         // the library id it was made for
    ORVN_RSAContext* rsaSlot;  // key slot of RSA containers
    ORVN_DHContext* dhSlot;    // key slot of DH containers
    struct OrvnState* state;   // per-container working state, private

    // Symmetric cipher (AES containers).
    int (*SE_init)(OrvaneContainer* c, int32_t mode, int32_t padding, const unsigned char* key,
                   uint32_t keyLen, const unsigned char* iv);
    // *outLen receives the bytes written; out holds at least inLen bytes
    // (no padding is offered, so nothing is ever added).
    int (*SE_process)(OrvaneContainer* c, const unsigned char* in, uint32_t inLen,
                      unsigned char* out, uint32_t* outLen);
    int (*SE_final)(OrvaneContainer* c, const unsigned char* in, uint32_t inLen, unsigned char* out,
                    uint32_t* outLen);
    // One AES-128 block under a raw 16-byte key; needs no container.
    int (*SE_EncryptOneBlock)(unsigned char* out, const unsigned char* in,
                              const unsigned char* key);
    int (*SE_DecryptOneBlock)(unsigned char* out, const unsigned char* in,
                              const unsigned char* key);

    // Digest (hash containers): out receives the whole digest.
    int (*MD_getHASH)(OrvaneContainer* c, const unsigned char* msg, uint32_t len,
                      unsigned char* out);

    // MAC (the CMAC container): out receives 16 bytes, *outLen = 16.
    int (*MAC_getMAC)(OrvaneContainer* c, const unsigned char* key, uint32_t keyLen,
                      const unsigned char* msg, uint32_t len, unsigned char* out, uint32_t* outLen);

    // Random generator: a DRBG seeded from the operating system.
    int (*PRNG_get)(OrvaneContainer* c, uint32_t bits, unsigned char* out);
    // Mixes ORVN_PRNG_SEED_LEN bytes in as additional input of a reseed.
    int (*PRNG_seed)(OrvaneContainer* c, const unsigned char* seed);

    // RSA (RSA containers), on the context bound in rsaSlot. Components are
    // big-endian; an absent one is null with length 0.
    int (*RSA_setKeypairForCRT)(OrvaneContainer* c, int32_t flags, const unsigned char* n,
                                uint32_t nLen, const unsigned char* e, uint32_t eLen,
                                const unsigned char* d, uint32_t dLen, const unsigned char* p,
                                uint32_t pLen, const unsigned char* q, uint32_t qLen,
                                const unsigned char* dmp1, uint32_t dmp1Len,
                                const unsigned char* dmq1, uint32_t dmq1Len,
                                const unsigned char* iqmp, uint32_t iqmpLen);
    int (*RSA_genKeypairForCRT)(OrvaneContainer* c, int32_t flags);  // e = 65537
    int (*RSA_genKeypairWithE)(OrvaneContainer* c, int32_t flags, const unsigned char* e,
                               uint32_t eLen);
    // On entry *outLen is the capacity of out; on return the bytes written.
    int (*DS_sign)(OrvaneContainer* c, const unsigned char* hash, uint32_t hashLen,
                   unsigned char* sig, uint32_t* sigLen);
    // Returns 0 when the check ran; *verdict is 0 for a valid signature,
    // ORVN_ERR_SIGNATURE otherwise.
    int (*DS_verify)(OrvaneContainer* c, const unsigned char* hash, uint32_t hashLen,
                     const unsigned char* sig, uint32_t sigLen, int32_t* verdict);
    int (*AE_encrypt)(OrvaneContainer* c, const unsigned char* in, uint32_t inLen,
                      unsigned char* out, uint32_t* outLen);
    int (*AE_decrypt)(OrvaneContainer* c, const unsigned char* in, uint32_t inLen,
                      unsigned char* out, uint32_t* outLen);
    int (*AE_decryptByCRT)(OrvaneContainer* c, const unsigned char* in, uint32_t inLen,
                           unsigned char* out, uint32_t* outLen);

    // DH (the DH container), on the context bound in dhSlot. Private value,
    // public value and secret are big-endian, primeLen bytes each.
    int (*DH_SetParam)(OrvaneContainer* c, const unsigned char* prime, uint32_t primeLen,
                       const unsigned char* generator, uint32_t generatorLen);
    int (*DH_Gen1stPhaseKey)(OrvaneContainer* c, unsigned char* priv, unsigned char* pub);
    int (*DH_GenAuthKey)(OrvaneContainer* c, const unsigned char* priv,
                         const unsigned char* peerPub, unsigned char* secret);
};

// Start-up options for a short-lived program (orvane_Start).
enum {
    // The library keeps its global tables until the process ends instead of
    // dismantling them at exit. Containers still wipe their keys when
    // destroyed.
    ORVN_START_NO_EXIT_CLEANUP = 1,
    // The library is started without its tables of legacy algorithm names.
    // This layer fetches every algorithm by its current name, so its own
    // operations are unaffected; what the process must not do afterwards is
    // look algorithms up by a legacy name (old-style PEM encryption headers,
    // certificates' signature algorithms).
    ORVN_START_CURRENT_NAMES_ONLY = 2,
    // The library's error texts are not loaded (it would load them all at
    // the first error-queue use). Results of this layer are codes, never
    // library texts, so nothing visible changes.
    ORVN_START_NO_ERROR_TEXTS = 4,
};

// Applies the options; effective only before the first operation of the
// process (later calls still succeed but change nothing already set up).
// Each option saves about as much as a storage command's own work.
// 0, or ORVN_ERR_CRYPTO when the library could not be set up.
int orvane_Start(uint32_t options);

// A container for a library algorithm id, or null for an unknown id or when
// resources run out.
OrvaneContainer* create_OrvaneContainer(int32_t algorithm);
void destroy_OrvaneContainer(OrvaneContainer* c);

// A zeroed RSA context for a k-byte modulus (1 <= k <= ORVN_RSA_MAX_BYTES),
// or null. ORVN_RSA_Free wipes and releases it.
ORVN_RSAContext* ORVN_RSA_InitCrt(uint32_t k);
void ORVN_RSA_Free(ORVN_RSAContext* ctx);

// Writes bn big-endian in exactly len bytes; ORVN_ERR_LENGTH when it does
// not fit.
int ORVN_I2OSP(const ORVN_BigNum* bn, uint32_t len, unsigned char* out);
