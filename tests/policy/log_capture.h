// log_capture: opens the tool's log in a scratch file at DEBUG level for one
// test, so the messages and levels the policy code logs can be checked.
#pragma once

#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const;
    // True when a line "<LEVEL> [func] message" was logged.
    bool has(const char* level, const char* func, const std::string& message) const;
    void clear();

private:
    std::string path_;
    int savedLevel_;
};
