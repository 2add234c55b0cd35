// token_probe: asks a PKCS#11 module directly what stands between a
// pkcs11: URI and a usable private key, before libp11's engine is given
// the same module, so that each failure gets its own message: a module
// that cannot be loaded or initialised, no token with the URI's label (the
// labels present are listed), a PIN the token refuses (with the token's
// reason), no private key with the URI's id or label (the keys' ids and
// labels are listed). Also the checks of the module and PIN files
// themselves: both must be safe from other users before they are used.
#pragma once

#include <string>
#include <vector>

// The attributes of an RFC 7512 URI the probe matches on, percent-decoded.
typedef struct QuTokenUri {
    std::string token, manufacturer, serial, model;  // empty: any
    std::string id;                                  // raw bytes; empty: any
    std::string object;                              // the key's label; empty: any
    bool hasId = false, hasObject = false;
} QuTokenUri;

// Parses the path part of a pkcs11: URI; false, with *why set, when a
// percent escape is malformed.
bool QuParseTokenUri(const char* uri, QuTokenUri* out, std::string* why);

// True, with *path set to the module to load, when `given` (or, when it is
// null, the default module) is an absolute path that no user other than
// root and the caller can change: neither the file nor its folder (nor, for
// a symbolic link, the link's folder) writable by anyone else. Else false,
// with the reason printed.
bool QuCheckModulePath(const char* command, const char* given, std::string* path);

// The module loaded when --module is left out: p11-kit's proxy, which
// offers every module registered with p11-kit (SoftHSM2 and OpenSC register
// themselves there on Debian).
const char* QuDefaultPkcs11Module(void);

// Refuses (false, printed) a PIN file other users can write; says on
// standard error when other users can read it.
bool QuCheckPinFile(const char* command, const char* path);

// Loads the module, finds the token, logs in with `pin` when given (null:
// the engine will ask on the terminal, so keys that need a login are not
// looked for) and looks for the private key. A QorUtilExit value; on
// failure the cause has been printed. The module is finalised again, left
// for the engine to initialise.
int QuProbeToken(const char* command, const char* module, const char* uri, const char* pinFile,
                 const std::string* pin);
