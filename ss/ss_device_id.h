// ss_device_id: the device identity: the built-in default device identifier,
// the two identifier providers and the hashing of an identifier. Identifier
// bytes are wiped before every release and never logged.
#pragma once

#include <stdint.h>

#include "byte_buf.h"
#include "cryptomanagerApi.h"
#include "ss_types.h"

// A device identifier provider fills buf (wiping what it held) with an
// identifier of the requested size and returns 0, or a code.
typedef int (*DeviceIdProvider)(ByteBuf* buf, uint32_t size);

// The 46-byte default device identifier; the requested size is ignored.
int getDefaultDeviceId(ByteBuf* buf, uint32_t size);

// Exactly size bytes derived from the default identifier: its first size
// bytes, or for sizes above 46 its first 16 bytes repeated and then the first
// (size mod 16) of them.
int getDeviceId(ByteBuf* buf, uint32_t size);

// Hash (CM_SHA1: 20 bytes, CM_SHA256: 32) of the DEFAULT_DEV_ID_SIZE-byte
// identifier that devidfn gives, written to outhash. The identifier is wiped
// before it is released on every path.
int getHASH(SSCryptoContext* ssCryptoCtx, int hashAlg, unsigned char* outhash,
            DeviceIdProvider devidfn);
