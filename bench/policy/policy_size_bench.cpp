// policy_size_bench: policies of any size. Times `qorutil sign` and `qorutil
// verify --image` of a policy naming every section and symbol of an image,
// and of one of 50 entries, beside one `readelf -sW` listing of the same
// image in the same run, and `qorutil diff` of two every-name policies with
// its peak memory beside the two files' size. Goals: every name at most
// 1.0x the listing, 50 entries at most 0.15x; diff at most 0.5 s and 3x
// the two files.
//
//   policy_size_bench            the generated ~300 MB image of bench/elfs,
//                                then the fetched Debian kernels
//   policy_size_bench IMAGE      any ELF image
//
// QORUTIL=PATH runs another build of qorutil (the figures of an older
// tree); REPEATS=N takes the best of N runs (default 3); KEEP=1 keeps the
// scratch directory (image, key, configurations, policies) for a profiler.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "elfs_any.h"
#include "kernel_image.h"

namespace {

struct Run {
    double seconds;
    long peakKb;
    bool ok;
};

const char* qorutil()
{
    const char* path = getenv("QORUTIL");
    return path != nullptr && path[0] != '\0' ? path : QORUTIL_PATH;
}

int repeats()
{
    const char* n = getenv("REPEATS");
    int r = n != nullptr ? atoi(n) : 3;
    return r > 0 ? r : 3;
}

// Runs args with output discarded; exit statuses up to `worst` count as
// done (verify --image and diff exit 1 for differences).
Run runProgram(const std::vector<std::string>& args, int worst)
{
    ProgramRun r = RunProgram(args, true);
    return Run{r.seconds, r.peakKb, r.status >= 0 && r.status <= worst};
}

Run bestOf(const std::vector<std::string>& args, int worst)
{
    Run best = {1e30, 0, true};
    for (int i = 0; i < repeats(); ++i) {
        Run r = runProgram(args, worst);
        best.ok = best.ok && r.ok;
        if (r.seconds < best.seconds) best.seconds = r.seconds;
        if (r.peakKb > best.peakKb) best.peakKb = r.peakKb;
    }
    return best;
}

bool plainName(const char* name, size_t length)
{
    if (length == 0 || length > 512) return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
    }
    return true;
}

struct Names {
    std::vector<std::string> sections, symbols;
};

// Every section name, and every symbol name that is no section's, once.
Names everyName(const std::string& image)
{
    Names out;
    ElfsImage elf;
    if (elfs_open(image.c_str(), 0, &elf) != 1) return out;
    std::set<std::string> seen;
    ElfsSectionInfo s;
    for (uint32_t i = 1; elfs_sectionAt(&elf, i, &s) == 1; ++i) {
        if (s.name != nullptr && plainName(s.name, strlen(s.name)) && seen.insert(s.name).second)
            out.sections.push_back(s.name);
    }
    for (const char* table : {".symtab", ".dynsym"}) {
        if (elfs_sectionNamed(&elf, table, &s) != 1) continue;
        const uint64_t count = elfs_symbolCount(&elf, s.index);
        ElfsSymbolInfo sym;
        for (uint64_t i = 1; i < count; ++i) {
            if (elfs_symbolAt(&elf, s.index, i, &sym) != 1 || sym.name == nullptr ||
                !plainName(sym.name, sym.nameLength))
                continue;
            std::string name(sym.name, sym.nameLength);
            if (seen.insert(name).second) out.symbols.push_back(name);
        }
    }
    elfs_close(&elf);
    return out;
}

// A configuration of the names; every `skip`th symbol is left out (0: none).
bool writeConfig(const std::string& path, const Names& names, size_t skip)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "{\"Content\":{\"Symbol\":{");
    const char* sep = "";
    for (const std::string& n : names.sections) {
        fprintf(f, "%s\"%s\":{\"SymbolType\":\"Kernel\",\"KSymbolType\":\"Section\"}", sep,
                n.c_str());
        sep = ",";
    }
    for (size_t i = 0; i < names.symbols.size(); ++i) {
        if (skip != 0 && i % skip == skip - 1) continue;
        fprintf(f, "%s\"%s\":{\"SymbolType\":\"Kernel\",\"KSymbolType\":\"Symbol\"}", sep,
                names.symbols[i].c_str());
        sep = ",";
    }
    fprintf(f, "}},\"Integrity\":{}}");
    return fclose(f) == 0;
}

std::vector<std::string> signArgs(const std::string& dir, const std::string& config,
                                  const std::string& image, const std::string& out)
{
    return {qorutil(), "sign", "--lenient", "--config",       config,   "--image",        image,
            "--out",   out,    "--key",     dir + "/key.pem", "--cert", dir + "/cert.pem"};
}

std::vector<std::string> verifyArgs(const std::string& dir, const std::string& image,
                                    const std::string& policy)
{
    return {qorutil(), "verify", "--cert", dir + "/cert.pem", "--image", image, policy};
}

void line(const char* what, const Run& r, double listing, double goal)
{
    printf("%-34s %8.3f s  %6.2fx readelf (goal <= %.2fx)%s\n", what, r.seconds,
           r.seconds / listing, goal, r.ok ? "" : "  FAILED");
}

bool benchImage(const std::string& dir, const std::string& image, bool generated)
{
    RunShell("cat '" + image + "' > /dev/null");  // warm the page cache
    Names all = everyName(image);
    Names fifty;
    fifty.symbols = BenchSymbolNames(generated, image);
    const std::string every = dir + "/every.conf", fewer = dir + "/fewer.conf",
                      small = dir + "/fifty.conf";
    if (all.symbols.empty() || !writeConfig(every, all, 0) || !writeConfig(fewer, all, 10) ||
        !writeConfig(small, fifty, 0)) {
        fprintf(stderr, "%s: could not write the configurations\n", image.c_str());
        return false;
    }
    Run listing = bestOf({"readelf", "-sW", image}, 0);
    Run signEvery = bestOf(signArgs(dir, every, image, dir + "/every.pol"), 0);
    Run verifyEvery = bestOf(verifyArgs(dir, image, dir + "/every.pol"), 1);
    Run signFifty = bestOf(signArgs(dir, small, image, dir + "/fifty.pol"), 0);
    Run verifyFifty = bestOf(verifyArgs(dir, image, dir + "/fifty.pol"), 1);
    runProgram(signArgs(dir, fewer, image, dir + "/fewer.pol"), 0);
    Run diff = bestOf({qorutil(), "diff", dir + "/every.pol", dir + "/fewer.pol"}, 1);
    const double files = static_cast<double>(FileBytes(dir + "/every.pol")) +
                         static_cast<double>(FileBytes(dir + "/fewer.pol"));
    printf("image: %s (%.1f MB), %zu sections and %zu symbols named; qorutil %s\n", image.c_str(),
           FileBytes(image) / 1e6, all.sections.size(), all.symbols.size(), qorutil());
    printf("%-34s %8.3f s\n", "readelf -sW", listing.seconds);
    line("sign, every name", signEvery, listing.seconds, 1.0);
    line("verify --image, every name", verifyEvery, listing.seconds, 1.0);
    line("sign, 50 entries", signFifty, listing.seconds, 0.15);
    line("verify --image, 50 entries", verifyFifty, listing.seconds, 0.15);
    printf(
        "%-34s %8.3f s (goal <= 0.5 s), peak %.1f MB = %.2fx the two files' %.1f MB "
        "(goal <= 3x)%s\n",
        "diff of two every-name policies", diff.seconds, diff.peakKb / 1e3,
        diff.peakKb * 1e3 / files, files / 1e6, diff.ok ? "" : "  FAILED");
    return signEvery.ok && verifyEvery.ok && signFifty.ok && verifyFifty.ok && diff.ok;
}

}  // namespace

int main(int argc, char** argv)
{
    char templ[] = "/tmp/policy-size-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    const std::string dir = templ;
    const std::string key = "'" + dir + "/key.pem'";
    if (!RunShell("openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                  key) ||
        !RunShell("openssl req -new -x509 -key " + key + " -subj /CN=bench -days 2 -out '" + dir +
                  "/cert.pem'")) {
        fprintf(stderr, "could not make a key in %s\n", dir.c_str());
        return 1;
    }
    bool ok = true;
    if (argc > 1) {
        ok = benchImage(dir, argv[1], false);
    } else {
        const std::string image = BuildKernelImage(dir);
        ok = !image.empty() && benchImage(dir, image, true);
        for (const std::string& real : RealKernelImages()) {
            printf("\n");
            ok = benchImage(dir, real, false) && ok;
        }
    }
    if (getenv("KEEP") != nullptr) {
        printf("kept %s\n", dir.c_str());
    } else {
        RunShell("rm -rf '" + dir + "'");
    }
    return ok ? 0 : 1;
}
