// Runs a program as a child process and captures what it prints.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    int exitStatus = -1;  // exit code, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[1..]) in working directory `cwd`, with
// standard input from /dev/null.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd);
