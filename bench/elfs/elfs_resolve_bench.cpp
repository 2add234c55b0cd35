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

#include <string>
#include <vector>

#include "elf_parse.h"
#include "kernel_image.h"

namespace {

constexpr int kRepeats = 3;

// One policyGen-style pass: open, resolve one name, close, 50 times.
double resolveAll(const std::string& image, const std::vector<std::string>& names, int* failures)
{
    double t0 = NowSeconds();
    for (const std::string& name : names) {
        KernelAddress start, end;
        if (InitElf(image.c_str()) != 0 || ParseSymbol(name.c_str(), &start, &end) != 0) {
            ++*failures;
        }
        FinalizeElf();
    }
    return NowSeconds() - t0;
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
        image = BuildKernelImage(dir);
        if (image.empty()) {
            fprintf(stderr, "could not build the image\n");
            return 1;
        }
    }
    RunShell("cat '" + image + "' > /dev/null");  // warm the page cache
    std::vector<std::string> names = BenchSymbolNames(argc <= 1, image);
    int failures = 0;
    double ours = BestOf(kRepeats, [&] { return resolveAll(image, names, &failures); });
    double nm = BestOf(kRepeats, [&] { return TimeShell("nm -S '" + image + "'"); });
    double readelf = BestOf(kRepeats, [&] { return TimeShell("readelf -sW '" + image + "'"); });
    long size = FileBytes(image);
    printf("image: %s (%.1f MB), %zu names resolved, %d failed\n", image.c_str(), size / 1e6,
           names.size(), failures / kRepeats);
    printf("ours, %d resolutions:  %8.3f s\n", kBenchResolutions, ours);
    printf("nm -S:                 %8.3f s   ours/nm      = %.3f\n", nm, ours / nm);
    printf("readelf -sW:           %8.3f s   ours/readelf = %.3f\n", readelf, ours / readelf);
    if (!dir.empty()) RunShell("rm -rf '" + dir + "'");
    return failures == 0 ? 0 : 1;
}
