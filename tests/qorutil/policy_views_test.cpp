// Looking at signed policies: verify --image against the build it was
// signed for and against a build where symbols moved, diff of the policies
// of two builds of a gcc-built image, show (its --json read back by
// python3 -m json.tool). Expected addresses come from readelf, the digest
// from the openssl command line. Then the conventions every command keeps:
// --help, --version, 'qorutil help CMD', and one JSON object on failure.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <set>
#include <string>
#include <vector>

#include "elf_test_support.h"
#include "sign_fixture.h"

namespace {

// Single quotes keep the shell from expanding anything in the path. A path that itself holds a
// single quote would end the quoting early, so the paths handed in must have none.
std::string sh(const std::string& s) { return "'" + s + "'"; }

// Policies signed (from the storage) for the two builds, made once.
struct TwoPolicies {
    // An empty dir means the policies are not made yet. first and firstAgain are two separate
    // signings for the same build, which gives diff a pair that must compare equal; second is for
    // the other build.
    std::string dir, first, second, firstAgain;
};

// Signs on the first call and hands later callers in the same process the same paths. Tests share
// these files, so one that needs a changed policy must write a copy under another name, as the
// tampered and fewer.dat cases do.
const TwoPolicies& twoPolicies()
{
    static TwoPolicies t;
    // dir is set before the signing starts, so a failed sign is reported once and not tried again;
    // later tests then run with the paths as they are.
    if (!t.dir.empty()) return t;
    t.dir = ScratchDir();
    StorageWithModelKey(t.dir);
    WriteText(t.dir + "/policy.conf", TwoBuildsConfig());
    // Runs inside t.dir, which is why config, storage and output are bare file names, and returns
    // the full path because the tests run from other directories. EXPECT is used since gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    auto sign = [&](const std::string& image, const std::string& out) {
        ProcessResult p = Qorutil({"sign", "--config", "policy.conf", "--image", image, "--out",
                                   out, "--storage", "ss_policy.dat"},
                                  t.dir);
        EXPECT_EQ(p.exitStatus, 0) << p.err;
        return t.dir + "/" + out;
    };
    t.first = sign(FirstBuild(), "first.dat");
    t.second = sign(SecondBuild(), "second.dat");
    t.firstAgain = sign(FirstBuild(), "first-again.dat");
    return t;
}

// Returns a borrowed pointer that lives as long as the tree, so callers must not release it. An
// absent member and a JSON null both come back as nullptr, because json-c represents null that
// way. A null object is accepted as well, which lets calls be nested.
json_object* member(json_object* o, const char* name)
{
    json_object* v = nullptr;
    return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}

// Copies the value out, so the result outlives json_object_put on the tree. An absent member reads
// as an empty string, and a value that is not a string comes back as its JSON text.
std::string text(json_object* o, const char* name)
{
    json_object* v = member(o, name);
    return v != nullptr ? json_object_get_string(v) : "";
}

// Half-open: end is the first address after the range, as in the start..end pairs the tool prints.
struct Range {
    unsigned long long start = 0, end = 0;
    bool operator!=(const Range& o) const { return start != o.start || end != o.end; }
};

// A name that is not in the image leaves 0..0. The loop does not stop at a match, so with a
// repeated name the last section counts.
Range sectionRange(const std::string& image, const std::string& name)
{
    Range r;
    for (const ReadelfSection& s : ReadelfSections(image)) {
        if (s.name != name) continue;
        r.start = s.addr;
        r.end = s.addr + s.size;
    }
    return r;
}

// static_memory: from the start of .text to the end of .rodata.
Range staticMemory(const std::string& image)
{
    // Whatever lies between the two sections belongs to the range too. With .text at 0x1000 and a
    // .rodata of 0x100 bytes at 0x2000, the result is 0x1000..0x2100, so a shift of either section
    // changes it.
    return Range{sectionRange(image, ".text").start, sectionRange(image, ".rodata").end};
}

// The entries whose readelf addresses differ between the two builds.
std::set<std::string> movedEntries()
{
    // The expectation is worked out from the two images and not written down, so a toolchain that
    // lays them out differently changes both sides of the comparison. The verify and diff tests
    // use the same set.
    std::set<std::string> moved;
    if (staticMemory(FirstBuild()) != staticMemory(SecondBuild())) moved.insert("static_memory");
    if (sectionRange(FirstBuild(), ".bss") != sectionRange(SecondBuild(), ".bss"))
        moved.insert(".bss");
    // These four names, with static_memory and .bss above, are the six kernel entries the tests
    // expect. A kernel entry added to the configuration has to be added here and to the list in
    // the verify test, or its move would go unexpected.
    for (const char* name : {"jiffies", "loops_per_jiffy", "linux_banner", "start_kernel"}) {
        SymbolRange a = SymbolIn(FirstBuild(), name);
        SymbolRange b = SymbolIn(SecondBuild(), name);
        EXPECT_TRUE(a.found && b.found) << name;
        // A change of size alone counts as a move: the policy holds start and end, so the end
        // shifts even when the symbol stays where it was.
        if (a.value != b.value || a.size != b.size) moved.insert(name);
    }
    return moved;
}

// Uses one correctly signed policy against two images. The signature therefore holds in both runs,
// and the exit status of 1 for the second image can come from the address comparison alone. Text
// and JSON output are then held against the same expected set.
TEST(VerifyImage, TheRightBuildMatchesAndAMovedSymbolIsListed)
{
    const TwoPolicies& t = twoPolicies();
    // The model key's certificate is self-signed, so it can serve as its own CA here.
    const std::string& ca = TestModelKey().certPem;
    ProcessResult same = Qorutil({"verify", "--ca", ca, "--image", FirstBuild(), t.first});
    EXPECT_EQ(same.exitStatus, 0) << same.out << same.err;
    // Six of the policy's eight entries are kernel entries; the other two, lkm and etc_passwd,
    // have no address in an image to compare.
    EXPECT_NE(same.out.find("all 6 kernel entries have the policy's addresses"), std::string::npos)
        << same.out;

    const std::set<std::string> moved = movedEntries();
    // Both conditions are needed for the loop below to mean anything: with nothing moved it could
    // not catch a missing row, and with everything moved it could not catch a row too many.
    ASSERT_TRUE(moved.count("jiffies")) << "the second build must move jiffies";
    ASSERT_FALSE(moved.count("linux_banner")) << "and keep some entries where they were";
    ProcessResult other = Qorutil({"verify", "--ca", ca, "--image", SecondBuild(), t.first});
    EXPECT_EQ(other.exitStatus, 1) << other.out << other.err;
    SymbolRange a = SymbolIn(FirstBuild(), "jiffies");
    SymbolRange b = SymbolIn(SecondBuild(), "jiffies");
    // The end is start plus size. A symbol of 8 bytes at 0x1000 has to print as
    // 0000000000001000..0000000000001008, first for the policy and then for the image.
    EXPECT_NE(other.out.find("  jiffies (Symbol): policy " + Hex16(a.value) + ".." +
                             Hex16(a.value + a.size) + ", image " + Hex16(b.value) + ".." +
                             Hex16(b.value + b.size)),
              std::string::npos)
        << other.out;
    for (const char* name :
         {"static_memory", ".bss", "jiffies", "loops_per_jiffy", "linux_banner", "start_kernel"}) {
        // The two leading spaces and the opening parenthesis tie the name to a row of the list, so
        // the same word elsewhere in the output does not count.
        bool listed = other.out.find(std::string("  ") + name + " (") != std::string::npos;
        // Checks both directions: a moved entry must have a row and an unmoved one must not.
        EXPECT_EQ(listed, moved.count(name) == 1) << name << "\n" << other.out;
    }

    ProcessResult js = Qorutil({"verify", "--ca", ca, "--json", "--image", SecondBuild(), t.first});
    EXPECT_EQ(js.exitStatus, 1);
    json_object* o = json_tokener_parse(js.out.c_str());
    ASSERT_NE(o, nullptr) << js.out;
    // The two flags answer different questions. "verified" is about the signature, which holds,
    // while "ok" follows the exit status, which the moved addresses turn to 1.
    EXPECT_TRUE(json_object_get_boolean(member(o, "verified")));
    EXPECT_FALSE(json_object_get_boolean(member(o, "ok")));
    json_object* image = member(o, "image");
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(json_object_get_boolean(member(image, "matches")));
    std::set<std::string> listed;
    json_object* differ = member(image, "differ");
    for (size_t i = 0; i < json_object_array_length(differ); ++i) {
        json_object* e = json_object_array_get_idx(differ, i);
        listed.insert(text(e, "name"));
    }
    // Equality of the sets catches a missing name as well as an extra one. A name listed twice
    // would not show here.
    EXPECT_EQ(listed, moved);
    // Frees the whole tree, including image, differ and the array elements, which are borrowed
    // from it. listed holds copies and stays valid.
    json_object_put(o);

    // An image that is no image is bad input; a tampered policy is not
    // compared at all.
    ProcessResult bad = Qorutil({"verify", "--ca", ca, "--image", "/etc/hostname", t.first});
    // Status 2 keeps an input that could not be read as an image apart from status 1, where the
    // comparison took place and found differences.
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_NE(bad.err.find("/etc/hostname: not an ELF file"), std::string::npos) << bad.err;

    // One the ELF reader refuses says why and where: the build marked
    // big-endian (EI_DATA 2), which would read as nonsense.
    std::vector<unsigned char> swapped = ReadBytes(FirstBuild());
    // Index 5 in the identification bytes is EI_DATA. The magic number in bytes 0 to 3 stays
    // intact, so the file gets past the \"not an ELF file\" answer tested above and is refused by
    // the reader itself, which names this same offset as 0x5.
    swapped[5] = 2;
    const std::string bigEndian = ScratchDir() + "/vmlinux-be";
    WriteBytes(bigEndian, swapped);
    ProcessResult refused = Qorutil({"verify", "--ca", ca, "--image", bigEndian, t.first});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_NE(refused.err.find(bigEndian + ": the ELF reader refuses it (IO error: It's not shared "
                                           "library or executable elf file (error 19): EI_DATA 2 "
                                           "at byte 0x5)"),
              std::string::npos)
        << refused.err;
}

// Addresses in entries that are never resolved (a misspelt kind, an LKM
// entry, a file entry) come from the configuration: sign --lenient keeps
// them as policyGen does, and verify --image, which cannot check them
// against any image, fails naming each.
TEST(VerifyImage, FailsOnAddressesThatNoImageCanCheck)
{
    const std::string dir = ScratchDir();
    StorageWithModelKey(dir);
    std::string config = TwoBuildsConfig();
    // Edits the first occurrence. The ASSERT makes a change in the fixture's wording show up here;
    // otherwise an edit could go missing and the counts further down would fail for no visible
    // reason.
    auto replace = [&config](const std::string& from, const std::string& to) {
        size_t at = config.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        config.replace(at, from.size(), to);
    };
    // A range of 0x10 bytes that comes from the configuration and from no image, so its digits can
    // be recognised again in the rows below.
    const std::string own = R"("StartAddress":"0000000000400000","EndAddress":"0000000000400010")";
    // The kind differs from the valid one just by its lower-case s. That is enough for the entry
    // not to be resolved, although the image does have a jiffies symbol.
    replace(R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbol")",
            R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"symbol",)" + own);
    replace(R"("Period":"60")", R"("Period":"60",)" + own);
    // A start with no end, and not padded to 16 digits. The row expected below is \"1..-\", so the
    // address is shown as written and a missing end as a dash.
    replace(R"("Path":"/etc/passwd")", R"("Path":"/etc/passwd","StartAddress":"1")");
    WriteText(dir + "/policy.conf", config);
    ProcessResult strict = Qorutil({"sign", "--config", "policy.conf", "--image", FirstBuild(),
                                    "--out", "policy.dat", "--storage", "ss_policy.dat"},
                                   dir);
    // Without --lenient the same inputs are refused, which shows that it is the option that lets
    // the next run succeed.
    EXPECT_EQ(strict.exitStatus, 1) << strict.err;
    ProcessResult lenient =
        Qorutil({"sign", "--config", "policy.conf", "--image", FirstBuild(), "--out", "policy.dat",
                 "--storage", "ss_policy.dat", "--lenient"},
                dir);
    ASSERT_EQ(lenient.exitStatus, 0) << lenient.err;
    // Makes the reference with the other tool from the same storage, configuration and image, so
    // any difference between the two files comes from the tools.
    QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "policy.conf", "-v",
             FirstBuild(), "-o", "reference.dat"},
            dir);
    // Apart from their signatures the two files must agree byte for byte.
    EXPECT_EQ(WithoutSignature(ReadBytes(dir + "/policy.dat")),
              WithoutSignature(ReadBytes(dir + "/reference.dat")));

    const std::string& ca = TestModelKey().certPem;
    // Both files go through the same checks, so the answer must not depend on which tool did the
    // signing.
    for (const std::string& policy : {dir + "/policy.dat", dir + "/reference.dat"}) {
        ProcessResult v = Qorutil({"verify", "--ca", ca, "--image", FirstBuild(), policy});
        EXPECT_EQ(v.exitStatus, 1) << v.out << v.err;
        // The signature is good, so the failure is about the addresses and not about the policy's
        // origin.
        EXPECT_NE(v.out.find(": verified: "), std::string::npos) << v.out;
        // Three entries for the three edits above: jiffies, lkm and etc_passwd.
        EXPECT_NE(v.out.find(FirstBuild() + ": 3 entries carry addresses that no image can check"),
                  std::string::npos)
            << v.out;
        // The newline at the end of a row is part of the check: nothing may follow the policy's
        // range, unlike the rows for moved symbols, which go on with the image's addresses.
        for (const char* row : {"  jiffies (symbol): policy 0000000000400000..0000000000400010\n",
                                "  lkm (LKM): policy 0000000000400000..0000000000400010\n",
                                "  etc_passwd (File): policy 1..-\n"}) {
            EXPECT_NE(v.out.find(row), std::string::npos) << row << v.out;
        }
        ProcessResult js =
            Qorutil({"verify", "--ca", ca, "--json", "--image", FirstBuild(), policy});
        EXPECT_EQ(js.exitStatus, 1);
        json_object* o = json_tokener_parse(js.out.c_str());
        ASSERT_NE(o, nullptr) << js.out;
        EXPECT_FALSE(json_object_get_boolean(member(o, "ok")));
        json_object* image = member(o, "image");
        EXPECT_FALSE(json_object_get_boolean(member(image, "matches")));
        std::set<std::string> names;
        // Entries that cannot be checked have their own list, apart from \"differ\", which holds
        // those that were compared and did not match.
        json_object* unchecked = member(image, "unchecked");
        ASSERT_NE(unchecked, nullptr) << js.out;
        for (size_t i = 0; i < json_object_array_length(unchecked); ++i)
            names.insert(text(json_object_array_get_idx(unchecked, i), "name"));
        EXPECT_EQ(names, (std::set<std::string>{"jiffies", "lkm", "etc_passwd"}));
        json_object_put(o);
    }
}

// Compares in three steps: two signings for one build, the policies of two builds, and a policy
// with an entry taken out by hand. The exit status is 0 for equal, 1 for different and 2 when the
// comparison cannot be made.
TEST(Diff, PoliciesOfTwoBuildsShowWhatMoved)
{
    const TwoPolicies& t = twoPolicies();
    ProcessResult same = Qorutil({"diff", t.first, t.firstAgain});
    EXPECT_EQ(same.exitStatus, 0) << same.out << same.err;
    // Equal policies print nothing, so a script can go by the output as well as by the status.
    EXPECT_EQ(same.out, "");

    ProcessResult d = Qorutil({"diff", t.first, t.second});
    EXPECT_EQ(d.exitStatus, 1) << d.err;
    SymbolRange a = SymbolIn(FirstBuild(), "jiffies");
    SymbolRange b = SymbolIn(SecondBuild(), "jiffies");
    EXPECT_NE(d.out.find("~ jiffies (Symbol) " + Hex16(a.value) + ".." + Hex16(a.value + a.size) +
                         " -> " + Hex16(b.value) + ".." + Hex16(b.value + b.size)),
              std::string::npos)
        << d.out;
    std::set<std::string> changed;
    ProcessResult js = Qorutil({"diff", "--json", t.first, t.second});
    EXPECT_EQ(js.exitStatus, 1);
    json_object* o = json_tokener_parse(js.out.c_str());
    ASSERT_NE(o, nullptr) << js.out;
    EXPECT_FALSE(json_object_get_boolean(member(o, "same")));
    json_object* list = member(o, "changed");
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object* e = json_object_array_get_idx(list, i);
        changed.insert(text(e, "name"));
        // Checks the direction on one entry known to move: \"old\" must come from the first
        // argument and \"new\" from the second.
        if (text(e, "name") == "jiffies") {
            EXPECT_EQ(text(member(e, "old"), "start"), Hex16(a.value));
            EXPECT_EQ(text(member(e, "new"), "start"), Hex16(b.value));
        }
    }
    // diff has to name the same entries that verify --image lists for these builds, since both are
    // held against readelf's view.
    EXPECT_EQ(changed, movedEntries());
    EXPECT_EQ(json_object_array_length(member(o, "added")), 0u);
    json_object_put(o);

    // An entry only in one of them is added or removed.
    Bytes file = ReadBytes(t.first);
    // Leaves the last byte of the policy file out of the text to parse, which requires a file of
    // at least one byte.
    std::string doc(file.begin(), file.end() - 1);
    json_object* root = json_tokener_parse(doc.c_str());
    json_object* symbol = member(member(root, "Content"), "Symbol");
    // Takes the entry out of the tree and releases it. The result is not signed again, and diff is
    // still expected to compare it.
    json_object_object_del(symbol, "start_kernel");
    std::string fewer = t.dir + "/fewer.dat";
    WriteText(fewer, json_object_to_json_string_ext(root, JSON_C_TO_STRING_SPACED));
    // The text from json_object_to_json_string_ext belongs to root, so root may be released after
    // the file is written and not before.
    json_object_put(root);
    ProcessResult removed = Qorutil({"diff", t.first, fewer});
    EXPECT_EQ(removed.exitStatus, 1);
    EXPECT_NE(removed.out.find("- start_kernel (Symbol) "), std::string::npos) << removed.out;
    // The same two files in the other order: what was removed now counts as added.
    ProcessResult added = Qorutil({"diff", fewer, t.first});
    EXPECT_NE(added.out.find("+ start_kernel (Symbol) "), std::string::npos) << added.out;

    // A missing argument and an unreadable file both give 2, so neither can be mistaken for a
    // difference.
    EXPECT_EQ(Qorutil({"diff", t.first}).exitStatus, 2);
    EXPECT_EQ(Qorutil({"diff", t.first, "/nonexistent.dat"}).exitStatus, 2);
}

// diff reads the plain text the tool writes without json-c's tree and hands
// any other text to json-c: either way two entries differ exactly when
// json-c writes them differently, json-c's reading of repeated names and
// members holds, and a file json-c refuses is no policy. Each case runs
// both ways round (OLD and NEW swapped: added becomes removed).
TEST(Diff, EntriesCompareAsJsonValuesWhateverTheirSpelling)
{
    const std::string e =
        R"({"SymbolType":"Kernel","KSymbolType":"Symbol","StartAddress":"01","EndAddress":"02"})";
    // The smallest document diff accepts: a \"Content\" object that holds a \"Symbol\" object,
    // with the given text as its entries.
    auto doc = [](const std::string& symbol) {
        return R"({"Content":{"Symbol":{)" + symbol + "}}}";
    };
    // json-c's parser allows 32 levels of nesting by default. An entry's value already sits inside
    // four objects, so 20 arrays reach level 24 and are read, while the 40 below would reach 44
    // and are refused.
    const std::string deep = std::string(20, '[') + std::string(20, ']');
    const std::string tooDeep = std::string(40, '[') + std::string(40, ']');
    struct Case {
        const char* what;
        std::string oldText, newText;
        // The same for both orders of the files, since being different does not depend on
        // direction.
        int status;
        std::string out;  // OLD then NEW; swapped, '+' and '-' trade places
    };
    // A line reads: sign, name, kind, range. A missing bound prints as a dash. A changed range
    // shows both ranges, and a change elsewhere says \"other members changed\". The kind is
    // KSymbolType where SymbolType is Kernel or absent, and SymbolType otherwise. In the \"kinds\"
    // case a is therefore File despite its KSymbolType, b falls back to Kernel, and c, whose
    // KSymbolType is the number 7, has none.
    const Case cases[] = {
        {"spacing", doc(R"("a":)" + e),
         " \n{ \"Content\" : { \"Symbol\" : { \"a\" : { \"SymbolType\" : \"Kernel\" , "
         "\"KSymbolType\":\"Symbol\", \"StartAddress\":\"01\",\"EndAddress\":\"02\" } } } }\n",
         0, ""},
        {"member order", doc(R"("a":)" + e),
         doc(R"("a":{"KSymbolType":"Symbol","SymbolType":"Kernel","StartAddress":"01","EndAddress":"02"})"),
         1, "~ a (Symbol) 01..02 (other members changed)\n"},
        {"an escaped slash", doc(R"("a":{"Path":"/x"})"), doc(R"("a":{"Path":"\/x"})"), 0, ""},
        {"true or a string", doc(R"("a":{"Keep":true})"), doc(R"("a":{"Keep":"true"})"), 1,
         "~ a ((none)) -..- (other members changed)\n"},
        {"null or nothing", doc(R"("a":{"Keep":null})"), doc(R"("a":{})"), 1,
         "~ a ((none)) -..- (other members changed)\n"},
        {"numbers as json-c writes them", doc(R"("a":{"Size":-0})"), doc(R"("a":{"Size":0})"), 0,
         ""},
        {"a name twice: the last", doc(R"("a":{"StartAddress":"01"},"a":{"StartAddress":"02"})"),
         doc(R"("a":{"StartAddress":"02"})"), 0, ""},
        {"a member twice: the last", doc(R"("a":{"StartAddress":"01","StartAddress":"02"})"),
         doc(R"("a":{"StartAddress":"02"})"), 0, ""},
        {"not an object", doc(R"("a":"x")"), doc(R"("a":["x"])"), 1,
         "~ a ((not an object)) -..- (other members changed)\n"},
        {"nested values, spaced", doc(R"("a":{"L":[1,{"b":[true,null]}]})"),
         doc(R"("a":{"L":[ 1 , { "b" : [ true , null ] } ]})"), 0, ""},
        {"nested values, changed", doc(R"("a":{"L":["x",{"b":["y"]}]})"),
         doc(R"("a":{"L":[ "x" , { "b" : [ "z" ] } ]})"), 1,
         "~ a ((none)) -..- (other members changed)\n"},
        {"an escaped name", doc(R"("a":)" + e),
         doc(R"("a":)" + e + R"(,"b\"c\n":{"SymbolType":"File"})"), 1, "+ b\"c\\x0a (File) -..-\n"},
        {"a \\u escape", doc(R"("a":)" + e), doc(R"("\u0061":)" + e), 0, ""},
        {"\"Content\" twice: the last", doc(R"("a":)" + e),
         R"({"Content":{"Symbol":{}},"Content":{"Symbol":{"a":)" + e + "}}}", 0, ""},
        {"a comma after the last entry", doc(R"("a":)" + e), doc(R"("a":)" + e + ","), 0, ""},
        {"a comment", doc(R"("a":)" + e), "/* c */" + doc(R"("a":)" + e), 0, ""},
        {"kinds",
         doc(R"("a":{"SymbolType":"File","KSymbolType":"Section"},"b":{"SymbolType":"Kernel"},"c":{})"),
         doc(R"("c":{"KSymbolType":7})"), 1,
         "- a (File) -..-\n- b (Kernel) -..-\n~ c ((none)) -..- (other members changed)\n"},
        {"escaped members", doc(R"("a":{"KSymbolType":"S\tx","StartAddress":"0\/1"})"),
         doc(R"("a":{"KSymbolType":"S\tx","StartAddress":"0/2"})"), 1,
         "~ a (S\\x09x) 0/1..- -> 0/2..-\n"},
        {"deep", doc(R"("a":{"x":)" + deep + "}"), doc(R"("a":{"x":[[1]]})"), 1,
         "~ a ((none)) -..- (other members changed)\n"},
    };
    const std::string dir = ScratchDir();
    // Both files are overwritten in each run, so a case must not count on what an earlier one
    // left.
    const std::string oldPath = dir + "/old.json", newPath = dir + "/new.json";
    // No case lists both added and removed entries, so swapping keeps the
    // order of the lines.
    auto swapped = [](std::string out) {
        // i stands at the start of a line and jumps past the next newline. A text that is not
        // empty has to end in a newline: find would otherwise return npos, and npos + 1 wraps to 0
        // and starts the loop over.
        for (size_t i = 0; i < out.size(); i = out.find('\n', i) + 1) {
            // Lines that begin with ~ stay as they are, because a changed entry is a changed entry
            // in both directions.
            if (out[i] == '+' || out[i] == '-') out[i] = out[i] == '+' ? '-' : '+';
        }
        return out;
    };
    for (const Case& c : cases) {
        for (bool swap : {false, true}) {
            WriteText(oldPath, swap ? c.newText : c.oldText);
            WriteText(newPath, swap ? c.oldText : c.newText);
            ProcessResult d = Qorutil({"diff", oldPath, newPath});
            EXPECT_EQ(d.exitStatus, c.status) << c.what << (swap ? " (swapped)" : "") << d.err;
            // A changed range reads OLD -> NEW: not the same line swapped.
            if (!swap || c.out.find(" -> ") == std::string::npos) {
                EXPECT_EQ(d.out, swap ? swapped(c.out) : c.out)
                    << c.what << (swap ? " (swapped)" : "");
            }
        }
    }
    // Text json-c refuses is no policy, whichever reader saw it first.
    for (const std::string& bad :
         {doc(R"("a":)" + e) + ",", doc(R"("a":)" + e) + "x", std::string(R"({"Content":[]})"),
          std::string(R"({"Content":{"Symbol":"x"}})"), doc(R"("a":{"x":)" + tooDeep + "}")}) {
        // The old file is a good policy, so the refusal must be about the new one, which the
        // message names. A comma after the last entry is accepted in the cases above; here it
        // follows the finished document and is refused.
        WriteText(oldPath, doc(R"("a":)" + e));
        WriteText(newPath, bad);
        ProcessResult d = Qorutil({"diff", oldPath, newPath});
        EXPECT_EQ(d.exitStatus, 2) << bad;
        EXPECT_EQ(d.err, "qorutil: diff: " + newPath +
                             ": not a policy document (JSON with a \"Content\" object holding "
                             "\"Symbol\")\n")
            << bad;
    }
}

// Checks show against outside tools: Python's parser for the JSON, readelf for the addresses,
// openssl for signer and digest. A mistake in the tool's own reading of a policy is then not
// repeated in the expected values.
TEST(Show, EntriesSignerAndDigestReadBackByPythonJsonTool)
{
    const TwoPolicies& t = twoPolicies();
    std::string dir = ScratchDir();
    std::string out = dir + "/show.json";
    // Goes through a shell so that the output lands in a file Python can read.
    ASSERT_EQ(
        ShellStatus(std::string(QORUTIL_PATH) + " show --json " + sh(t.first) + " > " + sh(out)),
        0);
    // json.tool exits with an error on malformed JSON. It is a second opinion beside json-c, which
    // accepts some text that strict JSON forbids.
    ASSERT_EQ(ShellStatus("python3 -m json.tool " + sh(out) + " > /dev/null"), 0) << ReadText(out);
    json_object* o = json_tokener_parse(ReadText(out).c_str());
    ASSERT_NE(o, nullptr);
    // show says in its output that it has not checked the signature.
    EXPECT_FALSE(json_object_get_boolean(member(o, "checked")));
    json_object* entries = member(o, "entries");
    // The six kernel entries plus lkm and etc_passwd.
    ASSERT_EQ(json_object_array_length(entries), 8u);
    for (size_t i = 0; i < json_object_array_length(entries); ++i) {
        json_object* e = json_object_array_get_idx(entries, i);
        SymbolRange s = SymbolIn(FirstBuild(), text(e, "name"));
        // Entries that are no symbol of the image have no counterpart in readelf's symbol table
        // and are passed over.
        if (!s.found) continue;
        EXPECT_EQ(text(e, "kind"), "Symbol");
        EXPECT_EQ(text(e, "start"), Hex16(s.value));
        // The size is a JSON number, unlike the start, which is a string of 16 hex digits.
        EXPECT_EQ(json_object_get_int64(member(e, "size")), static_cast<int64_t>(s.size));
    }
    json_object* signer = member(o, "signer");
    ASSERT_NE(signer, nullptr);
    std::string subject = RunCommand("openssl x509 -noout -subject -nameopt oneline -in " +
                                     sh(TestModelKey().certPem));
    // A search and not an equality, because openssl puts a label in front of the name.
    EXPECT_NE(subject.find(text(signer, "subject")), std::string::npos) << subject;
    EXPECT_EQ(text(signer, "issuer"), text(signer, "subject")) << "self-signed";
    EXPECT_FALSE(text(signer, "notAfter").empty());

    // The digest is openssl's of the message verify --extract writes.
    ASSERT_EQ(
        Qorutil({"verify", "--cert", TestModelKey().certPem, "--extract", dir, t.first}).exitStatus,
        0);
    std::string digest = RunCommand("openssl dgst -sha256 -r " + sh(dir + "/content.bin"));
    // With -r openssl prints the digest first and the file name after it. A SHA-256 digest is 32
    // bytes, hence the 64 hex characters.
    EXPECT_EQ(digest.substr(0, 64), text(o, "signedMessageSha256"));
    json_object_put(o);

    ProcessResult plain = Qorutil({"show", t.first});
    EXPECT_EQ(plain.exitStatus, 0);
    EXPECT_NE(plain.out.find("nothing here is checked"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("signed message SHA-256: " + digest.substr(0, 64)), std::string::npos);
    // It checks nothing: a tampered policy shows as well.
    Bytes tampered = ReadBytes(t.first);
    // Flips one bit in the middle of the file. verify answers the same change with status 1 in the
    // JSON test below, while show must still succeed.
    tampered[tampered.size() / 2] ^= 0x01;
    WriteBytes(dir + "/tampered.dat", tampered);
    EXPECT_EQ(Qorutil({"show", dir + "/tampered.dat"}).exitStatus, 0);
    ProcessResult notPolicy = Qorutil({"show", "--json", "/etc/hostname"});
    EXPECT_EQ(notPolicy.exitStatus, 2);
    // With --json the failure is reported on standard output, where a script reads the result.
    EXPECT_NE(notPolicy.out.find("\"ok\":false"), std::string::npos) << notPolicy.out;
}

// With --json every run of every command prints one line holding one
// object: "ok" first, true for exit status 0 only; a failure also carries
// "error" (the first message on standard error, else the command's own
// reason), "command" and "status", beside the command's own members.
TEST(Conventions, EveryResultOfEveryCommandHasTheOneJsonShape)
{
    const TwoPolicies& t = twoPolicies();
    const std::string dir = ScratchDir();
    Bytes tampered = ReadBytes(t.first);
    tampered[tampered.size() / 2] ^= 0x01;
    WriteBytes(dir + "/tampered.dat", tampered);
    // .txet is no section of the image, so sign finds nothing to resolve and its message has to
    // name it.
    WriteText(dir + "/bad.conf", R"({"Content":{"Symbol":{".txet":{"SymbolType":"Kernel",)"
                                 R"("KSymbolType":"Section"}}},"Integrity":{}})");
    // This input does exist, so the ELF commands below can only be complaining about the absent
    // file.
    WriteText(dir + "/data.bin", "bytes");
    const std::string cert = TestModelKey().certPem;
    struct Row {
        // Written without --json, which the loop adds.
        std::vector<std::string> args;
        int exit;
        // A failing row may leave this empty too: an empty text is found in any message, so the
        // loop then checks just that there is some message.
        std::string error;                // a part of "error"; empty for a success
        std::vector<std::string> extras;  // the command's own members it keeps
    };
    // Covers the three exit statuses. File arguments are absolute or lie in dir, and outputs go to
    // dir, so the shared policies stay untouched.
    const std::vector<Row> rows = {
        {{"import-key", "-p", dir + "/absent.dat", "--key", TestModelKey().keyPem, "--cert", cert},
         2,
         "absent.dat",
         {}},
        {{"verify", "--cert", cert, t.first}, 0, "", {"file", "verified", "kernelEntries"}},
        {{"verify", "--cert", cert, dir + "/tampered.dat"}, 1, "", {"file", "reason"}},
        {{"verify", "--cert", cert, "--image", SecondBuild(), t.first}, 1, "", {"file", "image"}},
        {{"verify", "--cert", cert, dir + "/absent.dat"}, 2, "absent.dat", {}},
        {{"list", "-p", t.dir + "/ss_policy.dat"}, 0, "", {"storage", "properties"}},
        {{"list", "-p", dir + "/absent.dat"}, 2, "absent.dat", {}},
        {{"sign", "--config", dir + "/bad.conf", "--image", FirstBuild(), "--out", dir + "/out.dat",
          "--storage", t.dir + "/ss_policy.dat"},
         1,
         ".txet: no such section",
         {}},
        {{"show", t.first}, 0, "", {"file", "entries"}},
        {{"show", "/etc/hostname"}, 2, "not a policy document", {}},
        {{"diff", t.first, t.firstAgain}, 0, "", {"same", "added", "removed", "changed"}},
        {{"diff", t.first, t.second}, 1, "the policies differ", {"same", "changed"}},
        {{"diff", t.first, dir + "/absent.dat"}, 2, "absent.dat", {}},
        {{"elf-add-section", dir + "/absent", dir + "/data.bin", dir + "/out"}, 2, "absent", {}},
        {{"elf-patch", dir + "/absent", "0x1000", dir + "/data.bin", dir + "/out"}, 2, "", {}},
        {{"sgin"}, 2, "did you mean sign?", {}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args = r.args;
        // The option comes last, after the file names, and must also be honoured when the command
        // itself is unknown, as with sgin.
        args.push_back("--json");
        SCOPED_TRACE(args[0] + " " + args.back() + " (" + std::to_string(r.exit) + ")");
        ProcessResult p = Qorutil(args, dir);
        EXPECT_EQ(p.exitStatus, r.exit) << p.err;
        // Needed by the next check: for an empty output find gives npos and size() - 1 wraps to
        // the same value, so \"one line\" would hold for no output at all.
        ASSERT_FALSE(p.out.empty());
        // The first newline must be the last character, which rules out a second line and a
        // missing line end.
        EXPECT_EQ(p.out.find('\n'), p.out.size() - 1) << "one line: " << p.out;
        json_object* o = json_tokener_parse(p.out.c_str());
        ASSERT_NE(o, nullptr) << p.out;
        // Looks at the raw text because a lookup in the parsed tree says nothing about the order
        // of members. rfind with position 0 matches at the very start or not at all.
        EXPECT_EQ(p.out.rfind("{\"ok\":", 0), 0u) << p.out;
        EXPECT_EQ(json_object_get_boolean(member(o, "ok")), r.exit == 0);
        if (r.exit != 0) {
            EXPECT_EQ(text(o, "command"), r.args[0]);
            ASSERT_NE(member(o, "status"), nullptr);
            EXPECT_EQ(json_object_get_int(member(o, "status")), r.exit);
            const std::string error = text(o, "error");
            EXPECT_FALSE(error.empty());
            EXPECT_NE(error.find(r.error), std::string::npos) << error;
            // The message a person reads first is the one a script reads.
            if (!p.err.empty()) {
                // Drops the program's prefix and compares the first line whole. When standard
                // error is empty the reason is found in the JSON alone, and there is nothing to
                // compare.
                EXPECT_EQ(p.err.substr(0, p.err.find('\n')), "qorutil: " + error);
            }
        } else {
            EXPECT_EQ(member(o, "error"), nullptr);
            EXPECT_EQ(member(o, "status"), nullptr);
        }
        for (const std::string& m : r.extras) EXPECT_NE(member(o, m.c_str()), nullptr) << m;
        json_object_put(o);
    }
}

// A misspelt command or long option is answered with the nearest names,
// a swap of two neighbouring letters counting as one slip; a word near
// nothing gets no guess.
TEST(Conventions, MisspeltCommandsAndOptionsGetASuggestion)
{
    const struct {
        std::vector<std::string> args;
        // The beginning of standard error, so a row may leave out the closing hint. The two rows
        // without a suggestion include the hint right after the name, so a guess put in between
        // would make them fail.
        std::string message;
    } rows[] = {
        {{"sgin"}, "qorutil: unknown command 'sgin'; did you mean sign? (see 'qorutil --help')"},
        {{"veriyf"}, "qorutil: unknown command 'veriyf'; did you mean verify?"},
        {{"help", "dif"}, "qorutil: help: unknown command 'dif'; did you mean diff?"},
        {{"hlep"}, "qorutil: unknown command 'hlep'; did you mean help?"},
        {{"sign", "--confg", "x"},
         "qorutil: sign: unknown option '--confg'; did you mean --config? (see 'qorutil sign "
         "--help')"},
        {{"sign", "--cnofig=x"},
         "qorutil: sign: unknown option '--cnofig=x'; did you mean --config?"},
        {{"diff", "--jsno"}, "qorutil: diff: unknown option '--jsno'; did you mean --json?"},
        {{"show", "--verison"},
         "qorutil: show: unknown option '--verison'; did you mean --version?"},
        {{"frobnicate"}, "qorutil: unknown command 'frobnicate' (see 'qorutil --help')"},
        {{"list", "--storage-file", "x"},
         "qorutil: list: unknown option '--storage-file' (see 'qorutil list --help')"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args.back());
        ProcessResult p = Qorutil(r.args);
        EXPECT_EQ(p.exitStatus, 2);
        // Without --json a usage error leaves standard output empty.
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err.rfind(r.message, 0), 0u) << p.err;
    }
}

// Names in a policy are anyone's text: printed raw, a carriage return and
// an escape sequence in an entry's name (or its kind) would draw a fake row
// in a terminal. The text output escapes them as list does; --json keeps them.
TEST(ShowAndDiff, EscapeControlCharactersInTextAndKeepThemInJson)
{
    const TwoPolicies& t = twoPolicies();
    // The carriage return moves the cursor to the start of the line and ESC [2K erases it, so a
    // terminal would show what follows as a genuine jiffies row.
    const std::string fake = "x\r\x1b[2Kjiffies  Symbol  0000000000404020";
    // The same name as the text output must show it: each control character becomes a backslash,
    // an x and two hex digits, and the printable characters stay.
    const std::string escaped = "x\\x0d\\x1b[2Kjiffies  Symbol  0000000000404020";
    Bytes file = ReadBytes(t.first);
    // Starts from a real policy, so the entry added below is the one difference that diff can
    // find.
    json_object* root = json_tokener_parse(std::string(file.begin(), file.end() - 1).c_str());
    ASSERT_NE(root, nullptr);
    json_object* entry = json_object_new_object();
    json_object_object_add(entry, "SymbolType", json_object_new_string("Kernel"));
    json_object_object_add(entry, "KSymbolType", json_object_new_string("\x1b[31mSymbol"));
    // The tree takes over entry, which is then released together with root and must not be
    // released separately.
    json_object_object_add(member(member(root, "Content"), "Symbol"), fake.c_str(), entry);
    const std::string hostile = ScratchDir() + "/hostile.dat";
    WriteText(hostile, json_object_to_json_string_ext(root, JSON_C_TO_STRING_SPACED));
    json_object_put(root);

    // Newlines are allowed because they end the rows. The cast matters where char is signed: a
    // byte from 0x80 up would be negative, fall below 0x20 and be rejected, though it may be part
    // of a UTF-8 character.
    auto onlyPrintable = [](const std::string& out) {
        for (char c : out)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return false;
        return true;
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string line;  // the hostile entry's row, escaped
    } rows[] = {
        {"show", {"show", hostile}, "  " + escaped},
        {"diff", {"diff", t.first, hostile}, "+ " + escaped + " (\\x1b[31mSymbol) -..-"},
    };
    for (const auto& r : rows) {
        ProcessResult p = Qorutil(r.args);
        EXPECT_TRUE(onlyPrintable(p.out)) << r.what << "\n" << p.out;
        EXPECT_NE(p.out.find(r.line), std::string::npos) << r.what << "\n" << p.out;
        std::vector<std::string> json = r.args;
        // Position 1 is right after the command name and before the file names.
        json.insert(json.begin() + 1, "--json");
        ProcessResult js = Qorutil(json);
        json_object* o = json_tokener_parse(js.out.c_str());
        ASSERT_NE(o, nullptr) << r.what << "\n" << js.out;
        // show lists the whole policy under \"entries\"; for diff the extra entry is in the second
        // file alone, so it appears under \"added\".
        json_object* list = member(o, r.args[0] == "show" ? "entries" : "added");
        bool raw = false;
        for (size_t i = 0; i < json_object_array_length(list); ++i)
            raw = raw || text(json_object_array_get_idx(list, i), "name") == fake;
        EXPECT_TRUE(raw) << r.what << ": the JSON name is the name itself\n" << js.out;
        json_object_put(o);
    }
    // In show the kind follows the name and must be escaped as well; the row checked above covered
    // the name.
    EXPECT_NE(Qorutil({"show", hostile}).out.find(escaped + " \\x1b[31mSymbol"), std::string::npos);
}

// --help, --version and 'qorutil help CMD' for every command; a bare
// qorutil is bad usage; with --json every failure is one JSON object.
TEST(Conventions, EveryCommandHasHelpVersionAndJsonFailures)
{
    // A new command has to be entered here to be held to these conventions.
    const std::vector<std::string> commands = {
        "import-key", "verify", "list", "sign", "show", "diff", "elf-add-section", "elf-patch"};
    ProcessResult version = Qorutil({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.out.rfind("qorutil ", 0), 0u) << version.out;
    for (const std::string& c : commands) {
        SCOPED_TRACE(c);
        ProcessResult help = Qorutil({c, "--help"});
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_EQ(help.out.rfind("Usage: qorutil " + c, 0), 0u) << help.out;
        ProcessResult viaHelp = Qorutil({"help", c});
        EXPECT_EQ(viaHelp.exitStatus, 0);
        // Both ways of asking must print the same text, byte for byte.
        EXPECT_EQ(viaHelp.out, help.out);
        ProcessResult v = Qorutil({c, "--version"});
        EXPECT_EQ(v.exitStatus, 0);
        EXPECT_EQ(v.out, version.out);
        // The unknown option stands before --json, so the failure must come out as JSON even
        // though the mistake is met first.
        ProcessResult bad = Qorutil({c, "--no-such-option", "--json"});
        EXPECT_EQ(bad.exitStatus, 2);
        json_object* o = json_tokener_parse(bad.out.c_str());
        ASSERT_NE(o, nullptr) << bad.out;
        EXPECT_FALSE(json_object_get_boolean(member(o, "ok")));
        EXPECT_NE(text(o, "error").find("unknown option '--no-such-option'"), std::string::npos);
        EXPECT_EQ(text(o, "command"), c);
        json_object_put(o);
    }
    ProcessResult bare = Qorutil({});
    EXPECT_EQ(bare.exitStatus, 2);
    // Help that was asked for goes to standard output with status 0; usage shown because of a
    // mistake goes to standard error with status 2.
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err.find("Usage: qorutil COMMAND"), std::string::npos);
    EXPECT_EQ(Qorutil({"help", "no-such-command"}).exitStatus, 2);
    EXPECT_EQ(Qorutil({"no-such-command"}).exitStatus, 2);
}

}  // namespace
