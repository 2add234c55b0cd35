// private_key_file: see private_key_file.h.
#include "private_key_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "byte_buf.h"
#include "input_files.h"
#include "qor_wipe.h"

namespace {

constexpr size_t kMaxPassphraseFile = 64 * 1024;

// What the passphrase readers hand OpenSSL's callback when they have no
// passphrase: a negative length, which the decoder takes as a failure.
constexpr int kNoPassphrase = -1;

// What the decoder's passphrase callback found out.
struct PassphraseState {
    const QuPassphraseSource* source;
    bool asked = false;     // the key is encrypted
    bool obtained = false;  // a passphrase was handed over
    std::string problem;
};

// Length of the first line of text (without "\n" or "\r\n").
size_t firstLineLength(const unsigned char* text, size_t len)
{
    const void* nl = memchr(text, '\n', len);
    size_t line =
        nl != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - text) : len;
    if (line > 0 && text[line - 1] == '\r') --line;
    return line;
}

int passphraseFromFile(PassphraseState* st, char* buf, int size)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile("import-key", "passphrase file", st->source->passphraseFile, kMaxPassphraseFile,
                    &file)) {
        st->problem = "the passphrase file cannot be read";
        return kNoPassphrase;
    }
    size_t len = firstLineLength(file.data, file.sz);
    int result = kNoPassphrase;
    if (len >= static_cast<size_t>(size)) {
        st->problem = "the passphrase in the file is too long";
    } else {
        memcpy(buf, file.data, len);
        result = static_cast<int>(len);
    }
    ByteBufWipe(&file);
    return result;
}

// The terminal whose echo is off while a passphrase is typed, and its
// settings from before, for the signal handler below.
volatile sig_atomic_t echoOffFd = -1;
struct termios echoOnSettings;

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ctrl-C or a kill at the prompt: the terminal gets its echo back before
// the signal ends the process as it would have (SA_RESETHAND has put the
// default action back, and the signal raised here is delivered as soon as
// the handler returns). tcsetattr is async-signal-safe.
void restoreEchoAndEnd(int sig)
{
    int saved = errno;
    if (echoOffFd >= 0) tcsetattr(echoOffFd, TCSANOW, &echoOnSettings);
    raise(sig);
    errno = saved;
}

// Installs the handler for the signals that would end the process, keeping
// what was there before in previous.
void catchEndingSignals(struct sigaction previous[])
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = restoreEchoAndEnd;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
        sigaction(kEndingSignals[i], &sa, &previous[i]);
}

void restoreEndingSignals(const struct sigaction previous[])
{
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
        sigaction(kEndingSignals[i], &previous[i], nullptr);
}

// Reads one line from the terminal with echo off.
int passphraseFromTerminal(PassphraseState* st, char* buf, int size)
{
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        st->problem =
            "the key is encrypted and there is no terminal to ask for its passphrase "
            "(use --passphrase-file)";
        return kNoPassphrase;
    }
    std::string prompt = std::string("Passphrase for ") + st->source->keyPath + ": ";
    (void)!write(fd, prompt.data(), prompt.size());
    struct termios saved;
    bool restore = tcgetattr(fd, &saved) == 0;
    struct sigaction previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
    if (restore) {
        echoOnSettings = saved;
        echoOffFd = fd;
        catchEndingSignals(previous);
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    int len = 0;
    bool ended = false;
    char c;
    while (!ended) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n' || c == '\r') {
            ended = true;
        } else if (len < size - 1) {
            buf[len++] = c;
        }
    }
    QorWipe(&c, sizeof c);
    if (restore) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        restoreEndingSignals(previous);
        echoOffFd = -1;
    }
    (void)!write(fd, "\n", 1);
    close(fd);
    return len;
}

int passphraseCallback(char* buf, int size, int rwflag, void* u)
{
    (void)rwflag;
    PassphraseState* st = static_cast<PassphraseState*>(u);
    st->asked = true;
    int len = st->source->passphraseFile != nullptr ? passphraseFromFile(st, buf, size)
                                                    : passphraseFromTerminal(st, buf, size);
    if (len != kNoPassphrase) st->obtained = true;
    return len;
}

int neverAsk(char*, int, int, void*) { return kNoPassphrase; }

bool startsWith(const unsigned char* bytes, size_t len, const char* text)
{
    const size_t n = strlen(text);
    return len >= n && memcmp(bytes, text, n) == 0;
}

// The usual key, an RSA key in PEM without encryption, read by the RSA
// decoders alone: trying every decoder of every key type costs as much as
// signing. Anything else, and any failure, goes the whole way after it.
bool decodeUsualKey(const unsigned char* bytes, size_t len, EVP_PKEY** key)
{
    if (!startsWith(bytes, len, "-----BEGIN PRIVATE KEY-----") &&
        !startsWith(bytes, len, "-----BEGIN RSA PRIVATE KEY-----"))
        return false;
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(key, "PEM", nullptr, "RSA",
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    bool decoded = false;
    if (dctx != nullptr && OSSL_DECODER_CTX_set_pem_password_cb(dctx, neverAsk, nullptr)) {
        const unsigned char* data = bytes;
        size_t left = len;
        decoded = OSSL_DECODER_from_data(dctx, &data, &left) == 1 && *key != nullptr;
    }
    OSSL_DECODER_CTX_free(dctx);
    ERR_clear_error();
    if (!decoded) {
        EVP_PKEY_free(*key);
        *key = nullptr;
    }
    return decoded;
}

}  // namespace

QuKeyLoadResult QuLoadPrivateKey(const unsigned char* bytes, size_t len,
                                 const QuPassphraseSource& source, EVP_PKEY** key, std::string* why)
{
    *key = nullptr;
    if (decodeUsualKey(bytes, len, key)) return QU_KEY_OK;
    PassphraseState st;
    st.source = &source;
    // No input type, structure or key type: PEM and DER, PKCS #1 and
    // PKCS #8 (plain or encrypted) of every key type are all tried, so a key
    // of the wrong type is read and can be refused by name.
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(key, nullptr, nullptr, nullptr,
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    bool decoded = false;
    if (dctx != nullptr && OSSL_DECODER_CTX_set_pem_password_cb(dctx, passphraseCallback, &st)) {
        const unsigned char* data = bytes;
        size_t left = len;
        decoded = OSSL_DECODER_from_data(dctx, &data, &left) == 1 && *key != nullptr;
    }
    OSSL_DECODER_CTX_free(dctx);
    ERR_clear_error();
    if (decoded) return QU_KEY_OK;
    EVP_PKEY_free(*key);
    *key = nullptr;
    if (st.asked && !st.obtained) {
        *why = st.problem;
        return QU_KEY_NO_PASSPHRASE;
    }
    if (st.asked) {
        *why = "wrong passphrase (the encrypted key cannot be opened with it)";
        return QU_KEY_WRONG_PASSPHRASE;
    }
    *why = "not a private key in PEM or DER form (PKCS #1 or PKCS #8)";
    return QU_KEY_NOT_A_KEY;
}
