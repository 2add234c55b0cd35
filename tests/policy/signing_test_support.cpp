// signing_test_support: see signing_test_support.h.
#include "signing_test_support.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "elf_test_support.h"

namespace {

// Runs the openssl command line and libcrypto to give tests key files, and takes signed policies
// apart so that their signatures can be checked. Paths go into shell commands between single
// quotes, and a command counts as successful only when ShellStatus returns 0. TestModelKey fills
// one static record that later calls share, while OpensslVerifies passes its inputs to openssl
// through files in a scratch directory.
std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int ShellStatus(const std::string& command)
{
    int status = system(command.c_str());
    // The raw status packs the exit code with signal bits, so exit 3 arrives as 0x300 on Linux and
    // is unpacked to 3.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path)
{
    // A file that can't be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    // The stream's destructor flushes and closes the file on return, so a command started next
    // sees the whole text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void MakeRsaKeyAndCert(const std::string& dir, const std::string& name, int bits,
                       std::string* keyPath, std::string* certPath)
{
    *keyPath = dir + "/" + name + ".key.pem";
    *certPath = dir + "/" + name + ".cert.pem";
    // A failed ASSERT returns from this function only; the caller carries on with both paths
    // already set.
    ASSERT_EQ(ShellStatus("openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                          std::to_string(bits) + " -out " + shellQuoted(*keyPath)),
              0);
    ASSERT_EQ(ShellStatus("openssl req -new -x509 -key " + shellQuoted(*keyPath) + " -subj '/CN=" +
                          name + "' -days 2 -addext basicConstraints=critical,CA:FALSE -out " +
                          shellQuoted(*certPath)),
              0);
}

Bytes ModelKeyBytes(const std::string& keyPemPath)
{
    Bytes out(512, 0);
    FILE* f = fopen(keyPemPath.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    // The chain stops at the first failure. BN_bn2binpad returns -1 for a number over 256 bytes,
    // so a 3072-bit key fails here, and the unwritten part of out stays zero.
    bool ok = key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
              BN_bn2binpad(n, out.data(), 256) == 256 &&
              BN_bn2binpad(d, out.data() + 256, 256) == 256;
    EXPECT_TRUE(ok) << keyPemPath;
    BN_free(n);
    BN_free(d);
    EVP_PKEY_free(key);
    return out;
}

const ModelKeyFiles& TestModelKey()
{
    static ModelKeyFiles files;
    // keyPem doubles as the "already made" mark. It is set before openssl runs, so a failed first
    // attempt isn't repeated.
    if (!files.keyPem.empty()) return files;
    std::string dir = ScratchDir();
    MakeRsaKeyAndCert(dir, "model", 2048, &files.keyPem, &files.certPem);
    files.pubPem = dir + "/model.pub.pem";
    EXPECT_EQ(ShellStatus("openssl pkey -in " + shellQuoted(files.keyPem) + " -pubout -out " +
                          shellQuoted(files.pubPem)),
              0);
    files.modelKey = ModelKeyBytes(files.keyPem);
    files.certText = ReadText(files.certPem);
    return files;
}

SignedParts ReadSignedParts(const Bytes& policyFile)
{
    SignedParts parts;
    std::string text(policyFile.begin(), policyFile.end());
    json_object* root = json_tokener_parse(text.c_str());
    json_object* content = nullptr;
    json_object* integrity = nullptr;
    if (root == nullptr || !json_object_object_get_ex(root, "Content", &content)) {
        // json_object_put accepts null, so this covers both unparsable text and a missing
        // "Content".
        json_object_put(root);
        return parts;
    }
    parts.parsed = true;
    // The returned text belongs to the json object, so it is copied into parts before root is
    // released.
    parts.plainContent = json_object_to_json_string_ext(content, JSON_C_TO_STRING_PLAIN);
    parts.spacedWhole = json_object_to_json_string_ext(root, JSON_C_TO_STRING_SPACED);
    json_object* field = nullptr;
    if (json_object_object_get_ex(root, "Integrity", &integrity)) {
        if (json_object_object_get_ex(integrity, "Cert", &field))
            parts.cert = json_object_get_string(field);
        if (json_object_object_get_ex(integrity, "Sign", &field))
            parts.signHex = json_object_get_string(field);
    }
    json_object_put(root);
    return parts;
}

bool OpensslVerifies(const std::string& pubPem, const Bytes& message, const Bytes& signature)
{
    std::string dir = ScratchDir();
    WriteBytes(dir + "/message.bin", message);
    WriteBytes(dir + "/signature.bin", signature);
    std::string hash = dir + "/message.sha256";
    // pkeyutl is given the 32-byte digest, not the message, so the hash is made first.
    if (ShellStatus("openssl dgst -sha256 -binary -out " + shellQuoted(hash) + " " +
                    shellQuoted(dir + "/message.bin")) != 0)
        return false;
    return ShellStatus("openssl pkeyutl -verify -pubin -inkey " + shellQuoted(pubPem) + " -in " +
                       shellQuoted(hash) + " -sigfile " + shellQuoted(dir + "/signature.bin") +
                       " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss"
                       " -pkeyopt rsa_pss_saltlen:32 > /dev/null 2>&1") == 0;
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Takes two digits per byte: "0aFF" gives 0x0A, 0xFF. An odd last digit is dropped, and stoul
    // throws when a pair doesn't start with a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}
