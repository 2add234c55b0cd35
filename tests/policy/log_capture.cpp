// log_capture: see log_capture.h.
#include "log_capture.h"

#include <fstream>
#include <sstream>

#include "elf_test_support.h"
#include "qor_log.h"

// Points the tool's global log at a scratch file and raises the global level to DEBUG for the
// object's lifetime; the destructor closes the log and puts the saved level back.
LogCapture::LogCapture() : path_(ScratchDir() + "/log.txt"), savedLevel_(QOR_LOG_LEVEL)
{
    QorOpenLog(path_.c_str());
    QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
}

LogCapture::~LogCapture()
{
    QorCloseLog();
    QOR_LOG_LEVEL = savedLevel_;
}

std::string LogCapture::text() const
{
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool LogCapture::has(const char* level, const char* func, const std::string& message) const
{
    std::string word = level;
    // Pads the level to seven columns, so "INFO" is searched for as "<INFO   >".
    word.resize(7, ' ');
    std::string line = "<" + word + "> [" + func + "] " + message + "\n";
    return text().find(line) != std::string::npos;
}

void LogCapture::clear() { QorRewindLog(); }
