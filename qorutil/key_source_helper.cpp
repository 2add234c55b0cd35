// key_source_helper: signing through an external program, as signing tools
// for boot images offer: the helper is run (directly, never through a
// shell) as `HELPER rsa2048-pss-sha256 CERT`, reads the message to sign on
// standard input and prints the 256-byte signature on standard output. Its
// standard error passes through. It runs in a process group of its own
// (the terminal's foreground while it runs, so that it may ask for a PIN)
// that is killed when the deadline passes. A helper that fails, prints too
// little or too much, is killed or misses the deadline is refused; a wrong
// signature is caught by the check against the certificate that sign runs
// before writing.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "key_sources.h"
#include "qor_errors.h"
#include "qor_scope.h"
#include "qorutil.h"
#include "signature_check.h"

namespace {

const char kAlgorithm[] = "rsa2048-pss-sha256";
// More output than this is no signature; the helper is stopped.
constexpr size_t kMaxOutput = 64 * 1024;

struct HelperState {
    std::string helper;
    std::string certPath;
    X509* cert;
    int timeoutSeconds;
    std::string* error;  // the source's, for the refusal's reason
};

struct Exchange {
    const char* message;
    size_t messageLen;
    size_t written = 0;
    std::string output;
    bool tooMuch = false;
    bool timedOut = false;
    bool exited = false;
    int status = 0;
};

// startHelper's answer when no helper runs (errno says why).
constexpr pid_t kNoChild = -1;

pid_t startHelper(const HelperState& s, int* toChild, int* fromChild)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return kNoChild;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return kNoChild;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that the deadline stops whatever it started.
        setpgid(0, 0);
        // An ignored SIGPIPE would stay ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const char* argv[] = {s.helper.c_str(), kAlgorithm, s.certPath.c_str(), nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int forkError = errno;
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        errno = forkError;
        return kNoChild;
    }
    // Also here, so that the group exists before any kill of it, whichever
    // of the two runs first.
    setpgid(pid, pid);
    *toChild = in[1];
    *fromChild = out[0];
    return pid;
}

int64_t monotonicMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void closeFd(int* fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

enum ReadResult { READ_MORE, READ_NOTHING_YET, READ_DONE };

// Reads what the helper printed; READ_DONE once there is nothing more to
// wait for on this pipe (its end, an error, or more than a signature can be).
ReadResult readOutput(int fromChild, Exchange* x)
{
    char buf[4096];
    ssize_t r = read(fromChild, buf, sizeof buf);
    if (r < 0) return errno == EINTR || errno == EAGAIN ? READ_NOTHING_YET : READ_DONE;
    if (r == 0) return READ_DONE;
    x->output.append(buf, static_cast<size_t>(r));
    if (x->output.size() > kMaxOutput) x->tooMuch = true;
    return x->tooMuch ? READ_DONE : READ_MORE;
}

void writeMessage(int* toChild, Exchange* x)
{
    ssize_t w = write(*toChild, x->message + x->written, x->messageLen - x->written);
    if (w > 0) x->written += static_cast<size_t>(w);
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || x->written == x->messageLen)
        closeFd(toChild);  // end of the message, or the helper stopped reading
}

// Feeds the message and collects the output at the same time, so a helper
// that writes before it has read everything cannot block either side. Ends
// when the helper has exited and what it left in the pipe is read: a child
// it leaves behind holding the pipe open does not hold sign up. Ends also
// at the deadline or at too much output; the caller then stops the group.
void exchange(pid_t pid, int toChild, int fromChild, int timeoutSeconds, Exchange* x)
{
    fcntl(toChild, F_SETFL, O_NONBLOCK);
    fcntl(fromChild, F_SETFL, O_NONBLOCK);
    if (x->messageLen == 0) closeFd(&toChild);
    // Readable once the helper has ended; without it (an old kernel) the
    // loop looks again every 50 ms.
    int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int64_t deadline = monotonicMs() + int64_t{timeoutSeconds} * 1000;
    while (!x->tooMuch) {
        if (waitpid(pid, &x->status, WNOHANG) == pid) {
            x->exited = true;
            while (fromChild >= 0 && readOutput(fromChild, x) == READ_MORE) {
            }
            break;
        }
        int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            x->timedOut = true;
            break;
        }
        struct pollfd fds[3] = {{exitFd, POLLIN, 0}, {fromChild, POLLIN, 0}, {toChild, POLLOUT, 0}};
        int wait = static_cast<int>(exitFd >= 0 ? left : std::min<int64_t>(left, 50));
        int n = poll(fds, 3, wait);  // negative descriptors are left out
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (toChild >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
            writeMessage(&toChild, x);
        if (fromChild >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            if (readOutput(fromChild, x) == READ_DONE) closeFd(&fromChild);
        }
    }
    closeFd(&toChild);
    closeFd(&fromChild);
    closeFd(&exitFd);
}

std::string statusText(int status)
{
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended abnormally";
}

// The controlling terminal while the helper's group holds it.
struct TerminalLoan {
    int fd = -1;
    pid_t owner = -1;  // the group to give it back to
};

// A helper may ask for a PIN on the terminal, and in a group of its own it
// would be stopped for reading from the background: when sign is in the
// foreground, the helper's group is made the terminal's foreground while it
// runs, as a shell does for a job, and woken in case it was stopped first.
void lendTerminal(pid_t group, TerminalLoan* loan)
{
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (tcgetpgrp(fd) != getpgrp() || tcsetpgrp(fd, group) != 0) {
        close(fd);
        return;
    }
    kill(-group, SIGCONT);
    loan->fd = fd;
    loan->owner = getpgrp();
}

void takeTerminalBack(TerminalLoan* loan)
{
    if (loan->fd < 0) return;
    // From the background a terminal change stops its caller with SIGTTOU.
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &saved);
    tcsetpgrp(loan->fd, loan->owner);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(loan->fd);
    loan->fd = -1;
}

// Runs the helper over the message, reaped whatever happens; false (errno
// set) when it cannot be started.
bool runHelper(const HelperState& s, const char* message, uint32_t messageLen, Exchange* x)
{
    // A helper that exits without reading must not end this process.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    QorScopeExit restore([&] {
        int startError = errno;
        sigaction(SIGPIPE, &saved, nullptr);
        errno = startError;
    });
    int toChild = -1, fromChild = -1;
    pid_t pid = startHelper(s, &toChild, &fromChild);
    if (pid == kNoChild) return false;
    TerminalLoan loan;
    lendTerminal(pid, &loan);
    QorScopeExit giveBack([&] { takeTerminalBack(&loan); });
    x->message = message;
    x->messageLen = messageLen;
    exchange(pid, toChild, fromChild, s.timeoutSeconds, x);
    if (!x->exited) {
        // Not reaped yet, so the group's number is still the helper's.
        kill(-pid, SIGKILL);
        while (waitpid(pid, &x->status, 0) < 0 && errno == EINTR) {
        }
    }
    return true;
}

// Why the helper's run gives no signature; empty when it gave one.
std::string runRefusal(const HelperState& s, const Exchange& x)
{
    const int status = x.status;
    if (x.timedOut) {
        return "the signing helper did not finish within " + std::to_string(s.timeoutSeconds) +
               (s.timeoutSeconds == 1 ? " second" : " seconds") +
               " (--helper-timeout) and was stopped";
    }
    if (x.tooMuch) {
        return "the signing helper printed more than " + std::to_string(kMaxOutput) +
               " bytes; a signature is " + std::to_string(QU_SIGNATURE_BYTES);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the signing helper " + statusText(status) +
               (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (cannot be run?)" : "");
    }
    if (x.output.size() != QU_SIGNATURE_BYTES) {
        return "the signing helper printed " + std::to_string(x.output.size()) + " bytes, not a " +
               std::to_string(QU_SIGNATURE_BYTES) + "-byte signature";
    }
    return "";
}

int helperSign(void* state, const char* message, uint32_t messageLen, unsigned char* signature,
               PolicySignStep* failed)
{
    HelperState* s = static_cast<HelperState*>(state);
    *failed = POLICY_SIGN_SIGN;
    Exchange x;
    if (!runHelper(*s, message, messageLen, &x)) {
        *s->error = std::string("cannot start the signing helper: ") + strerror(errno);
        return QOR_ERROR;
    }
    *s->error = runRefusal(*s, x);
    if (!s->error->empty()) return QOR_ERROR;
    memcpy(signature, x.output.data(), QU_SIGNATURE_BYTES);
    *failed = POLICY_SIGN_OK;
    return 0;
}

int helperCertificate(void* state, char** text, PolicySignStep* failed)
{
    return QuCertificateText(static_cast<HelperState*>(state)->cert, text, failed);
}

void releaseHelper(QuKeySource* source) { delete static_cast<HelperState*>(source->state); }

}  // namespace

int QuOpenHelperSource(const char* command, const char* helper, const char* certPath,
                       int timeoutSeconds, QuKeySource* source)
{
    QuX509Owner cert(QuLoadCertificateFile(command, certPath));
    if (cert == nullptr) return QU_EXIT_USAGE;
    std::string refusal = QuModelKeyRefusal(X509_get0_pubkey(cert.get()));
    if (!refusal.empty()) {
        QuError("%s: %s: %s", command, certPath, refusal.c_str());
        return QU_EXIT_CHECK_FAILED;
    }
    HelperState* state =
        new HelperState{helper, certPath, cert.get(), timeoutSeconds, &source->error};
    source->signer = PolicySigner{state, helperSign, helperCertificate};
    source->cert = cert.release();
    source->what = std::string("signing helper ") + helper;
    source->state = state;
    source->release = releaseHelper;
    return QU_EXIT_OK;
}
