// policy_gen_bench: times the whole policyGen process as a product line runs
// it (QorTool resolving 50 kernel entries, opening the image once for each
// as designed, then signing and writing the policy) beside one `nm -S`
// listing of the same image, and prints the ratio. The goal is at most 0.5.
//
//   policy_gen_bench            builds the ~300 MB image of bench/elfs
//   policy_gen_bench IMAGE      uses any large ELF file, e.g. a vmlinux
//
// The storage, model key and configuration are made once beforehand; the
// image is read once before timing so every run sees a warm page cache.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kernel_image.h"

namespace {

constexpr int kRepeats = 3;
constexpr double kGoal = 0.5;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A throwaway model key in a new storage, as scripts/demo makes them.
bool prepareStorage(const std::string& dir)
{
    const std::string key = quoted(dir + "/model_key.pem");
    const std::string cert = quoted(dir + "/model_cert.pem");
    const std::string storage = quoted(dir + "/ss_policy.dat");
    return RunShell("openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                    key) &&
           RunShell("openssl req -new -x509 -key " + key +
                    " -subj /CN=bench -days 2 -addext basicConstraints=critical,CA:FALSE -out " +
                    cert) &&
           RunShell(std::string(QORTOOL_PATH) + " ssGen -o " + storage + " > /dev/null") &&
           RunShell(std::string(QORUTIL_PATH) + " import-key -p " + storage + " --key " + key +
                    " --cert " + cert + " > /dev/null");
}

bool writeConfig(const std::string& path, const std::vector<std::string>& names)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "{\"Content\":{\"Symbol\":{");
    for (size_t i = 0; i < names.size(); ++i) {
        fprintf(f, "%s\"%s\":{\"SymbolType\":\"Kernel\",\"KSymbolType\":\"Symbol\"}",
                i == 0 ? "" : ",", names[i].c_str());
    }
    fprintf(f, "}},\"Integrity\":{}}");
    return fclose(f) == 0;
}

std::string policyGenCommand(const std::string& dir, const std::string& image)
{
    return std::string(QORTOOL_PATH) + " policyGen -t kernel -p " + quoted(dir + "/ss_policy.dat") +
           " -c " + quoted(dir + "/policy.conf") + " -v " + quoted(image) + " -o " +
           quoted(dir + "/policy.dat");
}

}  // namespace

int main(int argc, char** argv)
{
    char templ[] = "/tmp/policy-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    const std::string dir = templ;
    std::string image = argc > 1 ? argv[1] : BuildKernelImage(dir);
    std::vector<std::string> names = BenchSymbolNames(argc <= 1, image);
    if (image.empty() || names.size() != kBenchResolutions || !prepareStorage(dir) ||
        !writeConfig(dir + "/policy.conf", names)) {
        fprintf(stderr, "could not prepare the image, storage or configuration in %s\n",
                dir.c_str());
        return 1;
    }
    RunShell("cat " + quoted(image) + " > /dev/null");  // warm the page cache
    const std::string policyGen = policyGenCommand(dir, image);
    // One checked run: the policy must be produced and verify.
    bool produced = RunShell(policyGen + " | tail -n 1 | grep -q 'generation success'") &&
                    RunShell(std::string(QORUTIL_PATH) + " verify " + quoted(dir + "/policy.dat") +
                             " > /dev/null");
    double ours = BestOf(kRepeats, [&] { return TimeShell(policyGen); });
    double nm = BestOf(kRepeats, [&] { return TimeShell("nm -S " + quoted(image)); });
    printf("image: %s (%.1f MB), %d kernel entries, policy %s\n", image.c_str(),
           FileBytes(image) / 1e6, kBenchResolutions,
           produced ? "signed and verified" : "NOT PRODUCED");
    printf("QorTool policyGen:  %8.3f s\n", ours);
    printf("nm -S:              %8.3f s   policyGen/nm = %.3f (goal <= %.1f)\n", nm, ours / nm,
           kGoal);
    RunShell("rm -rf " + quoted(dir));
    return produced ? 0 : 1;
}
