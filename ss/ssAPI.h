// ssAPI: the secure storage operations over an image in memory: open a new
// or stored image, find, read, write, delete and enumerate properties,
// report sizes and copy the image out. Nothing here touches files; callers
// write the whole buffer back. Every operation that looks at the content
// verifies the header first and every change ends with a new header.
#pragma once

#include <stdint.h>

#include "ssFormat.h"
#include "ss_device_id.h"

// The provider of this device's own identifier, consulted when a stored image
// is opened: getDeviceId. An image made for the default identifier on a
// device whose identifier differs is re-encrypted for the device.
extern DeviceIdProvider ssDeviceIdProvider;

// Opens a storage over buf (capacity maxSize bytes). bufLen 0 lays out a new
// empty storage; otherwise buf holds a stored image of bufLen bytes.
int ssInitSecureStorage(SSCryptoContext* ssCryptoCtx, unsigned char* buf, uint32_t bufLen,
                        uint32_t maxSize);
int initContextFromBuf(SSCryptoContext* ssCryptoCtx, SSContext* pctx, unsigned char* pBuf,
                       uint32_t nBufLen);

// Address of the record named name in the image, or null.
unsigned char* ssFindRecord(SSCryptoContext* ssCryptoCtx, SSContext* ctx, const unsigned char* name,
                            uint32_t nameLen);

// *value is a new buffer of *valueLen bytes that the caller wipes and frees.
int ssReadProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen,
                   unsigned char** value, uint32_t* valueLen);
int ssWriteProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen,
                    const unsigned char* value, uint32_t valueLen);
// 0 also when the name is absent.
int ssDeleteProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen);
// 0 when present, SS_ERROR_NOT_EXIST when absent.
int ssIsExistProperty(SSCryptoContext* ssCryptoCtx, const unsigned char* name, uint32_t nameLen);

int getSSInfo(SSCryptoContext* ssCryptoCtx, uint32_t* ssBufLen, uint32_t* maxSize,
              uint32_t* propertyCnt);
// Name and value of the record at pos (0 = written longest ago), as new
// buffers owned by the caller.
int ssReadPropertyByPos(SSCryptoContext* ssCryptoCtx, uint32_t pos, unsigned char** name,
                        uint32_t* nameLen, unsigned char** value, uint32_t* valueLen);
// Copies the usedSize bytes of the image to dst, which holds maxSize bytes.
int ssSaveSecureStorage(SSCryptoContext* ssCryptoCtx, unsigned char* dst, uint32_t* len);
