// import_key_command: `qorutil import-key`, which puts a product line's
// model key and certificate into a secure storage in the form the policy
// signer reads: "QOR_Model_key" as the modulus n then the private exponent
// d, each big-endian and left-padded to 256 bytes, and "QOR_Model_cert" as
// the certificate's PEM text. Every check runs before the storage is
// opened for the change, so a refused input leaves the file untouched; both
// properties then reach the file in one atomic replacement.
#include <json-c/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "command_options.h"
#include "input_files.h"
#include "json_output.h"
#include "model_key.h"
#include "private_key_file.h"
#include "qor_scope.h"
#include "qor_wipe.h"
#include "qorutil.h"
#include "qorutil_commands.h"
#include "signature_check.h"
#include "ssAPI.h"
#include "storage_session.h"

namespace {

const char kCommand[] = "import-key";
constexpr size_t kMaxKeyFile = 1u << 20;
constexpr size_t kMaxCertFile = 1u << 20;

void printHelp()
{
    printf(
        "Usage: qorutil import-key -p STORAGE --key KEY --cert CERT\n"
        "                          [--passphrase-file FILE] [--allow-expired] [--json]\n"
        "\n"
        "Stores a model's RSA-2048 private key as \"QOR_Model_key\" and its certificate\n"
        "as \"QOR_Model_cert\" in the secure storage, for QorTool policyGen to sign with.\n"
        "\n"
        "  -p STORAGE              the secure storage file (made by QorTool ssGen)\n"
        "  --key KEY               the private key, PEM or DER: PKCS #1, PKCS #8 or\n"
        "                          encrypted PKCS #8\n"
        "  --cert CERT             the X.509 certificate of that key, PEM or DER\n"
        "  --passphrase-file FILE  the first line of FILE opens an encrypted key;\n"
        "                          without it the passphrase is asked on the terminal\n"
        "  --allow-expired         import a certificate that has expired\n"
        "  --json                  print the result as a JSON object\n"
        "\n"
        "Refused, leaving the storage untouched: a key that is not RSA-2048 or whose\n"
        "parts do not agree, a certificate whose public key is not the key's, a\n"
        "wrong passphrase, a certificate that is not valid yet or has expired, a\n"
        "certificate that may not sign (keyUsage without digitalSignature,\n"
        "extendedKeyUsage without codeSigning or anyExtendedKeyUsage, a CA).\n"
        "\n"
        "Exit status: 0 imported, 1 refused, 2 bad usage or unreadable input.\n");
}

struct Arguments {
    const char* storage = nullptr;
    const char* keyPath = nullptr;
    const char* certPath = nullptr;
    const char* passphraseFile = nullptr;
    bool allowExpired = false;
    bool asJson = false;
};

// What was read and checked, ready to be stored.
struct ModelKey {
    unsigned char bytes[POLICY_MODEL_KEY_BYTES];  // n then d
    std::string certPem;
    std::string subject;
    std::string notAfter;
};

bool parseArguments(int argc, char** argv, Arguments* a)
{
    const QuOption options[] = {
        {"storage", 'p', &a->storage, nullptr},
        {"key", 0, &a->keyPath, nullptr},
        {"cert", 0, &a->certPath, nullptr},
        {"passphrase-file", 0, &a->passphraseFile, nullptr},
        {"allow-expired", 0, nullptr, &a->allowExpired},
        {"json", 0, nullptr, &a->asJson},
    };
    std::vector<const char*> extra;
    if (!QuParseOptions(kCommand, argc, argv, options, 6, &extra)) return false;
    if (!extra.empty()) {
        QuError("%s: unexpected argument '%s'", kCommand, extra[0]);
        return false;
    }
    if (a->storage == nullptr || a->keyPath == nullptr || a->certPath == nullptr) {
        QuError(
            "%s: -p STORAGE, --key KEY and --cert CERT are all needed (see 'qorutil %s "
            "--help')",
            kCommand, kCommand);
        return false;
    }
    return true;
}

// Reads the key file; QU_EXIT_OK and *key set, or the exit status.
int loadKey(const Arguments& a, EVP_PKEY** key)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "key file", a.keyPath, kMaxKeyFile, &file)) return QU_EXIT_USAGE;
    std::string why;
    QuPassphraseSource source = {a.passphraseFile, a.keyPath};
    QuKeyLoadResult rc = QuLoadPrivateKey(file.data, file.sz, source, key, &why);
    ByteBufWipe(&file);
    if (rc == QU_KEY_OK) return QU_EXIT_OK;
    QuError("%s: %s: %s", kCommand, a.keyPath, why.c_str());
    return rc == QU_KEY_WRONG_PASSPHRASE ? QU_EXIT_CHECK_FAILED : QU_EXIT_USAGE;
}

// Empty when the key is an RSA-2048 private key, else why not.
std::string keyRefusal(EVP_PKEY* key)
{
    std::string refusal = QuModelKeyRefusal(key);
    if (!refusal.empty()) return refusal;
    // The parts of the key must agree with each other (n = pq, d inverts e,
    // the CRT values): a key with a wrong d would sign nothing that verifies.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool consistent = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    ERR_clear_error();
    if (!consistent)
        return "the key is not a consistent RSA key pair (as 'openssl rsa -check' would say)";
    return "";
}

// n then d into out, each left-padded to 256 bytes. The copy of d is
// cleared as it is freed.
bool exportModelKey(EVP_PKEY* key, unsigned char* out)
{
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    const int part = static_cast<int>(POLICY_MODEL_KEY_PART_BYTES);
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
              BN_bn2binpad(n, out, part) == part && BN_bn2binpad(d, out + part, part) == part;
    BN_free(n);
    BN_clear_free(d);
    ERR_clear_error();
    if (!ok) QorWipe(out, POLICY_MODEL_KEY_BYTES);
    return ok;
}

// Reads and checks the certificate against the key; QU_EXIT_OK or the exit
// status, with the reason printed.
int loadCertificate(const Arguments& a, EVP_PKEY* key, ModelKey* model)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "certificate", a.certPath, kMaxCertFile, &file)) return QU_EXIT_USAGE;
    X509* cert = QuParseCertificate(file.data, file.sz);
    ByteBufWipe(&file);
    if (cert == nullptr) {
        QuError("%s: %s: not an X.509 certificate in PEM or DER form", kCommand, a.certPath);
        return QU_EXIT_USAGE;
    }
    int status = QU_EXIT_OK;
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
    model->notAfter = QuCertificateTime(notAfter);
    model->subject = QuCertificateSubject(cert);
    if (EVP_PKEY_eq(X509_get0_pubkey(cert), key) != 1) {
        QuError("%s: the certificate's public key is not the key's (%s does not belong to %s)",
                kCommand, a.certPath, a.keyPath);
        status = QU_EXIT_CHECK_FAILED;
    } else if (X509_cmp_current_time(notBefore) >= 0) {
        // 0 is a time that cannot be read; either way it is not valid yet.
        QuError("%s: the certificate is not valid before %s", kCommand,
                QuCertificateTime(notBefore).c_str());
        status = QU_EXIT_CHECK_FAILED;
    } else if (!a.allowExpired && X509_cmp_current_time(notAfter) <= 0) {
        QuError("%s: the certificate expired on %s (--allow-expired imports it anyway)", kCommand,
                model->notAfter.c_str());
        status = QU_EXIT_CHECK_FAILED;
    } else if (std::string purpose = QuSignerPurposeRefusal(cert); !purpose.empty()) {
        QuError("%s: %s: %s", kCommand, a.certPath, purpose.c_str());
        status = QU_EXIT_CHECK_FAILED;
    } else {
        model->certPem = QuCertificatePem(cert);
        if (model->certPem.empty()) {
            QuError("%s: cannot write the certificate as PEM text", kCommand);
            status = QU_EXIT_USAGE;
        }
    }
    X509_free(cert);
    ERR_clear_error();
    return status;
}

// Reads and checks both files into model; QU_EXIT_OK or the exit status.
int prepareModelKey(const Arguments& a, ModelKey* model)
{
    EVP_PKEY* key = nullptr;
    int status = loadKey(a, &key);
    if (status != QU_EXIT_OK) return status;
    std::string refusal = keyRefusal(key);
    if (!refusal.empty()) {
        QuError("%s: %s: %s", kCommand, a.keyPath, refusal.c_str());
        status = QU_EXIT_CHECK_FAILED;
    } else {
        status = loadCertificate(a, key, model);
    }
    if (status == QU_EXIT_OK && !exportModelKey(key, model->bytes)) {
        QuError("%s: %s: the key has no private exponent", kCommand, a.keyPath);
        status = QU_EXIT_CHECK_FAILED;
    }
    EVP_PKEY_free(key);
    return status;
}

// Both properties go into the image, then the session replaces the file
// once with an image holding both. The plain key bytes are wiped as soon
// as the image holds them, before the file is written.
int storeModelKey(QuStorage* storage, ModelKey* model)
{
    SSCryptoContext* ctx = storage->session.ctx;
    int rc = ssWriteProperty(ctx, reinterpret_cast<const unsigned char*>(POLICY_MODEL_KEY_NAME),
                             POLICY_MODEL_KEY_NAME_LEN, model->bytes, POLICY_MODEL_KEY_BYTES);
    QorWipe(model->bytes, sizeof model->bytes);
    if (rc == 0)
        rc = ssWriteProperty(ctx, reinterpret_cast<const unsigned char*>(POLICY_MODEL_CERT_NAME),
                             POLICY_MODEL_CERT_NAME_LEN,
                             reinterpret_cast<const unsigned char*>(model->certPem.data()),
                             static_cast<uint32_t>(model->certPem.size()));
    if (rc == 0) rc = QuCommitStorage(storage);
    return rc;
}

void printResult(const Arguments& a, const ModelKey& model)
{
    if (!a.asJson) {
        printf("%s: imported %s (%u bytes) and %s (%zu bytes) for \"%s\", valid until %s\n",
               a.storage, POLICY_MODEL_KEY_NAME, POLICY_MODEL_KEY_BYTES, POLICY_MODEL_CERT_NAME,
               model.certPem.size(), model.subject.c_str(), model.notAfter.c_str());
        return;
    }
    json_object* o = json_object_new_object();
    json_object_object_add(o, "storage", json_object_new_string(a.storage));
    json_object* names = json_object_new_array();
    json_object_array_add(names, json_object_new_string(POLICY_MODEL_KEY_NAME));
    json_object_array_add(names, json_object_new_string(POLICY_MODEL_CERT_NAME));
    json_object_object_add(o, "imported", names);
    json_object_object_add(o, "subject", json_object_new_string(model.subject.c_str()));
    json_object_object_add(o, "notAfter", json_object_new_string(model.notAfter.c_str()));
    QuPrintJson(o);
}

}  // namespace

int QuImportKeyCommand(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        printHelp();
        return QU_EXIT_OK;
    }
    Arguments a;
    if (!parseArguments(argc, argv, &a)) return QU_EXIT_USAGE;
    ModelKey model;
    QorScopeExit wipeKey([&] { QorWipe(model.bytes, sizeof model.bytes); });
    int status = prepareModelKey(a, &model);
    if (status != QU_EXIT_OK) return status;
    QuStorage storage;
    if (!QuOpenStorageForChange(kCommand, a.storage, &storage)) return QU_EXIT_USAGE;
    int rc = storeModelKey(&storage, &model);
    QuCloseStorage(&storage);
    if (rc != 0) {
        QuError("%s: cannot store the key in '%s' (%d); the file is unchanged", kCommand, a.storage,
                rc);
        return QU_EXIT_CHECK_FAILED;
    }
    printResult(a, model);
    return QU_EXIT_OK;
}
