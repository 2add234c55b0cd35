// key_source_helper: signing through an external program, as signing tools
// for boot images offer: the helper is run (directly, never through a
// shell) as `HELPER rsa2048-pss-sha256 CERT`, reads the message to sign on
// standard input and prints the 256-byte signature on standard output. Its
// standard error passes through. A helper that fails, prints too little or
// too much, or is killed is refused; a wrong signature is caught by the
// check against the certificate that sign runs before writing.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "key_sources.h"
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
    std::string* error;  // the source's, for the refusal's reason
};

struct Exchange {
    const char* message;
    size_t messageLen;
    size_t written = 0;
    std::string output;
    bool tooMuch = false;
};

pid_t startHelper(const HelperState& s, int* toChild, int* fromChild)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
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
        return -1;
    }
    *toChild = in[1];
    *fromChild = out[0];
    return pid;
}

// Feeds the message and collects the output at the same time, so a helper
// that writes before it has read everything cannot block either side.
void exchange(pid_t pid, int toChild, int fromChild, Exchange* x)
{
    fcntl(toChild, F_SETFL, O_NONBLOCK);
    if (x->messageLen == 0) {
        close(toChild);
        toChild = -1;
    }
    while (fromChild >= 0) {
        struct pollfd fds[2] = {{fromChild, POLLIN, 0}, {toChild, POLLOUT, 0}};
        int n = poll(fds, toChild >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (toChild >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t w = write(toChild, x->message + x->written, x->messageLen - x->written);
            if (w > 0) x->written += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || x->written == x->messageLen) {
                close(toChild);  // end of the message, or the helper stopped reading
                toChild = -1;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            char buf[4096];
            ssize_t r = read(fromChild, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            x->output.append(buf, static_cast<size_t>(r));
            if (x->output.size() > kMaxOutput) {
                x->tooMuch = true;
                kill(pid, SIGKILL);
                break;
            }
        }
    }
    if (toChild >= 0) close(toChild);
    if (fromChild >= 0) close(fromChild);
}

std::string statusText(int status)
{
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended abnormally";
}

int helperSign(void* state, const char* message, uint32_t messageLen, unsigned char* signature,
               PolicySignStep* failed)
{
    HelperState* s = static_cast<HelperState*>(state);
    *failed = POLICY_SIGN_SIGN;
    // A helper that exits without reading must not end this process.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    int toChild = -1, fromChild = -1;
    pid_t pid = startHelper(*s, &toChild, &fromChild);
    if (pid < 0) {
        *s->error = std::string("cannot start the signing helper: ") + strerror(errno);
        sigaction(SIGPIPE, &saved, nullptr);
        return -1;
    }
    Exchange x;
    x.message = message;
    x.messageLen = messageLen;
    exchange(pid, toChild, fromChild, &x);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &saved, nullptr);
    if (x.tooMuch) {
        *s->error = "the signing helper printed more than " + std::to_string(kMaxOutput) +
                    " bytes; a signature is " + std::to_string(QU_SIGNATURE_BYTES);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *s->error = "the signing helper " + statusText(status) +
                    (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (cannot be run?)" : "");
    } else if (x.output.size() != QU_SIGNATURE_BYTES) {
        *s->error = "the signing helper printed " + std::to_string(x.output.size()) +
                    " bytes, not a " + std::to_string(QU_SIGNATURE_BYTES) + "-byte signature";
    } else {
        memcpy(signature, x.output.data(), QU_SIGNATURE_BYTES);
        *failed = POLICY_SIGN_OK;
        return 0;
    }
    return -1;
}

int helperCertificate(void* state, char** text, PolicySignStep* failed)
{
    return QuCertificateText(static_cast<HelperState*>(state)->cert, text, failed);
}

void releaseHelper(QuKeySource* source) { delete static_cast<HelperState*>(source->state); }

}  // namespace

int QuOpenHelperSource(const char* command, const char* helper, const char* certPath,
                       QuKeySource* source)
{
    X509* cert = QuLoadCertificateFile(command, certPath);
    if (cert == nullptr) return QU_EXIT_USAGE;
    std::string refusal = QuModelKeyRefusal(X509_get0_pubkey(cert));
    if (!refusal.empty()) {
        QuError("%s: %s: %s", command, certPath, refusal.c_str());
        X509_free(cert);
        return QU_EXIT_CHECK_FAILED;
    }
    HelperState* state = new HelperState{helper, certPath, cert, &source->error};
    source->signer = PolicySigner{state, helperSign, helperCertificate};
    source->cert = cert;
    source->what = std::string("signing helper ") + helper;
    source->state = state;
    source->release = releaseHelper;
    return QU_EXIT_OK;
}
