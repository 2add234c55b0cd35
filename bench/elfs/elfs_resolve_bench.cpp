// elfs_resolve_bench: times 50 kernel-symbol resolutions the way policyGen
// makes them (the image opened, one symbol looked up and the image closed
// again, for each entry) beside one listing of the same image by `nm -S`
// and by `readelf -sW`, and prints the ratios.
//
//   elfs_resolve_bench            builds a ~300 MB image with the GNU
//                                 assembler and linker in a scratch dir
//   elfs_resolve_bench IMAGE      uses any large ELF file, e.g. a vmlinux
//
// The image is read once before timing so every run sees a warm page cache.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elf_parse.h"

namespace {

constexpr int kResolutions = 50;
constexpr int kSymbols = 120000;
constexpr long kDebugBytes = 300L * 1000 * 1000;
constexpr int kRepeats = 3;

double nowSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool run(const std::string& command)
{
    int status = system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string symbolName(int i)
{
    char buf[64];
    // Every third name is stored as the tail of a longer one, as in a
    // tail-merged kernel string table.
    snprintf(buf, sizeof buf, "%skernel_fn_%06d", i % 3 == 0 ? "__" : "", i);
    return buf;
}

// Assembly of a kernel-shaped program: many sized functions in .text,
// read-only data, and a large debug section.
bool writeAssembly(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "\t.text\n\t.globl _start\n_start:\n\tret\n");
    for (int i = 0; i < kSymbols; ++i) {
        std::string n = symbolName(i);
        fprintf(f, "\t.globl %s\n\t.type %s,@function\n%s:\n\t.skip %d, 0xc3\n\t.size %s, %d\n",
                n.c_str(), n.c_str(), n.c_str(), 16 + i % 48, n.c_str(), 16 + i % 48);
        if (i % 3 == 0) {
            // The tail that the linker merges into the name above.
            std::string tail = n.substr(2);
            fprintf(f, "\t.globl %s\n\t.type %s,@function\n%s:\n\t.skip 8, 0xc3\n\t.size %s, 8\n",
                    tail.c_str(), tail.c_str(), tail.c_str(), tail.c_str());
        }
    }
    fprintf(f, "\t.section .rodata\n\t.skip %d\n", 4 << 20);
    fprintf(f, "\t.section .debug_info,\"\",@progbits\n\t.skip %ld\n", kDebugBytes);
    return fclose(f) == 0;
}

std::string buildImage(const std::string& dir)
{
    std::string s = dir + "/kernel.s";
    std::string o = dir + "/kernel.o";
    std::string image = dir + "/vmlinux";
    fprintf(stderr, "building %s ...\n", image.c_str());
    if (!writeAssembly(s) || !run("as -o '" + o + "' '" + s + "'") ||
        !run("ld -o '" + image + "' '" + o + "'")) {
        return "";
    }
    unlink(s.c_str());
    unlink(o.c_str());
    return image;
}

// Names to resolve: spread over the table, tail-merged ones included.
std::vector<std::string> namesFor(bool generated, const std::string& image)
{
    std::vector<std::string> names;
    if (generated) {
        for (int i = 0; i < kResolutions; ++i) {
            int k = (i * (kSymbols / kResolutions)) + (i % 3);
            names.push_back(i % 2 == 0 ? symbolName(k) : symbolName(k - k % 3).substr(2));
        }
        return names;
    }
    // Any image: 50 defined function names from nm, spread over its list.
    std::string cmd = "nm --defined-only '" + image + "' | awk '$2 ~ /^[Tt]$/ {print $3}'";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> all;
    char line[4096];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        all.push_back(line);
    }
    if (p != nullptr) pclose(p);
    for (int i = 0; i < kResolutions && !all.empty(); ++i) {
        names.push_back(all[(all.size() - 1) * i / (kResolutions - 1)]);
    }
    return names;
}

// One policyGen-style pass: open, resolve one name, close, 50 times.
double resolveAll(const std::string& image, const std::vector<std::string>& names, int* failures)
{
    double t0 = nowSeconds();
    for (const std::string& name : names) {
        KernelAddress start, end;
        if (InitElf(image.c_str()) != 0 || ParseSymbol(name.c_str(), &start, &end) != 0) {
            ++*failures;
        }
        FinalizeElf();
    }
    return nowSeconds() - t0;
}

double timeCommand(const std::string& command)
{
    double t0 = nowSeconds();
    if (!run(command + " > /dev/null")) return -1;
    return nowSeconds() - t0;
}

template <class Fn>
double best(Fn fn)
{
    double b = 1e30;
    for (int i = 0; i < kRepeats; ++i) b = std::min(b, fn());
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir;
    std::string image;
    if (argc > 1) {
        image = argv[1];
    } else {
        char templ[] = "/tmp/elfs-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr) return 1;
        dir = templ;
        image = buildImage(dir);
        if (image.empty()) {
            fprintf(stderr, "could not build the image\n");
            return 1;
        }
    }
    run("cat '" + image + "' > /dev/null");  // warm the page cache
    std::vector<std::string> names = namesFor(argc <= 1, image);
    int failures = 0;
    double ours = best([&] { return resolveAll(image, names, &failures); });
    double nm = best([&] { return timeCommand("nm -S '" + image + "'"); });
    double readelf = best([&] { return timeCommand("readelf -sW '" + image + "'"); });
    FILE* f = fopen(image.c_str(), "rb");
    long size = 0;
    if (f != nullptr) {
        fseek(f, 0, SEEK_END);
        size = ftell(f);
        fclose(f);
    }
    printf("image: %s (%.1f MB), %zu names resolved, %d failed\n", image.c_str(), size / 1e6,
           names.size(), failures / kRepeats);
    printf("ours, %d resolutions:  %8.3f s\n", kResolutions, ours);
    printf("nm -S:                 %8.3f s   ours/nm      = %.3f\n", nm, ours / nm);
    printf("readelf -sW:           %8.3f s   ours/readelf = %.3f\n", readelf, ours / readelf);
    if (!dir.empty()) run("rm -rf '" + dir + "'");
    return failures == 0 ? 0 : 1;
}
