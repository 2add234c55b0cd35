// ssFormat: the byte layout of a secure storage image and its header.
//
//   offset 0   20 bytes  device hash (ival), plain
//   offset 20  16 bytes  header MAC: AES-CMAC (CMAC key) of the plain
//                        counters followed by the record area as stored
//   offset 36   4 bytes  ssBufLen, record area length  } one AES-128-CTR
//   offset 40   4 bytes  propertyCnt, number of records } operation
//   offset 44  ssBufLen  records, back to back; zeros after them
//
// A record is N (4, big-endian), D (4, big-endian), a 16-byte IV, then the
// name (N bytes) and the value (D bytes) encrypted as ONE AES-128-CTR stream
// under the master key and that IV: the value's key stream continues where
// the name's ended.
//
// Every header that passes analysisHeader also has a record area whose
// records lie wholly inside it and whose number matches propertyCnt, so the
// record walks below never read outside the image.
#pragma once

#include <stdint.h>

#include "ss_types.h"

enum {
    SS_RECORD_HEADER_SIZE = 24,  // N, D and the IV
    SS_RECORD_IV_OFFSET = 8,
    SS_RECORD_IV_SIZE = 16,
    SS_HEADER_COUNTERS_OFFSET = SS_IV_SIZE + HEADER_MAC_SIZE,  // 36
    SS_HEADER_COUNTERS_SIZE = HEADER_SIZE - SS_HEADER_COUNTERS_OFFSET,
    SS_MAX_NAME_LEN = 1023,  // longest property name accepted for a change
};

void put_uint32(unsigned char* dst, uint32_t value);
uint32_t get_uint32(const unsigned char* src);

// Decodes the record that starts at record. Every output is optional; a null
// record does nothing. The caller has checked that the record fits.
void ssGetRecordInfo(const unsigned char* record, const unsigned char** name, uint32_t* nameLen,
                     const unsigned char** data, uint32_t* dataLen, unsigned char* iv);

// Writes the whole header for the record area already in place.
int makeHeader(SSCryptoContext* ssCryptoCtx, SSContext* ctx, uint32_t ssBufLen,
               uint32_t propertyCnt);

// Verifies the header (device hash, counters, MAC, record structure) and
// reports the counters; either out pointer may be null. The counters are
// decrypted under the context's master key handle, derived and loaded on
// first use and kept in the crypto manager's key table from then on; the
// MAC runs over the image in place (the record area is never copied).
int analysisHeader(SSCryptoContext* ssCryptoCtx, SSContext* ctx, uint32_t* ssBufLen,
                   uint32_t* propertyCnt);

// One record found by a walk. offset is relative to the record area.
typedef struct SSRecord {
    unsigned char* start;
    uint32_t offset;
    uint32_t nameLen;
    uint32_t dataLen;
    uint32_t size;  // SS_RECORD_HEADER_SIZE + nameLen + dataLen
} SSRecord;

// A bounded walk over a record area of areaLen bytes said to hold count
// records.
typedef struct SSRecordCursor {
    unsigned char* area;
    uint32_t areaLen;
    uint32_t offset;
    uint32_t left;  // records still expected
} SSRecordCursor;

void ssRecordCursorInit(SSRecordCursor* cur, unsigned char* area, uint32_t areaLen, uint32_t count);
// 1 and the next record, 0 at the end (the area and the count both used up),
// or SS_ERROR_INVALID_PARAMETER for a record that does not fit, a count that
// runs out before the area or an area that runs out before the count.
int ssNextRecord(SSRecordCursor* cur, SSRecord* rec);
// Walks the whole area; 0 when it is well formed, else as ssNextRecord.
int ssCheckRecordArea(unsigned char* area, uint32_t areaLen, uint32_t count);
