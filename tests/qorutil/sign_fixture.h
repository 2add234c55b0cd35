// sign_fixture: what the tests of qorutil sign, show, diff and verify
// --image share: the programs run as processes, kernel-like images built by
// gcc (two builds of one source, and the sample kernel), a storage holding
// the test model key, a SoftHSM2 token holding it, and the independent
// checks of a signed policy file (json-c, the openssl command line, the
// crypto manager's own RSA-PSS verification).
#pragma once

#include <string>
#include <vector>

#include "process_runner.h"
#include "signing_test_support.h"

ProcessResult Qorutil(const std::vector<std::string>& args, const std::string& cwd = "/");
// QorTool's console text (it always exits 0).
std::string QorTool(const std::vector<std::string>& args, const std::string& cwd = "/");

// An image built by gcc from tests/qorutil/fixtures/two_builds.c (second:
// with -DSECOND_BUILD), made once per test program.
const std::string& FirstBuild();
const std::string& SecondBuild();
// The policy configuration the tests sign for those builds.
std::string TwoBuildsConfig();

// A new storage (QorTool ssGen) at dir/ss_policy.dat holding the test model
// key and certificate (qorutil import-key).
std::string StorageWithModelKey(const std::string& dir);

// A SoftHSM2 token in a temporary configuration (SOFTHSM2_CONF is set for
// this process and so for every program it runs) holding the test model key
// (label "model", id a1b2) and its certificate, made once.
struct TestToken {
    std::string module;  // the SoftHSM2 PKCS#11 module
    std::string keyUri;  // the private key
    std::string pinFile;
    std::string wrongPinFile;
};
const TestToken& SoftHsmToken();

// Checks a signed policy file as QorTool writes it, independently of the
// code under test: the file is json-c's spaced form of its document and a
// zero byte; "Sign" is 512 upper-case hex digits; openssl pkeyutl and the
// crypto manager both accept the signature over the plain "Content" and
// its zero byte under the test model key; "Cert" is the model certificate.
void ExpectSignedPolicy(const std::string& path, const std::string& what);

// The file without its "Sign" value, to compare two signings byte for
// byte (the PSS salt makes each signature different).
std::string WithoutSignature(const Bytes& file);

// readelf's value and size of a uniquely named symbol.
struct SymbolRange {
    unsigned long long value = 0, size = 0;
    bool found = false;
};
SymbolRange SymbolIn(const std::string& image, const std::string& name);
std::string Hex16(unsigned long long value);
