// elfs_resolve_bench: times 50 kernel-symbol resolutions the way policyGen
// makes them (the image opened, one symbol looked up and the image closed
// again, for each entry) beside one listing of the same image by `nm -S`
// and by `readelf -sW`, and prints the ratios.
//
//   elfs_resolve_bench            builds a ~300 MB image with the GNU
//                                 assembler and linker in a scratch dir,
//                                 then runs on the Debian kernels with
//                                 symbols too where they are fetched
//                                 (RealKernelImages)
//   elfs_resolve_bench IMAGE      uses any large ELF file, e.g. a vmlinux
//
// The image is read once before timing so every run sees a warm page cache.
// Each figure is the best of several runs; the first pass over an image is
// also shown, as a policyGen run makes only one.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "elf_parse.h"
#include "kernel_image.h"

namespace {

constexpr int kRepeats = 5;

// One policyGen-style pass: open, resolve one name, close, 50 times.
double resolveAll(const std::string& image, const std::vector<std::string>& names, int* failures)
{
    double t0 = NowSeconds();
    for (const std::string& name : names) {
        KernelAddress start, end;
        ElfsImage opened = kNoKernelImage;
        if (InitElf(image.c_str(), &opened) != 0 ||
            ParseSymbol(&opened, name.c_str(), &start, &end) != 0) {
            ++*failures;
        }
        FinalizeElf(&opened);
    }
    return NowSeconds() - t0;
}

// Times one image and prints its lines; false when a name did not resolve.
bool benchImage(const std::string& image, bool generated)
{
    RunShell("cat '" + image + "' > /dev/null");  // warm the page cache
    std::vector<std::string> names = BenchSymbolNames(generated, image);
    int failures = 0;
    double first = resolveAll(image, names, &failures);
    double ours = BestOf(kRepeats, [&] { return resolveAll(image, names, &failures); });
    ours = first < ours ? first : ours;
    double nm = BestOf(kRepeats, [&] { return TimeShell("nm -S '" + image + "'"); });
    double readelf = BestOf(kRepeats, [&] { return TimeShell("readelf -sW '" + image + "'"); });
    long size = FileBytes(image);
    printf("image: %s (%.1f MB), %zu names resolved, %d failed\n", image.c_str(), size / 1e6,
           names.size(), failures / (kRepeats + 1));
    printf("ours, %d resolutions:  %8.3f s   first pass %.3f s\n", kBenchResolutions, ours, first);
    printf("nm -S:                 %8.3f s   ours/nm      = %.3f\n", nm, ours / nm);
    printf("readelf -sW:           %8.3f s   ours/readelf = %.3f (first pass %.3f)\n", readelf,
           ours / readelf, first / readelf);
    return failures == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) return benchImage(argv[1], false) ? 0 : 1;
    char templ[] = "/tmp/elfs-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    const std::string dir = templ;
    const std::string image = BuildKernelImage(dir);
    if (image.empty()) {
        fprintf(stderr, "could not build the image\n");
        return 1;
    }
    bool ok = benchImage(image, true);
    RunShell("rm -rf '" + dir + "'");
    for (const std::string& real : RealKernelImages()) {
        printf("\n");
        ok = benchImage(real, false) && ok;
    }
    return ok ? 0 : 1;
}
