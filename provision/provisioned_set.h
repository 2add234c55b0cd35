// provisioned_set: the key material compiled into the program from the
// provisioned set chosen at configure time (QOR_PROVISION_DIR). These bytes
// are secrets: never print, log or copy them anywhere but into the
// computation that needs them.
#pragma once

enum {
    WB_TABLE_SIZE = 164432,  // the white-box table set
    WB_PMATRIX_SIZE = 96,    // its byte-order table, 24 rows of 4 bytes
    CMAC_SEED_SIZE = 16,     // input of the white-box CMAC -> CMAC key
    PROVISIONED_DEV_ID_SIZE = 46,
    BASE_SEED_SIZE = 16,  // seed of the generator for a new storage
};

extern const unsigned char WB_Table_array[WB_TABLE_SIZE];
extern const unsigned char byte_pMatrix[WB_PMATRIX_SIZE];
extern const unsigned char cmacSeedValue[CMAC_SEED_SIZE];
extern const unsigned char defaultDeviceId[PROVISIONED_DEV_ID_SIZE];
extern const unsigned char baseSeed[BASE_SEED_SIZE];
