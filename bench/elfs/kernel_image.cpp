// kernel_image: see kernel_image.h.
#include "kernel_image.h"

#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Counts loop steps, not symbols: every third step also defines a tail name, so the image gets
// 120,000 + 40,000 function symbols besides _start.
constexpr int kSymbols = 120000;
constexpr long kDebugBytes = 300L * 1000 * 1000;

std::string symbolName(int i)
{
    // The longest name is 18 characters, such as __kernel_fn_119997, so nothing is cut off.
    char buf[64];
    // Every third name is stored as the tail of a longer one, as in a
    // tail-merged kernel string table.
    snprintf(buf, sizeof buf, "%skernel_fn_%06d", i % 3 == 0 ? "__" : "", i);
    return buf;
}

// Assembly of a kernel-shaped program: many sized functions in .text,
// read-only data, .data and .bss, and a large debug section.
bool writeAssembly(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "\t.text\n\t.globl _start\n_start:\n\tret\n");
    for (int i = 0; i < kSymbols; ++i) {
        std::string n = symbolName(i);
        // The skip and the size use the same expression, so each symbol covers exactly its own
        // filler, from 16 to 63 bytes.
        fprintf(f, "\t.globl %s\n\t.type %s,@function\n%s:\n\t.skip %d, 0xc3\n\t.size %s, %d\n",
                n.c_str(), n.c_str(), n.c_str(), 16 + i % 48, n.c_str(), 16 + i % 48);
        if (i % 3 == 0) {
            // The tail that the linker merges into the name above.
            std::string tail = n.substr(2);
            // The tail is a function of its own, with its own address and 8 bytes; only the name's
            // bytes can be shared.
            fprintf(f, "\t.globl %s\n\t.type %s,@function\n%s:\n\t.skip 8, 0xc3\n\t.size %s, 8\n",
                    tail.c_str(), tail.c_str(), tail.c_str(), tail.c_str());
        }
    }
    fprintf(f, "\t.section .rodata\n\t.skip %d\n", 4 << 20);
    // A writable segment with .data and .bss, as a kernel has.
    fprintf(f, "\t.data\n\t.quad 1\n\t.bss\n\t.skip %d\n", 1 << 20);
    // Filled, as real debug information is: zeros would cost a writer nothing.
    fprintf(f, "\t.section .debug_info,\"\",@progbits\n\t.skip %ld, 0x5a\n", kDebugBytes);
    // fclose writes out the last buffered text, so its result has to count as well.
    return fclose(f) == 0;
}

}  // namespace

bool RunShell(const std::string& command)
{
    int status = system(command.c_str());
    // The exit code means something only after a normal exit; a command killed by a signal counts
    // as failed.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double NowSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double TimeShell(const std::string& command)
{
    double t0 = NowSeconds();
    // Standard error stays visible, and the time includes starting the shell.
    if (!RunShell(command + " > /dev/null")) return -1;
    return NowSeconds() - t0;
}

long FileBytes(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    return size;
}

std::string BuildKernelImage(const std::string& dir)
{
    std::string s = dir + "/kernel.s";
    std::string o = dir + "/kernel.o";
    std::string image = dir + "/vmlinux";
    fprintf(stderr, "building %s ...\n", image.c_str());
    if (!writeAssembly(s) || !RunShell("as -o '" + o + "' '" + s + "'") ||
        !RunShell("ld -o '" + image + "' '" + o + "'")) {
        return "";
    }
    // The object file holds the whole debug section too, so removing it frees about as much disk
    // space as the image takes.
    unlink(s.c_str());
    unlink(o.c_str());
    return image;
}

std::vector<std::string> BenchSymbolNames(bool generated, const std::string& image)
{
    std::vector<std::string> names;
    if (generated) {
        for (int i = 0; i < kBenchResolutions; ++i) {
            // The stride is 2400, a multiple of 3, so k % 3 equals i % 3. Even i takes symbol k
            // itself: i = 2 gives 4802, kernel_fn_004802. Odd i steps back to the multiple of 3
            // and drops the underscores: i = 1 gives 2401, then 2400, and the tail
            // kernel_fn_002400. The largest k is 117601, below kSymbols.
            int k = (i * (kSymbols / kBenchResolutions)) + (i % 3);
            names.push_back(i % 2 == 0 ? symbolName(k) : symbolName(k - k % 3).substr(2));
        }
        return names;
    }
    // Keeps global (T) and local (t) text symbols.
    std::string cmd = "nm --defined-only '" + image + "' | awk '$2 ~ /^[Tt]$/ {print $3}'";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> all;
    char line[4096];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        all.push_back(line);
    }
    if (p != nullptr) pclose(p);
    for (int i = 0; i < kBenchResolutions && !all.empty(); ++i) {
        // Multiplying before dividing spreads the picks from the first name to the last: with 99
        // names the indexes are 0, 2, up to 98. A list shorter than 50 yields repeats.
        names.push_back(all[(all.size() - 1) * i / (kBenchResolutions - 1)]);
    }
    return names;
}

std::vector<std::string> RealKernelImages()
{
    std::vector<std::string> images;
    glob_t found;
    const std::string pattern = std::string(QOR_KERNEL_IMAGE_DIR) + "/vmlinux-*";
    // No match is a nonzero result too, so a machine without these images gets an empty list.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) images.push_back(found.gl_pathv[i]);
    }
    globfree(&found);
    return images;
}

ProgramRun RunProgram(const std::vector<std::string>& args, bool quiet)
{
    std::vector<char*> argv;
    // The pointers borrow the strings in args, which outlive the exec.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child's freopen would write out what the parent has buffered.
    fflush(stdout);
    double t0 = NowSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        if (quiet && freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
        // execvp returns only on failure; _exit then ends the child without flushing stdio buffers
        // copied from the parent.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage use = {};
    // If fork fails, wait4 is skipped, the usage stays zero and the status becomes -1.
    bool exited = pid > 0 && wait4(pid, &status, 0, &use) == pid && WIFEXITED(status);
    return ProgramRun{NowSeconds() - t0, use.ru_maxrss, exited ? WEXITSTATUS(status) : -1};
}
