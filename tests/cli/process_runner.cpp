/*
 * Starts a program with fork and execv, reads its output and error streams side by side through
 * two pipes, and collects its exit status once both have ended. Reading only one stream could
 * hang: the child blocks when the other pipe is full.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void drain(int fd, std::string* into, bool* open)
{
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    // A read of 0 means every write end is closed; an error ends the stream too.
    if (n > 0)
        into->append(chunk, static_cast<size_t>(n));
    else
        *open = false;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd)
{
    ProcessResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec: the program gets them only as its standard output and
    // error, so whatever it leaves running holds nothing else of ours open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Exit codes 126 and 127 report a failed chdir or execv; a program returning these itself
        // looks the same.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held these write ends, the reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP)))
            drain(outPipe[0], &result.out, &outOpen);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP)))
            drain(errPipe[0], &result.err, &errOpen);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
