// wrapperMac: the MAC of a message under an AES key record.
#include "orvane.h"
#include "wrapperCheck.h"
#include "wrapperContext.h"

// The key is the record's full buffer. A 16-byte key in a 32-byte record therefore enters the MAC
// as 16 zero bytes followed by the key, and gives a different MAC than it would in a 16-byte
// record.
int wrMac(WrapperContext* wrapper, const WrAesKey* key, const unsigned char* msg,
          uint32_t msgLength, unsigned char* output, uint32_t* outputLength)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    CM_CHECK_NULL(key, "key");
    CM_CHECK_NULL(msg, "msg");
    CM_CHECK_NULL(output, "output");
    CM_CHECK_NULL(outputLength, "outputLength");
    OrvaneContainer* c = wrapper->MacContainer;
    CM_CHECK_NULL(c, "wrapper->MacContainer");
    // The configured container may have no MAC entry; this is reported without a log line.
    if (c->MAC_getMAC == nullptr) return CM_ERROR_NOT_SUPPORTED;
    int rc = c->MAC_getMAC(c, key->aesKey, key->aesKeyLen, msg, msgLength, output, outputLength);
    if (rc != 0) {
        QOR_LOG_CALL_FAIL("wrapper->MacContainer->MAC_getMAC",
                          "container, key->aesKey, key->aesKeyLen, msg, msgLength, output, "
                          "outputLength",
                          rc);
    }
    return rc;
}
