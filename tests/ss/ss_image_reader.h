// ss_image_reader: an independent reader and writer of storage images for
// the tests, built from the byte layout with OpenSSL (AES-128-CTR, AES-CMAC,
// SHA-1, SHA-256) and the provisioned material, never from the storage code
// under test. A layout mistake in the storage code therefore shows up as a
// decoding failure here instead of hiding behind a round trip.
#pragma once

#include <openssl/evp.h>
#include <openssl/params.h>
#include <string.h>

#include <string>
#include <vector>

#include "provisioned_set.h"
#include "wbaes_cmac.h"

namespace ssreader {

using Bytes = std::vector<unsigned char>;

inline Bytes Digest(const EVP_MD* md, const unsigned char* p, size_t n)
{
    Bytes out(EVP_MD_size(md));
    unsigned int len = 0;
    EVP_Digest(p, n, out.data(), &len, md, nullptr);
    return out;
}

inline Bytes Cmac(const Bytes& key, const Bytes& msg)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t outLen = 0;
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, msg.data(), msg.size());
    EVP_MAC_final(ctx, out.data(), &outLen, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// AES-128-CTR of data under key with the 16-byte initial counter block iv.
inline Bytes Ctr(const Bytes& key, const unsigned char* iv, const Bytes& data)
{
    Bytes out(data.size());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(c);
    return out;
}

inline uint32_t Be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void PutBe32(unsigned char* p, uint32_t v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

// The keys and the device hash as the provisioned material defines them.
struct Keys {
    Bytes cmacKey, masterKey, deviceHash;
};

inline Keys ProvisionedKeys()
{
    Keys k;
    k.cmacKey.resize(16);
    uint32_t len = 0;
    WBAES_CMAC_getMAC(cmacSeedValue, CMAC_SEED_SIZE, k.cmacKey.data(), &len);
    Bytes h = Digest(EVP_sha256(), defaultDeviceId, PROVISIONED_DEV_ID_SIZE);
    k.masterKey = Cmac(k.cmacKey, h);
    k.deviceHash = Digest(EVP_sha1(), defaultDeviceId, PROVISIONED_DEV_ID_SIZE);
    return k;
}

// The provisioned keys, derived once per test program.
inline const Keys& K()
{
    static const Keys keys = ProvisionedKeys();
    return keys;
}

struct Record {
    Bytes name, value, iv;
    size_t offset = 0;  // in the record area
};

struct Image {
    std::string error;  // empty when the image decoded cleanly
    Bytes ival;
    uint32_t areaLen = 0, count = 0;
    std::vector<Record> records;
    bool tailZero = false;  // every byte after the record area is zero
};

// Decodes a whole image: header, MAC, every record (name and value as one
// CTR stream under the record IV) and the zero tail.
inline Image Decode(const Bytes& img, const Keys& k)
{
    Image out;
    if (img.size() < 44) return out.error = "short", out;
    out.ival.assign(img.begin(), img.begin() + 20);
    Bytes counters = Ctr(k.masterKey, img.data(), Bytes(img.begin() + 36, img.begin() + 44));
    out.areaLen = Be32(counters.data());
    out.count = Be32(counters.data() + 4);
    if (uint64_t(out.areaLen) + 44 > img.size()) return out.error = "area too long", out;
    Bytes macIn = counters;
    macIn.insert(macIn.end(), img.begin() + 44, img.begin() + 44 + out.areaLen);
    if (Cmac(k.cmacKey, macIn) != Bytes(img.begin() + 20, img.begin() + 36))
        return out.error = "mac", out;
    const unsigned char* area = img.data() + 44;
    size_t off = 0;
    while (off < out.areaLen) {
        if (out.areaLen - off < 24) return out.error = "record header", out;
        uint32_t n = Be32(area + off), d = Be32(area + off + 4);
        if (uint64_t(n) + d > out.areaLen - off - 24) return out.error = "record body", out;
        Record r;
        r.offset = off;
        r.iv.assign(area + off + 8, area + off + 24);
        Bytes body = Ctr(k.masterKey, r.iv.data(), Bytes(area + off + 24, area + off + 24 + n + d));
        r.name.assign(body.begin(), body.begin() + n);
        r.value.assign(body.begin() + n, body.end());
        out.records.push_back(r);
        off += 24 + size_t(n) + d;
    }
    if (out.records.size() != out.count) return out.error = "count", out;
    out.tailZero = true;
    for (size_t i = 44 + out.areaLen; i < img.size(); i++) out.tailZero &= img[i] == 0;
    return out;
}

// A raw record for Encode: the stored N and D may disagree with the bytes.
struct RawRecord {
    Bytes name, value;
    Bytes iv = Bytes(16, 0x11);
};

// Builds an image of capacity bytes holding the records, with a valid MAC
// over the counters given (which need not match the records).
inline Bytes EncodeArea(const Keys& k, size_t capacity, const Bytes& area, uint32_t areaLen,
                        uint32_t count)
{
    Bytes img(capacity, 0);
    memcpy(img.data(), k.deviceHash.data(), 20);
    if (!area.empty()) memcpy(img.data() + 44, area.data(), area.size());
    Bytes counters(8);
    PutBe32(counters.data(), areaLen);
    PutBe32(counters.data() + 4, count);
    Bytes macIn = counters;
    macIn.insert(macIn.end(), img.begin() + 44,
                 img.begin() + 44 + std::min<size_t>(areaLen, capacity - 44));
    Bytes mac = Cmac(k.cmacKey, macIn);
    memcpy(img.data() + 20, mac.data(), 16);
    Bytes enc = Ctr(k.masterKey, img.data(), counters);
    memcpy(img.data() + 36, enc.data(), 8);
    return img;
}

inline Bytes RecordBytes(const Keys& k, const RawRecord& r)
{
    Bytes rec(24);
    PutBe32(rec.data(), static_cast<uint32_t>(r.name.size()));
    PutBe32(rec.data() + 4, static_cast<uint32_t>(r.value.size()));
    memcpy(rec.data() + 8, r.iv.data(), 16);
    Bytes body = r.name;
    body.insert(body.end(), r.value.begin(), r.value.end());
    Bytes enc = Ctr(k.masterKey, r.iv.data(), body);
    rec.insert(rec.end(), enc.begin(), enc.end());
    return rec;
}

inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace ssreader
