// The platform logger: the line it writes to standard error and the sink.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dlog.h"

namespace {

// Runs f with standard error sent to a temporary file; returns what was written.
template <typename F>
std::string stderrOf(F f)
{
    FILE* tmp = tmpfile();
    EXPECT_NE(tmp, nullptr);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fileno(tmp), STDERR_FILENO);
    f();
    // Lines are written by the logger's own thread: let it catch up.
    EXPECT_EQ(dlog_flush(5000), DLOG_ERROR_NONE);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

}  // namespace

TEST(Dlog, WritesOneLinePerCallWithPriorityTagAndPid)
{
    setenv("DLOG_LEVEL", "verbose", 1);  // read at the first call of this process
    const std::string pid = std::to_string(getpid());
    const std::string longText(20000, 'x');  // past any fixed buffer
    std::string out = stderrOf([&] {
        EXPECT_EQ(dlog_print(DLOG_DEBUG, "TAG", "value %d", 42), 8);
        EXPECT_EQ(dlog_print(DLOG_ERROR, "KOVRA-APPSDK", "%s", longText.c_str()), 20000);
        dlog_print(DLOG_WARN, "T", "w");
        EXPECT_EQ(dlog_print(DLOG_ERROR, nullptr, "x"), DLOG_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(dlog_print(DLOG_ERROR, "T", nullptr), DLOG_ERROR_INVALID_PARAMETER);
    });
    EXPECT_EQ(out, "D/TAG(" + pid + "): value 42\n" + "E/KOVRA-APPSDK(" + pid + "): " + longText +
                       "\n" + "W/T(" + pid + "): w\n");
}

// The prefix is put together by hand: every priority letter, a tag cut at
// 255 bytes, and the pid of a forked child rather than its parent's.
TEST(Dlog, PrefixCarriesLetterTagCutAt255AndTheCurrentPid)
{
    setenv("DLOG_LEVEL", "verbose", 1);
    const std::string pid = std::to_string(getpid());
    const std::string longTag(300, 't');
    std::string out = stderrOf([&] {
        dlog_print(DLOG_VERBOSE, "T", "v");
        dlog_print(DLOG_INFO, "T", "i");
        dlog_print(DLOG_FATAL, "T", "f");
        dlog_print(DLOG_ERROR, longTag.c_str(), "long");
    });
    EXPECT_EQ(out, "V/T(" + pid + "): v\nI/T(" + pid + "): i\nF/T(" + pid + "): f\nE/" +
                       longTag.substr(0, 255) + "(" + pid + "): long\n");

    std::string child = stderrOf([] {
        pid_t p = fork();
        if (p == 0) {
            dlog_print(DLOG_ERROR, "C", "%d", int(getpid()));
            dlog_flush(5000);  // _exit skips the logger's own wait at exit
            _exit(0);
        }
        waitpid(p, nullptr, 0);
    });
    // The child's line names the pid it printed.
    size_t open = child.find('('), close = child.find(')');
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(child.substr(open + 1, close - open - 1) + "\n", child.substr(close + 3));
    EXPECT_NE(child.substr(open + 1, close - open - 1), pid);
}

TEST(Dlog, SinkReceivesEveryLineAndCanSilenceStandardError)
{
    setenv("DLOG_LEVEL", "debug", 1);
    std::vector<std::string> got;
    auto sink = [](log_priority prio, const char* tag, const char* msg, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(std::to_string(prio) + " " + tag +
                                                                " " + msg);
    };
    std::string out = stderrOf([&] {
        dlog_set_sink(sink, &got, 0);
        dlog_print(DLOG_DEBUG, "A", "one");
        dlog_set_sink(sink, &got, 1);
        dlog_print(DLOG_ERROR, "B", "two");
        dlog_set_sink(nullptr, nullptr, 0);
        dlog_print(DLOG_ERROR, "C", "three");
    });
    EXPECT_EQ(got, (std::vector<std::string>{"3 A one", "6 B two"}));
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(out, "E/B(" + pid + "): two\nE/C(" + pid + "): three\n");
}

TEST(Dlog, ThresholdFiltersStandardErrorOnly)
{
    setenv("DLOG_LEVEL", "error", 1);  // read at the first call of this process
    std::vector<std::string> got;
    auto sink = [](log_priority, const char*, const char* msg, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(msg);
    };
    // dlog_wants answers as dlog_print acts: whether the line goes anywhere.
    std::vector<int> wanted;
    std::string out = stderrOf([&] {
        wanted.push_back(dlog_wants(DLOG_DEBUG));
        wanted.push_back(dlog_wants(DLOG_ERROR));
        dlog_print(DLOG_DEBUG, "A", "hidden");
        dlog_print(DLOG_ERROR, "A", "shown");
        dlog_set_sink(sink, &got, 1);
        wanted.push_back(dlog_wants(DLOG_DEBUG));
        dlog_print(DLOG_DEBUG, "A", "to the sink");
        dlog_set_sink(nullptr, nullptr, 1);
        wanted.push_back(dlog_wants(DLOG_DEBUG));
    });
    EXPECT_EQ(out, "E/A(" + std::to_string(getpid()) + "): shown\n");
    EXPECT_EQ(got, std::vector<std::string>{"to the sink"});
    for (int& w : wanted) w = w != 0;
    EXPECT_EQ(wanted, (std::vector<int>{0, 1, 1, 0}));
}

namespace {

// Runs the level probe (one line per priority, verbose to fatal) with
// DLOG_LEVEL set to `level` (null: unset); returns its standard error with
// the probe's pid replaced by "PID".
std::string probeWithLevel(const char* level, const char* mode = nullptr, int* status = nullptr)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (level)
            setenv("DLOG_LEVEL", level, 1);
        else
            unsetenv("DLOG_LEVEL");
        execl(DLOG_LEVEL_PROBE, DLOG_LEVEL_PROBE, mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status)
        *status = st;
    else
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string tag = "(" + std::to_string(pid) + ")";
    for (size_t at; (at = out.find(tag)) != std::string::npos;)
        out.replace(at, tag.size(), "(PID)");
    return out;
}

}  // namespace

// The lines each setting lets through, and the logger's own start-up lines:
// under the default the first hidden line says how to see such lines; a
// value that is no level is named, and the default holds.
TEST(Dlog, LevelFromTheEnvironment)
{
    const std::string warnUp = "W/P(PID): warn\nE/P(PID): error\nF/P(PID): fatal\n";
    const struct {
        const char* level;
        std::string out;
    } cases[] = {
        {nullptr,
         "I/DLOG(PID): lines below warning are hidden: set DLOG_LEVEL=debug to show them\n" +
             warnUp},
        {"", "I/DLOG(PID): lines below warning are hidden: set DLOG_LEVEL=debug to show them\n" +
                 warnUp},
        {"warning", warnUp},
        {"WARN", warnUp},
        {"debug", "D/P(PID): debug\nI/P(PID): info\n" + warnUp},
        {"3", "D/P(PID): debug\nI/P(PID): info\n" + warnUp},
        {"verbose", "V/P(PID): verbose\nD/P(PID): debug\nI/P(PID): info\n" + warnUp},
        {"Error", "E/P(PID): error\nF/P(PID): fatal\n"},
        {"silent", ""},
        {"loud",
         "W/DLOG(PID): DLOG_LEVEL=loud is not a level (verbose, debug, info, warning, error, "
         "fatal, "
         "silent): using warning\n" +
             warnUp},
        {"de\nbug",
         "W/DLOG(PID): DLOG_LEVEL=de?bug is not a level (verbose, debug, info, warning, "
         "error, fatal, silent): using warning\n" +
             warnUp},
        {"9",
         "W/DLOG(PID): DLOG_LEVEL=9 is not a level (verbose, debug, info, warning, error, "
         "fatal, silent): using warning\n" +
             warnUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(unset)");
        EXPECT_EQ(probeWithLevel(c.level), c.out);
    }
}

// A line below the threshold is neither formatted (its argument would
// crash) nor costs a system call (strict seccomp would kill the probe), and
// the default's notice comes only from the first hidden line.
TEST(Dlog, HiddenLinesCostNoFormattingAndNoSystemCall)
{
    for (const char* level : {"warning", "error", "silent"}) {
        SCOPED_TRACE(level);
        int status = -1;
        EXPECT_EQ(probeWithLevel(level, "hidden", &status), "");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                    : "exit " + std::to_string(WEXITSTATUS(status)));
    }
}

namespace {

// Runs the probe's blocked flush with `timeoutMs`: its standard error is a
// full pipe that nobody reads. Returns the flush's result and the
// milliseconds it waited.
std::pair<int, long> blockedFlush(int timeoutMs)
{
    int err[2], out[2];
    EXPECT_EQ(pipe(err), 0);
    EXPECT_EQ(pipe(out), 0);
    const std::string ms = std::to_string(timeoutMs);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        for (int fd : {err[0], err[1], out[0], out[1]}) close(fd);
        execl(DLOG_LEVEL_PROBE, DLOG_LEVEL_PROBE, "blocked", ms.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    close(out[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "probe status " << st;
    int rc = 0;
    long waited = -1;
    EXPECT_EQ(sscanf(got.c_str(), "%d %ld", &rc, &waited), 2) << got;
    return {rc, waited};
}

}  // namespace

// A flush that cannot finish waits its whole timeout and then says so: 3 s
// is more nanoseconds than a 32-bit long holds, which must not cut the wait
// short; a negative timeout waits not at all.
TEST(Dlog, FlushAgainstABlockedStandardErrorWaitsItsTimeout)
{
    const struct {
        int timeoutMs;
        long atLeastMs, belowMs;
    } cases[] = {
        {3000, 3000, 30000},
        {100, 100, 30000},
        {-1, 0, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        auto [rc, waited] = blockedFlush(c.timeoutMs);
        EXPECT_EQ(rc, DLOG_ERROR_TIMED_OUT);
        EXPECT_GE(waited, c.atLeastMs);
        EXPECT_LT(waited, c.belowMs);
    }
}
