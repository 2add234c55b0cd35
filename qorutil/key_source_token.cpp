// key_source_token: a private key on a PKCS#11 token, named by an RFC 7512
// URI and reached through libp11's OpenSSL engine (Debian's
// libengine-pkcs11-openssl) and the token's PKCS#11 module. The token
// signs; the key never leaves it. On Debian 12 libp11 is offered to OpenSSL
// 3 only as an engine, whose interface OpenSSL marks deprecated, so this one
// file asks for that interface explicitly. Before the engine is given the
// module, token_probe asks the module itself what would stand in the way,
// so that each failure has its own message; the engine's own lines on
// standard error are caught and passed on under qorutil's prefix.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <errno.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "byte_buf.h"
#include "input_files.h"
#include "key_sources.h"
#include "qor_wipe.h"
#include "qorutil.h"
#include "signature_check.h"
#include "token_probe.h"

namespace {

constexpr size_t kMaxPinFile = 4096;
const char kScheme[] = "pkcs11:";

struct TokenState {
    QuOpenSslKey held;
    ENGINE* engine;
    PolicySigner openSsl;  // signs with held, through the engine
    const char* command;   // for the engine's lines
};

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= text.size()) {
        size_t at = text.find(by, from);
        if (at == std::string::npos) at = text.size();
        if (at > from) parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return parts;
}

std::string attributeName(const std::string& attribute)
{
    return attribute.substr(0, attribute.find('='));
}

// The URI of the certificate object beside the key: the same token and id
// (or label, when the key's URI names no id), of type "cert".
std::string certificateUri(const std::string& keyUri)
{
    std::string rest = keyUri.substr(sizeof kScheme - 1);
    size_t q = rest.find('?');
    std::string query = q != std::string::npos ? rest.substr(q) : "";
    std::vector<std::string> path = split(rest.substr(0, q), ';');
    bool hasId = false;
    for (const std::string& a : path) hasId = hasId || attributeName(a) == "id";
    std::string uri = kScheme;
    for (const std::string& a : path) {
        std::string name = attributeName(a);
        if (name == "type" || (hasId && name == "object")) continue;
        uri += a + ";";
    }
    return uri + "type=cert" + query;
}

// The first line of the PIN file into pin (wiped by the caller).
bool readPin(const char* command, const char* path, std::string* pin)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(command, "PIN file", path, kMaxPinFile, &file)) return false;
    size_t len = 0;
    while (len < file.sz && file.data[len] != '\n' && file.data[len] != '\r') ++len;
    pin->assign(reinterpret_cast<const char*>(file.data), len);
    ByteBufWipe(&file);
    return true;
}

void wipeString(std::string* s)
{
    if (!s->empty()) QorWipe(&(*s)[0], s->size());
    s->clear();
}

// libp11's engine writes its diagnostics straight to standard error. While
// it works they go to a memory file instead, and are then passed on as
// remarks under qorutil's prefix (control characters shown as '?').
struct EngineLines {
    int saved = -1;
    int file = -1;
};

void catchEngineLines(EngineLines* c)
{
    fflush(stderr);
    c->file = memfd_create("pkcs11-engine-lines", MFD_CLOEXEC);
    if (c->file < 0) return;
    c->saved = dup(STDERR_FILENO);
    if (c->saved < 0 || dup2(c->file, STDERR_FILENO) < 0) {
        if (c->saved >= 0) close(c->saved);
        close(c->file);
        c->saved = c->file = -1;
    }
}

void passOnEngineLines(const char* command, EngineLines* c)
{
    if (c->file < 0) return;
    fflush(stderr);
    dup2(c->saved, STDERR_FILENO);
    close(c->saved);
    char text[8192];
    ssize_t n = pread(c->file, text, sizeof text, 0);
    struct stat st;
    const off_t total = fstat(c->file, &st) == 0 ? st.st_size : 0;
    close(c->file);
    c->saved = c->file = -1;
    if (n <= 0) return;
    std::string all(text, static_cast<size_t>(n));
    for (const std::string& line : split(all, '\n')) {
        std::string shown = line;
        for (char& ch : shown)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
        QuNote("%s: PKCS#11 engine: %s", command, shown.c_str());
    }
    if (total > n)
        QuNote("%s: PKCS#11 engine: (%lld more bytes of its output not shown)", command,
               static_cast<long long>(total - n));
}

// Loads the engine with the module (checked and probed already); null,
// with the reason printed.
ENGINE* startEngine(const char* command, const std::string& module)
{
    ENGINE* e = ENGINE_by_id("pkcs11");
    if (e == nullptr) {
        QuError(
            "%s: the PKCS#11 engine of libp11 cannot be loaded (is "
            "libengine-pkcs11-openssl installed?)",
            command);
        return nullptr;
    }
    if (ENGINE_ctrl_cmd_string(e, "MODULE_PATH", module.c_str(), 0) != 1) {
        QuError("%s: %s: the PKCS#11 engine refuses this module path", command, module.c_str());
        ENGINE_free(e);
        return nullptr;
    }
    if (ENGINE_init(e) != 1) {
        QuError("%s: %s: the PKCS#11 engine cannot start with this module", command,
                module.c_str());
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

X509* tokenCertificate(ENGINE* e, const std::string& uri)
{
    struct {
        const char* s_slot_cert_id;
        X509* cert;
    } parms = {uri.c_str(), nullptr};
    if (ENGINE_ctrl_cmd(e, "LOAD_CERT_CTRL", 0, &parms, nullptr, 1) != 1) return nullptr;
    return parms.cert;
}

// The token signs through the engine, which may print while it does.
int signOnToken(void* state, const char* message, uint32_t messageLen, unsigned char* signature,
                PolicySignStep* failed)
{
    TokenState* s = static_cast<TokenState*>(state);
    EngineLines lines;
    catchEngineLines(&lines);
    int rc = s->openSsl.sign(s->openSsl.state, message, messageLen, signature, failed);
    passOnEngineLines(s->command, &lines);
    return rc;
}

int certificateOfToken(void* state, char** certText, PolicySignStep* failed)
{
    TokenState* s = static_cast<TokenState*>(state);
    return s->openSsl.certificate(s->openSsl.state, certText, failed);
}

void releaseToken(QuKeySource* source)
{
    TokenState* s = static_cast<TokenState*>(source->state);
    EVP_PKEY_free(s->held.key);
    ENGINE_finish(s->engine);
    ENGINE_free(s->engine);
    delete s;
}

// The key and its certificate; QU_EXIT_OK, or the status with the reason
// printed and nothing held.
int loadFromToken(const char* command, ENGINE* e, const char* uri, const char* certPath,
                  EVP_PKEY** key, X509** cert)
{
    EngineLines lines;
    catchEngineLines(&lines);
    *key = ENGINE_load_private_key(e, uri, UI_OpenSSL(), nullptr);
    passOnEngineLines(command, &lines);
    if (*key == nullptr) {
        QuError(
            "%s: %s: the PKCS#11 engine could not use this key (no terminal to ask for "
            "the PIN? use --pin-file)",
            command, uri);
        return QU_EXIT_CHECK_FAILED;
    }
    std::string refusal = QuModelKeyRefusal(*key);
    if (!refusal.empty()) {
        QuError("%s: %s: %s", command, uri, refusal.c_str());
        return QU_EXIT_CHECK_FAILED;
    }
    if (certPath != nullptr) {
        *cert = QuLoadCertificateFile(command, certPath);
        if (*cert == nullptr) return QU_EXIT_USAGE;
    } else {
        std::string certUri = certificateUri(uri);
        EngineLines certLines;
        catchEngineLines(&certLines);
        *cert = tokenCertificate(e, certUri);
        passOnEngineLines(command, &certLines);
        if (*cert == nullptr) {
            QuError(
                "%s: %s: the token holds no certificate for this key (give --cert, or write the "
                "certificate to the token with the key's id: docs/signing.md)",
                command, certUri.c_str());
            return QU_EXIT_CHECK_FAILED;
        }
    }
    if (EVP_PKEY_eq(X509_get0_pubkey(*cert), *key) != 1) {
        QuError("%s: %s is not the certificate of the token's key (its public key differs)",
                command, certPath != nullptr ? certPath : "the token's certificate");
        return QU_EXIT_CHECK_FAILED;
    }
    return QU_EXIT_OK;
}

}  // namespace

int QuOpenTokenSource(const char* command, const char* uri, const char* module, const char* pinFile,
                      const char* certPath, QuKeySource* source)
{
    if (strncmp(uri, kScheme, sizeof kScheme - 1) != 0) {
        QuError("%s: '%s' is not a pkcs11: URI", command, uri);
        return QU_EXIT_USAGE;
    }
    if (strstr(uri, "pin-value=") != nullptr) {
        QuError(
            "%s: the URI holds a PIN (pin-value): a PIN on the command line is seen by "
            "every user; put it in a file and give --pin-file",
            command);
        return QU_EXIT_USAGE;
    }
    std::string modulePath;
    if (!QuCheckModulePath(command, module, &modulePath)) return QU_EXIT_USAGE;
    if (pinFile != nullptr && !QuCheckPinFile(command, pinFile)) return QU_EXIT_USAGE;
    std::string pin;
    if (pinFile != nullptr && !readPin(command, pinFile, &pin)) return QU_EXIT_USAGE;
    if (pinFile != nullptr && pin.empty()) {
        QuError("%s: PIN file '%s' is empty (its first line is the PIN)", command, pinFile);
        return QU_EXIT_USAGE;
    }
    int probed = QuProbeToken(command, modulePath.c_str(), uri, pinFile,
                              pinFile != nullptr ? &pin : nullptr);
    if (probed != QU_EXIT_OK) {
        wipeString(&pin);
        return probed;
    }
    EngineLines lines;
    catchEngineLines(&lines);
    ENGINE* e = startEngine(command, modulePath);
    passOnEngineLines(command, &lines);
    if (e == nullptr) {
        wipeString(&pin);
        return QU_EXIT_USAGE;
    }
    if (pinFile != nullptr && ENGINE_ctrl_cmd_string(e, "PIN", pin.c_str(), 0) != 1) {
        QuError("%s: the PKCS#11 engine refuses the PIN of %s", command, pinFile);
        wipeString(&pin);
        ENGINE_finish(e);
        ENGINE_free(e);
        return QU_EXIT_USAGE;
    }
    wipeString(&pin);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    int status = loadFromToken(command, e, uri, certPath, &key, &cert);
    ERR_clear_error();
    if (status != QU_EXIT_OK) {
        X509_free(cert);
        EVP_PKEY_free(key);
        ENGINE_finish(e);
        ENGINE_free(e);
        return status;
    }
    TokenState* state = new TokenState{{key, cert}, e, {}, command};
    state->openSsl = QuOpenSslSigner(&state->held);
    source->signer = PolicySigner{state, signOnToken, certificateOfToken};
    source->cert = cert;
    source->what = std::string("token key ") + uri;
    source->state = state;
    source->release = releaseToken;
    return QU_EXIT_OK;
}
