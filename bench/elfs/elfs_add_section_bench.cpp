// elfs_add_section_bench: times `qorutil elf-add-section` beside
// `objcopy --add-section .tlbss=DATA` adding the same 300 bytes to the same
// large image, in alternating rounds, and prints the medians of the wall
// time and of the peak resident memory of each, and their ratios.
//
//   elfs_add_section_bench            builds a ~315 MB kernel-shaped image
//                                     with the GNU assembler and linker in
//                                     a scratch dir, then runs on the
//                                     Debian kernels with symbols too where
//                                     they are fetched (RealKernelImages)
//   elfs_add_section_bench IMAGE      uses any large ELF image, e.g. a vmlinux
//
// Both write a new file in the same scratch folder each round (the old
// output removed first). Ours also flushes the file and its folder to
// disk before it returns; objcopy does not.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_image.h"

namespace {

constexpr int kRounds = 9;

using Run = ProgramRun;

// Runs argv to its end; its wall time and peak resident set.
Run timeProgram(const std::vector<std::string>& args)
{
    Run r = RunProgram(args);
    if (r.status != 0) {
        fprintf(stderr, "%s failed\n", args[0].c_str());
        exit(1);
    }
    return r;
}

template <class Get>
double median(std::vector<Run> runs, Get get)
{
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(get(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Alternating rounds on one image, with the scratch folder `dir`.
void benchImage(const std::string& dir, const std::string& image)
{
    const std::string data = dir + "/data.bin";
    RunShell("head -c 300 /dev/urandom > '" + data + "'");
    RunShell("cat '" + image + "' > /dev/null");  // warm the page cache
    const std::string ours = dir + "/ours", theirs = dir + "/objcopy";
    std::vector<Run> oursRuns, objcopyRuns;
    for (int i = 0; i < kRounds; ++i) {
        unlink(ours.c_str());
        oursRuns.push_back(timeProgram({QORUTIL_PATH, "elf-add-section", image, data, ours}));
        unlink(theirs.c_str());
        objcopyRuns.push_back(
            timeProgram({"objcopy", "--add-section", ".tlbss=" + data, image, theirs}));
    }
    unlink(ours.c_str());
    unlink(theirs.c_str());
    auto secs = [](const Run& r) { return r.seconds; };
    auto kb = [](const Run& r) { return static_cast<double>(r.peakKb); };
    printf("image: %s (%.1f MB), %d alternating rounds, medians\n", image.c_str(),
           FileBytes(image) / 1e6, kRounds);
    printf("qorutil elf-add-section: %7.3f s  %8.0f KB peak\n", median(oursRuns, secs),
           median(oursRuns, kb));
    printf("objcopy --add-section:   %7.3f s  %8.0f KB peak\n", median(objcopyRuns, secs),
           median(objcopyRuns, kb));
    printf("ours/objcopy: time %.3f, peak memory %.3f\n",
           median(oursRuns, secs) / median(objcopyRuns, secs),
           median(oursRuns, kb) / median(objcopyRuns, kb));
}

}  // namespace

int main(int argc, char** argv)
{
    char templ[] = "/tmp/elfs-add-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    const std::string dir = templ;
    const std::string image = argc > 1 ? argv[1] : BuildKernelImage(dir);
    if (image.empty()) {
        fprintf(stderr, "could not build the image\n");
        return 1;
    }
    benchImage(dir, image);
    if (argc <= 1) {
        for (const std::string& real : RealKernelImages()) {
            printf("\n");
            benchImage(dir, real);
        }
    }
    RunShell("rm -rf '" + dir + "'");
    return 0;
}
