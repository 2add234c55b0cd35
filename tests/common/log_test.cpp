// The logger: threshold, line layout, open/rewind/close and whole lines under
// concurrent writers.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor_log.h"
#include "temp_dir.h"

namespace {

// Drives the logger through its macros and reads the resulting file back to check what reached the
// disk. Each test sets the global QOR_LOG_LEVEL, opens a log in its own scratch directory, writes
// lines and then compares counts or contents. The files are mostly read while the log is still
// open, so a line has to be in the file by the time the logging call returns. The fixture closes
// the log and restores the threshold, because both outlive a single test.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that cannot be opened gives an empty string here, the same as an empty file.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Level names are padded to seven characters so that the columns line up. The groups capture the
// level, the function name and the message, in that order.
const std::regex kLinePattern(
    R"(\[\d{4}-\d{2}-\d{2} UTC \d{2}:\d{2}:\d{2}\]\[QOR\] <(DEBUG  |WARNING|ERROR  )> \[([^\]]+)\] (.*))");

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLevel_ = QOR_LOG_LEVEL;
        path_ = dir_.file("qor.log");
    }
    void TearDown() override
    {
        // The log is closed here because dir_ is destroyed after TearDown and removes the
        // directory that holds the file.
        QorCloseLog();
        QOR_LOG_LEVEL = savedLevel_;
    }
    TempDir dir_;
    std::string path_;
    int savedLevel_ = 0;
};

// The macros record the name of the function they are used in, so lines written through this
// helper carry "logAllLevels".
void logAllLevels(int n)
{
    QOR_LOGD("debug %d", n);
    QOR_LOGW("warning %d", n);
    QOR_LOGE("error %d", n);
}

TEST_F(LogTest, LineLayoutNamesLevelAndFunction)
{
    QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
    QorOpenLog(path_.c_str());
    logAllLevels(7);
    QOR_LOG_CALL_FAIL("Callee", "a, b", -1002);
    std::vector<std::string> lines = readLines(path_);
    ASSERT_EQ(lines.size(), 4u);
    // The last line comes straight from the test, whose body googletest places in a method called
    // TestBody. QOR_LOG_CALL_FAIL logs at debug level.
    const char* expected[][3] = {{"DEBUG  ", "logAllLevels", "debug 7"},
                                 {"WARNING", "logAllLevels", "warning 7"},
                                 {"ERROR  ", "logAllLevels", "error 7"},
                                 {"DEBUG  ", "TestBody", "Callee(a, b) returned -1002"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLinePattern)) << lines[i];
        EXPECT_EQ(m[1], expected[i][0]);
        EXPECT_EQ(m[2], expected[i][1]);
        EXPECT_EQ(m[3], expected[i][2]);
    }
}

TEST_F(LogTest, ThresholdAdmitsOnlyLevelsAtOrAboveIt)
{
    struct {
        int threshold;
        size_t lines;
    } cases[] = {{0, 3}, {2, 3}, {3, 2}, {4, 2}, {5, 1}, {6, 0}};
    QorOpenLog(path_.c_str());
    for (auto& c : cases) {
        // Emptying the file first makes each count belong to one threshold only.
        QorRewindLog();
        QOR_LOG_LEVEL = c.threshold;
        logAllLevels(0);
        EXPECT_EQ(readLines(path_).size(), c.lines) << "threshold " << c.threshold;
    }
}

TEST_F(LogTest, InitialThresholdDropsDebug)
{
    QOR_LOG_LEVEL = QOR_LEVEL_WARNING;  // the program's initial value
    // savedLevel_ was read in SetUp, before the assignment above, so this checks the value the
    // program started with. It holds only while every earlier test restores the threshold.
    EXPECT_EQ(savedLevel_, QOR_LEVEL_WARNING);
    QorOpenLog(path_.c_str());
    logAllLevels(1);
    std::vector<std::string> lines = readLines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("<WARNING>"), std::string::npos);
    EXPECT_NE(lines[1].find("<ERROR  >"), std::string::npos);
}

TEST_F(LogTest, NoOpenLogWritesNothing)
{
    QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
    logAllLevels(1);  // must not crash or create anything
    QorRewindLog();   // nothing open: nothing happens
    QorOpenLog("");   // an empty path changes nothing
    QorOpenLog(nullptr);
    logAllLevels(2);
    EXPECT_EQ(readAll(path_), "");
}

TEST_F(LogTest, OpenTruncatesRewindEmptiesCloseStops)
{
    QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
    std::ofstream(path_) << "stale contents\n";
    QorOpenLog(path_.c_str());
    EXPECT_EQ(readAll(path_), "");
    QOR_LOGE("first");
    EXPECT_EQ(readLines(path_).size(), 1u);
    QorRewindLog();
    EXPECT_EQ(readAll(path_), "");
    QOR_LOGE("second");
    std::vector<std::string> lines = readLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("second"), std::string::npos);
    QorCloseLog();
    QOR_LOGE("third");
    // The count stays at 1 because "third" was logged after the close and is dropped.
    EXPECT_EQ(readLines(path_).size(), 1u);
}

TEST_F(LogTest, UnopenableLogDropsLines)
{
    QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
    QorOpenLog(dir_.file("no/such/dir/qor.log").c_str());
    QOR_LOGE("dropped");  // must not crash
    EXPECT_FALSE(std::ifstream(dir_.file("no/such/dir/qor.log")).good());
    QorOpenLog(path_.c_str());  // a later good open works again
    QOR_LOGE("kept");
    EXPECT_EQ(readLines(path_).size(), 1u);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveALine)
{
    QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
    QorOpenLog(path_.c_str());
    const int kThreads = 8, kLines = 500;
    const std::string payload(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The writer number is captured by value since t changes while the threads run. The
        // payload can be shared by reference because all threads are joined before it goes out of
        // scope.
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i)
                QOR_LOGE("writer %d line %d %s end", t, i, payload.c_str());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = readLines(path_);
    // 8 writers with 500 lines each must give exactly 4000 lines. A split or merged line would
    // change this count or fail one of the two patterns below.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex body("writer \\d+ line \\d+ x{200} end");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLinePattern)) << line;
        ASSERT_TRUE(std::regex_match(m[3].str(), body)) << line;
    }
}

}  // namespace
