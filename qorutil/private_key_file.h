// private_key_file: reading a private key file as a product line keeps it:
// PEM or DER, PKCS #1 or PKCS #8, and encrypted PKCS #8 (or encrypted
// PEM) whose passphrase comes from a file or from a prompt on the
// terminal, never from the command line.
#pragma once

#include <openssl/evp.h>
#include <stddef.h>

#include <string>

enum QuKeyLoadResult {
    QU_KEY_OK = 0,
    QU_KEY_NOT_A_KEY,         // the bytes hold no private key we can read
    QU_KEY_WRONG_PASSPHRASE,  // encrypted, and the passphrase does not open it
    QU_KEY_NO_PASSPHRASE,     // encrypted, and no passphrase could be had
};

// Where the passphrase of an encrypted key comes from: the first line of
// passphraseFile when it is set, else a prompt on /dev/tty naming keyPath.
typedef struct QuPassphraseSource {
    const char* passphraseFile;
    const char* keyPath;
} QuPassphraseSource;

// Decodes a private key of any type from bytes. On QU_KEY_OK *key is set
// and the caller frees it with EVP_PKEY_free. *why says what went wrong
// otherwise (never holding key or passphrase bytes). Every copy of the
// passphrase is wiped before this returns.
QuKeyLoadResult QuLoadPrivateKey(const unsigned char* bytes, size_t len,
                                 const QuPassphraseSource& source, EVP_PKEY** key,
                                 std::string* why);
