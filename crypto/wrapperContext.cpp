// wrapperContext: identifier conversion and the lifecycle of the wrapper's
// platform containers.
#include "wrapperContext.h"

#include "orvane.h"
#include "wrapperCheck.h"

// Translates the crypto manager's numeric ids into platform values and manages the platform
// containers that the wrapper's operations run on. wrInitWrapper passes each algorithm id through
// ConvertAlgId and fills a WrapperContext; wrFinalizeWrapper empties it again and has to recognise
// containers that two fields share. ConvertAesMode and ConvertPadding keep no state and translate
// one value per call.
static_assert((int)CM_PRNG_SEED_LEN == (int)ORVN_PRNG_SEED_LEN, "seed block sizes must agree");
// wrStartPlatform hands its option bits on unconverted, so a differing value would select the
// wrong option. The casts let constants of separate enums be compared.
static_assert((int)CM_START_NO_EXIT_CLEANUP == (int)ORVN_START_NO_EXIT_CLEANUP &&
                  (int)CM_START_CURRENT_NAMES_ONLY == (int)ORVN_START_CURRENT_NAMES_ONLY &&
                  (int)CM_START_NO_ERROR_TEXTS == (int)ORVN_START_NO_ERROR_TEXTS,
              "start-up options must agree");

int32_t ConvertAlgId(int32_t algId)
{
    // Indexed by CM id - 1; 0 marks ids without a platform algorithm.
    static const int32_t table[48] = {
        ORVN_ALG_HASH1,
        ORVN_ALG_SHA1,
        ORVN_ALG_SHA256,
        0,
        0,
        0,
        0,  // 1..7
        ORVN_ALG_AES128,
        ORVN_ALG_AES128,
        ORVN_ALG_AES192,
        ORVN_ALG_AES256,  // 8..11
        0,
        0,
        0,
        0,
        0,  // 12..16
        ORVN_ALG_CMAC,
        1032,
        1033,
        1034,
        1035,
        1036,  // 17..22
        0,
        ORVN_ALG_PRNG,
        0,
        0,
        0,
        0,
        0,
        0,
        0,  // 23..31
        ORVN_ALG_RSA,
        ORVN_ALG_RSA512,
        ORVN_ALG_RSA1024,
        ORVN_ALG_RSA2048,  // 32..35
        ORVN_ALG_RSA3072,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,            // 36..47
        ORVN_ALG_DH,  // 48
    };
    // Without this test id 0 would read in front of the table. Id 11 reads table[10], AES-256, and
    // ids 8 and 9 both give AES-128. An id out of range gives the same 0 as one without a platform
    // algorithm.
    if (algId < 1 || algId > 48) return 0;
    return table[algId - 1];
}

int32_t ConvertAesMode(int32_t modeWord)
{
    // The low 12 bits select the block mode; the bits above must equal one direction exactly, or
    // the result is 0xFFFF.
    int32_t block = modeWord & 0x0FFF;
    if (block < CM_ECB || block > CM_CTR) return 0xFFFF;
    // The plain offset works only while the platform numbers its modes in the same order as CM_ECB
    // to CM_CTR; decryption lies 10 higher.
    if ((modeWord & ~0x0FFF) == CM_ENCRYPT) return block + 1110;
    if ((modeWord & ~0x0FFF) == CM_DECRYPT) return block + 1120;
    return 0xFFFF;
}

int32_t ConvertPadding(int32_t padding)
{
    switch (padding) {
        case 0x8100:
            return 0x4B1;
        case 0x8200:
            return 0x4B2;
        case 0x8300:
            return 0x4B3;
        case CM_NO_PADDING:
            return ORVN_PAD_NONE;
        case CM_RSAES_PKCS15:
            return ORVN_PAD_RSAES_PKCS15;
        case 0x8A00:
            return 0x8A00;  // no settled platform value
        default:
            break;
    }
    // What is left is a scheme in the high byte and a hash id in the low byte. A bare 0x8A00 was
    // answered above, so that family gets here only with a hash.
    int32_t family = padding & 0xFF00;
    int32_t hash = padding & 0x00FF;
    int32_t scheme = family == 0x8900   ? ORVN_PAD_RSAES_OAEP
                     : family == 0x8A00 ? ORVN_PAD_RSA_OTHER
                     : family == 0x8B00 ? ORVN_PAD_RSASSA_PSS
                                        : 0;
    if (scheme == 0 || hash > CM_SHA256) return ORVN_PAD_NONE;
    if (hash == 0) return scheme;
    // The platform hash id goes above bit 15 and the scheme below: 0x8902 splits into 0x8900 and
    // hash 2, giving ORVN_ALG_SHA1 << 16 combined with the OAEP value.
    return (ConvertAlgId(hash) << 16) | scheme;
}

// The context must not hold live containers on entry, because its fields are cleared without being
// released.
int wrInitWrapper(WrapperContext* wrapper, int32_t aesAlgId, int32_t macAlgId, int32_t hashAlgId,
                  int32_t prngAlgId, int32_t rsaAlgId, int32_t dhAlgId)
{
    CM_CHECK_NULL(wrapper, "wrapper");
    *wrapper = WrapperContext{};
    wrapper->AesContainer = create_OrvaneContainer(ConvertAlgId(aesAlgId));
    // The one-block calls need AES-128 whatever aesAlgId is. If that is the main algorithm
    // already, both fields point to one container.
    wrapper->Aes128Container = aesAlgId == CM_AES128
                                   ? wrapper->AesContainer
                                   : create_OrvaneContainer(ConvertAlgId(CM_AES128));
    wrapper->MacContainer = create_OrvaneContainer(ConvertAlgId(macAlgId));
    wrapper->HashContainer = create_OrvaneContainer(ConvertAlgId(hashAlgId));
    wrapper->Sha160Container = hashAlgId == CM_SHA1 ? wrapper->HashContainer
                                                    : create_OrvaneContainer(ConvertAlgId(CM_SHA1));
    wrapper->PrngContainer = create_OrvaneContainer(ConvertAlgId(prngAlgId));
    wrapper->RsaContainer = create_OrvaneContainer(ConvertAlgId(rsaAlgId));
    if (dhAlgId != 0) wrapper->DhContainer = create_OrvaneContainer(ConvertAlgId(dhAlgId));

    if (wrapper->AesContainer == nullptr || wrapper->Aes128Container == nullptr ||
        wrapper->MacContainer == nullptr || wrapper->HashContainer == nullptr ||
        wrapper->Sha160Container == nullptr || wrapper->PrngContainer == nullptr ||
        wrapper->RsaContainer == nullptr || (dhAlgId != 0 && wrapper->DhContainer == nullptr)) {
        // Containers created before the failure stay in the context, where wrFinalizeWrapper can
        // release them.
        QOR_LOGE("Orvane init fail");
        return QOR_ERROR;
    }
    // Has to follow the null check, since it writes through RsaContainer.
    wrapper->RsaContainer->rsaSlot = nullptr;
    return 0;
}

int wrStartPlatform(uint32_t options)
{
    int rc = orvane_Start(options);
    if (rc != 0) QOR_LOG_CALL_FAIL("orvane_Start", "options", rc);
    return rc;
}

void wrFinalizeWrapper(WrapperContext* wrapper)
{
    if (wrapper == nullptr) return;
    // A shared container must be destroyed once only, so the alias is compared while both pointers
    // are still valid. The SHA-1 and hash pair below follows the same rule.
    if (wrapper->Aes128Container != wrapper->AesContainer) {
        destroy_OrvaneContainer(wrapper->Aes128Container);
    }
    destroy_OrvaneContainer(wrapper->AesContainer);
    destroy_OrvaneContainer(wrapper->MacContainer);
    if (wrapper->Sha160Container != wrapper->HashContainer) {
        destroy_OrvaneContainer(wrapper->Sha160Container);
    }
    destroy_OrvaneContainer(wrapper->HashContainer);
    destroy_OrvaneContainer(wrapper->PrngContainer);
    destroy_OrvaneContainer(wrapper->RsaContainer);
    // Null if wrInitWrapper was given dhAlgId 0. The reset that follows keeps a second call from
    // destroying the same containers again.
    destroy_OrvaneContainer(wrapper->DhContainer);
    *wrapper = WrapperContext{};
}
