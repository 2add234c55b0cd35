// cryptomanagerApi: the handle-based crypto manager.
//
// A caller creates one CryptoManagerContext naming the algorithms it serves
// and then works with keys only through key handles, small integers that
// index the context's key table. Every operation returns 0 or a negative
// code; codes of the wrapper and the platform pass up unchanged.
#pragma once

#include <stdint.h>

#include "qor_errors.h"
#include "wrapperDefines.h"  // the CM_* identifiers, result codes and KeyVectorEntry

typedef struct CryptoManagerContext {
    WrapperContext wrapper;
    int32_t m_AesAlgId;
    int32_t m_MacAlgId;
    int32_t m_HashAlgId;
    int32_t m_PrngAlgId;
    int32_t m_RsaAlgId;
    int32_t m_DhAlgId;
    KeyVectorEntry* vector;  // the key table, owned
    uint32_t vectorSize;     // entries, the reserved entry 0 included
} CryptoManagerContext;

// Start-up of the platform library for a program that runs one command and
// ends; call before any context exists (afterwards it changes nothing already
// set up). Options, CM_START_* (each saves about a tenth of a short command):
//   CM_START_NO_EXIT_CLEANUP: the library's global tables go with the process
//     instead of being torn down at exit. Keys are wiped as always when their
//     context is finalized.
//   CM_START_CURRENT_NAMES_ONLY: the library starts without its legacy
//     algorithm-name tables. Every operation of this manager is unaffected;
//     only a caller that also uses the library directly with legacy names
//     (old-style PEM encryption, certificates) must not ask for it.
//   CM_START_NO_ERROR_TEXTS: the library's error texts are not loaded. This
//     manager reports codes only; a caller that prints the library's error
//     queue would see numbers instead of texts.
// 0 or the platform's code.
int CryptoManagerStart(uint32_t options);

// Context and key table.
int CryptoManagerInit(CryptoManagerContext** cmCtx, int32_t aesAlgId, int32_t macAlgId,
                      int32_t hashAlgId, int32_t prngAlgId, int32_t rsaAlgId, int32_t dhAlgId,
                      uint32_t aesKeyCount, uint32_t rsaKeyCount, uint32_t dhKeyCount);
int CryptoManagerFinalize(CryptoManagerContext* cmCtx);
int CryptoManagerDeleteKey(CryptoManagerContext* cmCtx, uint32_t key);

// AES keys and ciphers.
int AesSetKey(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* AESKey,
              uint32_t AESKeySize);
int AesGenerateKey(CryptoManagerContext* cmCtx, uint32_t* key, uint32_t AESKeySize);
// The output receives as many bytes as the input has (no padding is offered).
int AesEncrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t mode, int32_t padding,
               const unsigned char* tv, const unsigned char* input, uint32_t inputLength,
               unsigned char* output, uint32_t* outputLength);
int AesDecrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t mode, int32_t padding,
               const unsigned char* tv, const unsigned char* input, uint32_t inputLength,
               unsigned char* output, uint32_t* outputLength);
// One 16-byte block under the first 16 bytes of an AES key; algId is ignored.
int AesEncryptOneBlock(CryptoManagerContext* cmCtx, int32_t algId, unsigned char* output,
                       const unsigned char* input, uint32_t key);
int AesDecryptOneBlock(CryptoManagerContext* cmCtx, int32_t algId, unsigned char* output,
                       const unsigned char* input, uint32_t key);

// AES-CMAC (16 bytes) under any AES key.
int Cmac(CryptoManagerContext* cmCtx, uint32_t key, const unsigned char* msg, uint32_t msgLength,
         unsigned char* output, uint32_t* outputLength);

// Digests: output holds 20 bytes for CM_SHA1, 32 for CM_SHA256.
int Hash(CryptoManagerContext* cmCtx, const unsigned char* msg, uint32_t msgLength,
         unsigned char* output);
int HashWithAlg(CryptoManagerContext* cmCtx, int32_t HashAlgId, const unsigned char* msg,
                uint32_t msgLength, unsigned char* output);
// Digest of msg with rangeCount (start, length) ranges, given as uint32_t
// pairs in increasing order, left out and replaced by zeros at the end.
int HashPartial(CryptoManagerContext* cmCtx, const unsigned char* msg, uint32_t msgLength,
                unsigned char* output, uint32_t rangeCount, ...);

// Random generator: the seed is mixed in, CM_PRNG_SEED_LEN bytes.
int PrngSeed(CryptoManagerContext* cmCtx, const unsigned char* seed);
int Prng(CryptoManagerContext* cmCtx, uint32_t bitLength, unsigned char* data);

// Interface points kept for callers of an older interface; they do nothing.
int FinalSeed(CryptoManagerContext* cmCtx);
int AesGetFromSS(CryptoManagerContext* cmCtx);
int AesSetToSS(CryptoManagerContext* cmCtx);

// RSA keys: big integers are big-endian octet strings; absent components are
// null with length 0. The public key block is e then n, each L bytes.
int RsaSetKey(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* rsaN,
              uint32_t rsaNLen, const unsigned char* rsaE, uint32_t rsaELen,
              const unsigned char* rsaD, uint32_t rsaDLen, const unsigned char* rsaP,
              uint32_t rsaPLen, const unsigned char* rsaQ, uint32_t rsaQLen,
              const unsigned char* rsaDmodP1_Data, uint32_t rsaDmodP1_Len,
              const unsigned char* rsaDmodQ1_Data, uint32_t rsaDmodQ1_Len,
              const unsigned char* rsaiQmodP_Data, uint32_t rsaiQmodP_Len);
int RsaGenerateKey(CryptoManagerContext* cmCtx, uint32_t* key);
int RsaGenerateKeyWithE(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* E_Data,
                        uint32_t E_Len);
int RsaSetPublicPart(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* pubKey,
                     uint32_t pubKeyLen);
int RsaGetPublicPart(CryptoManagerContext* cmCtx, uint32_t key, unsigned char* pubKey,
                     uint32_t* pubKeyLen);
// Ciphertexts and signatures are exactly the modulus length; the output
// buffer holds at least that. For RsaDecrypt *outputLength is the capacity of
// output on entry and the plaintext length on return.
int RsaEncrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
               const unsigned char* input, uint32_t inputLength, unsigned char* output,
               uint32_t* outputLength);
int RsaDecrypt(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
               const unsigned char* input, uint32_t inputLength, unsigned char* output,
               uint32_t* outputLength);
int RsaSign(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
            const unsigned char* hash, uint32_t hashLength, unsigned char* sign,
            uint32_t* signLength);
int RsaVerify(CryptoManagerContext* cmCtx, uint32_t key, int32_t paddingMethod,
              const unsigned char* hash, uint32_t hashLength, const unsigned char* sign,
              uint32_t signLength);
int RsaCheckKey(CryptoManagerContext* cmCtx, uint32_t privKey, uint32_t pubKey);

// Diffie-Hellman: private value, public value and shared key are big-endian,
// each exactly the prime's length.
int DhSetParam(CryptoManagerContext* cmCtx, uint32_t* key, const unsigned char* pPrime,
               uint32_t nPrimeLen, const unsigned char* pGenerator, uint32_t nGeneratorLen);
int DhGeneratePrivate(CryptoManagerContext* cmCtx, uint32_t key, unsigned char* pPublic,
                      unsigned char* pPrivate);
int DhGenerateAuthKey(CryptoManagerContext* cmCtx, uint32_t key, const unsigned char* pPublic,
                      const unsigned char* pPrivate, unsigned char* pAuthKey);

// Key wrapping: under an AES key of the context's AES size (AES-ECB) or an
// RSA key of its RSA size (RSA-OAEP with SHA-1).
int WrapKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, uint32_t key,
            unsigned char* wrappedKey, uint32_t* wrappedKeyLen);
int UnWrapKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, const unsigned char* wrappedKey,
              uint32_t wrappedKeyLen, uint32_t* key);
int WrapKeyToNewKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, uint32_t key,
                    uint32_t* wrappedKey);
int UnWrapKeyToNewKey(CryptoManagerContext* cmCtx, uint32_t wrappingKey, uint32_t wrappedKey,
                      uint32_t* key);
int generateAesKeyEncrypted(CryptoManagerContext* cmCtx, uint32_t encryptionKey,
                            uint32_t* generatedKeyHandle, unsigned char* encryptedKey,
                            uint32_t* encryptedKeyLen);

// One-block derivations over AES-128 (pMsg and pOut may be the same bytes).
int KDF16(CryptoManagerContext* cmCtx, const unsigned char* pMsg, unsigned char* pOut);
int KGF16(CryptoManagerContext* cmCtx, const unsigned char* pMsg, unsigned char* pOut);
int CGF16(CryptoManagerContext* cmCtx, const unsigned char* pMsg, unsigned char* pOut);
int CGF16_key(CryptoManagerContext* cmCtx, uint32_t key, unsigned char* pOut);
// pDomLK = KDF16 applied (level - 1) times to the 32 source bytes.
int getDomainLevelKeyImpl(CryptoManagerContext* cmCtx, const unsigned char* level, uint32_t n,
                          const unsigned char* source, unsigned char* pDomLK);
// The key-encryption-key derivation is not provided: calculateKekImpl always
// fails with QOR_ERROR, and calculateKek with that or its context or key check's code.
int calculateKek(CryptoManagerContext* cmCtx, const unsigned char* pLevelId, uint32_t nLevelIdLen,
                 uint32_t pDomLK, const unsigned char* pContentLevId, uint32_t nContentLevIdLen,
                 uint32_t* pKek);
int calculateKekImpl(CryptoManagerContext* cmCtx, const unsigned char* pLevelId,
                     uint32_t nLevelIdLen, const unsigned char* domainKey,
                     const unsigned char* pContentLevId, uint32_t nContentLevIdLen,
                     unsigned char* out);
int cmGenerateMackey(CryptoManagerContext* cmCtx, uint32_t cek, uint32_t* mac);
// Upper-case hexadecimal of count bytes and a terminating zero (2*count+1).
int encodeHexa(const unsigned char* bytes, uint32_t count, char* text);
