// wrapperContext: the interface of the crypto wrapper, called only by the
// crypto manager. It translates CM_* identifiers into the platform library's,
// holds the platform containers and runs every operation on key records.
//
// Every operation returns 0, QOR_ERROR_NULL_PARAMETER (-3) for the first
// missing required pointer (logged "[+] %s is NULL"), a CM_ERROR_* code, or
// the platform's non-zero result unchanged (logged "%s(%s) returned %d").
#pragma once

#include <stdint.h>

#include "wrapperDefines.h"

// Identifier conversion; unknown ids give 0, 0xFFFF and 0x4B4 respectively.
int32_t ConvertAlgId(int32_t algId);
int32_t ConvertAesMode(int32_t modeWord);
int32_t ConvertPadding(int32_t padding);

int wrInitWrapper(WrapperContext* wrapper, int32_t aesAlgId, int32_t macAlgId, int32_t hashAlgId,
                  int32_t prngAlgId, int32_t rsaAlgId, int32_t dhAlgId);
void wrFinalizeWrapper(WrapperContext* wrapper);
// See CryptoManagerStart.
int wrStartPlatform(uint32_t options);

// AES key records.
WrAesKey* wrAllocateAesKey(uint32_t size);
void wrFillAesKey(WrapperContext* wrapper, WrAesKey* aes);
void wrAesKeyFree(WrAesKey* aes);
int wrAesSetKey(WrapperContext* wrapper, WrAesKey* vectorKey, const unsigned char* data,
                uint32_t length);
int wrAesGenerateKey(WrapperContext* wrapper, WrAesKey* vectorKey, uint32_t inputKeySize);
// Points *data at the record's own bytes (no copy).
int wrAesGetKey(WrapperContext* wrapper, WrAesKey* vectorKey, unsigned char** data,
                uint32_t* length);

// AES: the direction is the operation's, whatever direction bits mode has.
int wrAesEncrypt(WrapperContext* wrapper, int32_t mode, int32_t padding, const WrAesKey* key,
                 const unsigned char* iv, const unsigned char* input, uint32_t inputLength,
                 unsigned char* output, uint32_t* outputLength);
int wrAesDecrypt(WrapperContext* wrapper, int32_t mode, int32_t padding, const WrAesKey* key,
                 const unsigned char* iv, const unsigned char* input, uint32_t inputLength,
                 unsigned char* output, uint32_t* outputLength);
int wrAesEncryptOneBlock(WrapperContext* wrapper, unsigned char* cipherText,
                         const unsigned char* plainText, const unsigned char* userKey);
int wrAesDecryptOneBlock(WrapperContext* wrapper, unsigned char* plainText,
                         const unsigned char* cipherText, const unsigned char* userKey);

// Hash, MAC, random.
int wrHash(WrapperContext* wrapper, const unsigned char* msg, uint32_t msgLength,
           unsigned char* output);
int wrHashWithAlg(WrapperContext* wrapper, int32_t hashAlgId, const unsigned char* msg,
                  uint32_t msgLength, unsigned char* output);
int wrMac(WrapperContext* wrapper, const WrAesKey* key, const unsigned char* msg,
          uint32_t msgLength, unsigned char* output, uint32_t* outputLength);
int wrPrngSeed(WrapperContext* wrapper, const unsigned char* seed);
int wrPrng(WrapperContext* wrapper, uint32_t bitLength, unsigned char* data);

// RSA key records (k = modulus bytes).
WrRsaKey* wrAllocateRsaKey(uint32_t k);
void wrFillRsaKey(WrapperContext* wrapper, WrRsaKey* rsa);
void eraseRsaPrivatePart(WrapperContext* wrapper, WrRsaKey* rsa);
void wrRsaKeyFree(WrRsaKey* rsa);
uint32_t wrRsaModulusBytes(const WrRsaKey* rsa);  // k of the record, 0 for none

// Imports a key from its parts (n is required; none longer than the
// record's modulus).
int wrRsaSetKeypair(WrapperContext* wrapper, WrRsaKey* vectorKey, const WrRsaKeyParts* parts);
int wrRsaGenerateKey(WrapperContext* wrapper, WrRsaKey* vectorKey);
int wrRsaGenerateKeyWithE(WrapperContext* wrapper, WrRsaKey* vectorKey, const unsigned char* E_Data,
                          uint32_t E_Len);
int wrRsaSetPublicKey(WrapperContext* wrapper, WrRsaKey* vectorKey, const unsigned char* pubKey,
                      uint32_t pubKeyLen);
int wrRsaGetPublicKey(WrapperContext* wrapper, WrRsaKey* vectorKey, unsigned char* pubKey,
                      uint32_t* pubKeyLen);
// Serialised key: 4-byte flags, then each present component in k bytes. The
// buffer handed out belongs to the caller (free it after wiping).
int wrRsaSerialize(WrapperContext* wrapper, WrRsaKey* key, unsigned char** out, uint32_t* outLen);
int wrRsaDeserialize(WrapperContext* wrapper, WrRsaKey* key, const unsigned char* buf,
                     uint32_t length);

int wrRsaSign(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
              const unsigned char* hash, uint32_t hashLength, unsigned char* sign,
              uint32_t* signLength);
int wrRsaVerify(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
                const unsigned char* hash, uint32_t hashLength, const unsigned char* sign,
                uint32_t signLength);
int wrRsaEncrypt(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
                 const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t* outputLength);
// *outputLength: capacity of output on entry, plaintext length on return.
int wrRsaDecrypt(WrapperContext* wrapper, WrRsaKey* vectorKey, int32_t padding,
                 const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t* outputLength);

// DH records and operations.
WrDhKey* wrAllocateDhKey(void);
void wrFillDhKey(WrapperContext* wrapper, WrDhKey* vectorKey);
void wrDhKeyFree(WrDhKey* dh);
int wrDhSetParam(WrapperContext* wrapper, WrDhKey* vectorKey, const unsigned char* pPrime,
                 uint32_t nPrimeLen, const unsigned char* pGenerator, uint32_t nGeneratorLen);
int wrDhGeneratePrivate(WrapperContext* wrapper, WrDhKey* vectorKey, unsigned char* pPublic,
                        unsigned char* pPrivate);
int wrDhGenerateAuthKey(WrapperContext* wrapper, WrDhKey* vectorKey, const unsigned char* pPublic,
                        const unsigned char* pPrivate, unsigned char* pAuthKey);

// Key wrapping by the wrapping key's algorithm (AES-ECB or RSA-OAEP/SHA-1).
// *aesKeyLen of wrUnWrap: capacity of aesKey on entry, key length on return.
int wrWrap(WrapperContext* wrapper, const struct KeyVectorEntry* wrappingKey, WrAesKey* key,
           unsigned char* wrappedKey, uint32_t* wrappedKeyLen);
int wrUnWrap(WrapperContext* wrapper, const struct KeyVectorEntry* wrappingKey,
             const unsigned char* wrappedKey, uint32_t wrappedKeyLen, unsigned char* aesKey,
             uint32_t* aesKeyLen);
