// signing_test_support: what the signing and companion program tests share:
// a throwaway model key and certificate made by the openssl command line,
// the key's n and d read back through libcrypto, and an independent check
// of a signed policy file: json-c (not our policy code) rebuilds the signed
// "Content" text and the openssl command line checks the signature.
#pragma once

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

struct ModelKeyFiles {
    std::string keyPem;   // PKCS #8 private key
    std::string certPem;  // self-signed certificate of it
    std::string pubPem;   // its public key
    Bytes modelKey;       // n then d, 256 bytes each, as the storage keeps it
    std::string certText;
};

// One key per test program, made on first use.
const ModelKeyFiles& TestModelKey();

// Makes an RSA key of `bits` with openssl genpkey, and a self-signed
// signer's certificate for it (basicConstraints CA:FALSE, which openssl req
// would otherwise make CA:TRUE), in dir; returns the paths through the out
// arguments.
void MakeRsaKeyAndCert(const std::string& dir, const std::string& name, int bits,
                       std::string* keyPath, std::string* certPath);

// n then d of a PEM private key, each left-padded to 256 bytes.
Bytes ModelKeyBytes(const std::string& keyPemPath);

// Exit status of a shell command (-1 when it did not exit normally).
int ShellStatus(const std::string& command);

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// The parts of a signed policy file as json-c sees it.
struct SignedParts {
    bool parsed = false;
    std::string plainContent;  // json-c's plain form of "Content", no zero byte
    std::string spacedWhole;   // json-c's spaced form of the whole document
    std::string cert;
    std::string signHex;
};
SignedParts ReadSignedParts(const Bytes& policyFile);

// True when `openssl pkeyutl -verify` accepts signature (RSASSA-PSS,
// SHA-256, salt length 32) over SHA-256 of message, under pubPem.
bool OpensslVerifies(const std::string& pubPem, const Bytes& message, const Bytes& signature);

// The hex text as bytes (upper- or lower-case digits).
Bytes FromHex(const std::string& hex);
