// ssUtilWB: see ssUtilWB.h.
#include "ssUtilWB.h"

#include "provisioned_set.h"
#include "qor_log.h"
#include "qor_scope.h"
#include "qor_wipe.h"
#include "ss_counters.h"
#include "ss_device_id.h"
#include "wbaes_cmac.h"

// Derives the storage's two key handles on demand and computes MACs with the first of them. The
// chain runs one way: the seed's white-box MAC becomes the CMAC key, and that key turns the
// identifier's hash into the master key. A zero handle in the context is what makes calcCmac,
// getMasterKey and ssLoadMasterKey start the missing load. Once a key is in the key table, later
// calls work with its handle alone.
static_assert(static_cast<int>(WBAES_ERROR_INVALID_PARAMETER) ==
                  static_cast<int>(SS_ERROR_INVALID_PARAMETER),
              "a refusal of the white-box CMAC passes up as the storage's own code");

int getCmacKey(SSCryptoContext* ssCryptoCtx)
{
    if (ssCryptoCtx == nullptr) return SS_ERROR_NULL_PARAMETER;

    unsigned char key[AES128_LEN];
    QorScopeExit wipeKey([&] { QorWipe(key, sizeof key); });
    uint32_t keyLen = 0;
    int rc = WBAES_CMAC_getMAC(cmacSeedValue, CMAC_SEED_SIZE, key, &keyLen);
    if (rc != 0) {
        QOR_LOGE("WBAES_CMAC_getMAC error");
        return rc;
    }
    // A failed AesSetKey leaves a freed handle in its variable; keeping it out
    // of cmacKey lets the next user retry instead of failing on a dead handle.
    uint32_t handle = 0;
    rc = AesSetKey(ssCryptoCtx->cryptoContext, &handle, key, keyLen);
    if (rc != 0) {
        QOR_LOGE("AesSetKey error");
        return rc;
    }
    ssCryptoCtx->cmacKey = handle;
    return 0;
}

void calcCmac(SSCryptoContext* ssCryptoCtx, const unsigned char* data, uint32_t dataLen,
              unsigned char* output, uint32_t* outputLen)
{
    // A refusal leaves output and outputLen as they were, and so does a failed key load below.
    if (ssCryptoCtx == nullptr || data == nullptr || output == nullptr || outputLen == nullptr ||
        dataLen == 0) {
        QOR_LOGE("Input is NULL");
        return;
    }
    if (ssCryptoCtx->cmacKey == 0) {
        QOR_LOGW("Do getCmacKey");
        if (getCmacKey(ssCryptoCtx) != 0) {
            QOR_LOGE("getCmacKey error");
            return;
        }
    }
    if (Cmac(ssCryptoCtx->cryptoContext, ssCryptoCtx->cmacKey, data, dataLen, output, outputLen) !=
        0)
        QOR_LOGE("CMAC Calculation fail");
}

int getMasterKey(SSCryptoContext* ssCryptoCtx, SSContext* ctx, unsigned char* ssMasterKey,
                 uint32_t* ssMasterKeyLen)
{
    unsigned char hash[SHA256_HASH_LEN] = {0};
    QorScopeExit wipeHash([&] { QorWipe(hash, sizeof hash); });
    if (ctx == nullptr || ssMasterKey == nullptr || ssCryptoCtx == nullptr)
        return SS_ERROR_INVALID_PARAMETER;
    ssCounters.masterKeyDerivations++;

    int rc = getHASH(ssCryptoCtx, CM_SHA256, hash, getDefaultDeviceId);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("getHASH", "SSCryptoContext, CM_SHA256, hash, getDefaultDeviceId", rc);
        return rc;
    }
    if (ssCryptoCtx->cmacKey == 0) {
        QOR_LOGW("Do getCmacKey");
        rc = getCmacKey(ssCryptoCtx);
        if (rc != 0) {
            QOR_LOG_CALL_FAIL("getCmacKey", "SSCryptoContext", rc);
            return rc;
        }
    }
    uint32_t localLen = 0;
    rc = Cmac(ssCryptoCtx->cryptoContext, ssCryptoCtx->cmacKey, hash, SHA256_HASH_LEN, ssMasterKey,
              ssMasterKeyLen != nullptr ? ssMasterKeyLen : &localLen);
    if (rc != 0)
        QOR_LOG_CALL_FAIL("Cmac",
                          "SSCryptoContext->cryptoContext, SSCryptoContext->cmacKey, hash, 32, "
                          "ssMasterKey, ssMasterKeyLen",
                          rc);
    return rc;
}

int ssLoadMasterKey(SSCryptoContext* ssCryptoCtx, SSContext* ctx, const char* getMasterKeyArgs,
                    const char* aesSetKeyArgs)
{
    if (ssCryptoCtx == nullptr) return SS_ERROR_INVALID_PARAMETER;
    if (ssCryptoCtx->masterKey != 0) return 0;

    unsigned char masterKey[AES128_LEN];
    QorScopeExit wipeMasterKey([&] { QorWipe(masterKey, sizeof masterKey); });
    uint32_t masterKeyLen = 0;
    int rc = getMasterKey(ssCryptoCtx, ctx, masterKey, &masterKeyLen);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("getMasterKey", getMasterKeyArgs != nullptr ? getMasterKeyArgs : "", rc);
        return rc;
    }
    uint32_t handle = 0;
    rc = AesSetKey(ssCryptoCtx->cryptoContext, &handle, masterKey, AES128_LEN);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("AesSetKey", aesSetKeyArgs != nullptr ? aesSetKeyArgs : "", rc);
        return rc;
    }
    ssCryptoCtx->masterKey = handle;
    return 0;
}
