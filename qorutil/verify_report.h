// verify_report: how `qorutil verify` tells its verdict: one line of text
// (then the image comparison's lines, with --image), or one JSON object.
#pragma once

#include <string>

#include "trust_anchor.h"
#include "verify_image.h"

struct QuVerdict {
    bool signatureValid = false;
    bool signerChecked = false;
    bool accepted = false;  // the exit status is 0
    std::string reason;     // why not accepted
    std::string subject;
    int kernelEntries = 0;
};

// Prints the verdict on the policy file at path, checked against anchor,
// and the image check when it ran.
void QuPrintVerdict(const char* path, const QuVerdict& verdict, const QuTrustAnchor& anchor,
                    bool asJson, const QuImageCheck& image);
