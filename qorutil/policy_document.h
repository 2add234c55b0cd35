// policy_document: a signed policy file read for looking at it (show,
// diff): the document and its entries as rows, without any check.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "qor_policy.h"

// The largest policy file read for looking at it.
constexpr size_t kQuMaxPolicyBytes = 64u << 20;

// Reads path as a policy document: JSON with "Content" and "Symbol", with
// or without its final zero byte. False, with the reason printed naming
// the command and the file.
bool QuLoadPolicyDocument(const char* command, const char* path, QorPolicy* doc);

// One entry of "Symbol" as a row.
struct QuEntryRow {
    std::string name;
    std::string kind;   // "Section", "Symbol", "File", or the entry's own kind
    std::string start;  // as stored; empty when absent
    std::string end;
    std::string entryText;  // the entry's plain JSON, to tell any change
    bool hasSize = false;
    unsigned long long size = 0;  // end - start when both are hex and in order
};

std::vector<QuEntryRow> QuEntryRows(QorPolicy* doc);
