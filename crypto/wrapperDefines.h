// wrapperDefines: the records of the crypto wrapper, the only layer that talks
// to the platform crypto library.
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

// DH key record: the platform's fixed-size DH context itself.
typedef struct ORVN_DHContext WrDhKey;
