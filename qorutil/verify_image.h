// verify_image: `qorutil verify --image VMLINUX`: after the signature
// check, every section and symbol entry of the policy is resolved again in
// the image, through the policy code that signed it, and each entry whose
// addresses differ is listed. It catches a policy signed for another build.
// An entry that carries addresses but is never resolved (a file entry, an
// "LKM" entry, a misspelt kind) cannot be checked at all: it fails the
// comparison too, by name.
#pragma once

#include <string>
#include <vector>

#include "policy_resolution.h"
#include "qor_policy.h"

struct json_object;

struct QuImageCheck {
    bool ran = false;
    std::string image;
    std::string problem;  // the image cannot be read (exit 2)
    int checked = 0;
    std::vector<QuMovedEntry> moved;
    std::vector<QuUncheckedEntry> unchecked;  // addresses no image can check
    bool matches() const { return ran && problem.empty() && moved.empty() && unchecked.empty(); }
};

// Runs the comparison of a verified policy with the image.
QuImageCheck QuCheckImage(const char* image, QorPolicy* doc);

// Prints the result as lines (after the verdict line)...
void QuPrintImageCheck(const QuImageCheck& check);
// ...or as the verdict object's "image" member.
json_object* QuImageCheckJson(const QuImageCheck& check);
