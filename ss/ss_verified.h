// ss_verified: the storage operations of ssAPI on an image whose header the
// caller has just verified or written, for ss/'s own sequences (opening a
// stored image and reseeding the generator) that must not check the same
// header again. Private to ss/; every other caller goes through ssAPI.h,
// whose operations each verify the header first.
#pragma once

#include <stdint.h>

#include "ss_types.h"

// The counters of a header just verified (or written) and still in place.
typedef struct SSVerifiedHeader {
    uint32_t ssBufLen;
    uint32_t propertyCnt;
} SSVerifiedHeader;

// ssInitSecureStorage, reporting the counters of the header it verified or
// wrote.
int ssOpenVerified(SSCryptoContext* ssCryptoCtx, unsigned char* buf, uint32_t bufLen,
                   uint32_t maxSize, SSVerifiedHeader* hdr);

// analysisHeader of the open storage, with its call-failure line.
int ssVerifyHeader(SSCryptoContext* ssCryptoCtx, SSVerifiedHeader* hdr);

// ssReadProperty on a verified header.
int ssReadVerified(SSCryptoContext* ssCryptoCtx, const SSVerifiedHeader* hdr,
                   const unsigned char* name, uint32_t nameLen, unsigned char** value,
                   uint32_t* valueLen);

// ssWriteProperty on a verified header; *hdr follows the change.
int ssWriteVerified(SSCryptoContext* ssCryptoCtx, SSVerifiedHeader* hdr, const unsigned char* name,
                    uint32_t nameLen, const unsigned char* value, uint32_t valueLen);
