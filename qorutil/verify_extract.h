// verify_extract: `qorutil verify --extract DIR`, which writes the parts of
// a checked policy as files (content.bin, signature.bin, cert.pem) so that
// the check can be repeated with other tools. The files are only ever
// created, never opened, so a link or file planted under one of the names
// makes the extraction fail instead of being written through.
#pragma once

#include <openssl/x509.h>
#include <stddef.h>

// Writes the signed message, the signature (signatureLen bytes) and the
// certificate (as PEM text) as new files in the folder dir. False, after
// saying why on standard error naming the command, when any cannot be
// made; the files made before the failure are removed again.
bool QuExtractSignedParts(const char* command, const char* dir, const void* message,
                          size_t messageLen, const unsigned char* signature, size_t signatureLen,
                          X509* cert);
