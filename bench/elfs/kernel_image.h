// kernel_image: the benchmarks' kernel-sized ELF image: built with the GNU
// assembler and linker (~300 MB: 160,000 sized functions, every third name
// stored as the tail of a longer one as in a tail-merged kernel string
// table, 4 MB of .rodata, .data and a 1 MB .bss, and a large debug
// section), the 50 names the benchmarks resolve in it or in any given
// image, and their timing helpers.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

// Number of names a policyGen-shaped benchmark resolves.
constexpr int kBenchResolutions = 50;

// Builds the image in dir; returns its path, or "" when the toolchain failed.
std::string BuildKernelImage(const std::string& dir);

// Names to resolve: spread over the generated table, tail-merged ones
// included; for any other image, defined function names from nm spread
// over its list.
std::vector<std::string> BenchSymbolNames(bool generated, const std::string& image);

// Runs a shell command; true when it exited 0.
bool RunShell(const std::string& command);

// Seconds on the monotonic clock.
double NowSeconds();

// A program run to its end: wall time, peak resident set (wait4) and exit
// status (-1 when it did not exit normally).
struct ProgramRun {
    double seconds;
    long peakKb;
    int status;
};

// Runs args (no shell) with standard output, and with quiet standard error
// too, sent to /dev/null.
ProgramRun RunProgram(const std::vector<std::string>& args, bool quiet = false);

// Seconds a shell command takes with its output discarded; -1 when it fails.
double TimeShell(const std::string& command);

// The best (lowest) of `repeats` timings of fn.
template <class Fn>
double BestOf(int repeats, Fn fn)
{
    double b = 1e30;
    for (int i = 0; i < repeats; ++i) b = std::min(b, fn());
    return b;
}

// Size of a file in bytes (0 when it cannot be opened).
long FileBytes(const std::string& path);

// The distribution kernel images with symbols fetched beside the source
// tree as docs/elfs.md says (../kernels/usr/lib/debug/boot/vmlinux-*),
// those that are there; the benchmarks run on them as well.
std::vector<std::string> RealKernelImages();
