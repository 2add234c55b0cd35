// QorTool's command line, checked end to end: the built program runs as a
// process and its whole standard output is compared with the expected lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process_runner.h"

namespace {

// Stands for the whole usage text in a list of expected lines, so the cases need not repeat it.
const char kUsageMarker[] = "<usage>";

// The usage text, written out independently of the program.
const std::vector<std::string> kUsage = {
    "*********************************************************",
    "******************* QOR 2.0 Tool ***********************",
    "*********************************************************\n",
    "usage : ./QorTool subcmd [options]",
    "subcmd : ",
    "\t\tpolicyGen, policy file generate",
    "\t\tssGen, create secure storage file",
    "\t\tpropertyIns, insert property to secure storage",
    "\t\tpropertyDel, delete property in secure storage",
    "\t\tpropertyRead, read property from secure storage",
    "options : ",
    "\t\t-p, input secure storage file name",
    "\t\t-t, type (fim or kernel)",
    "\t\t-c, policy conf file name",
    "\t\t-v, vmlinux file name",
    "\t\t-r, property name",
    "\t\t-o, output file name",
    "sample : ",
    "\t\t./QorTool policyGen -t kernel -p ss_policy.dat -c policy.conf -v vmlinux -o policy.dat",
    "\t\t./QorTool policyGen -t fim -p ss_policy.dat -c policy.conf -o policy.dat -s "
    "[$INSTALL_ROOT]",
    "\t\t./QorTool ssGen -o ss_policy.dat",
    "\t\t./QorTool propertyIns -p ss_policy.dat -r [property name] -i [input data file]",
    "\t\t./QorTool propertyRead -p ss_policy.dat -r [property name] -o [out file name]",
    "\t\t./QorTool propertyDel -p ss_policy.dat -r [property name]",
};

// Turns expected lines into the exact bytes of standard output. The marker is replaced by a nested
// call on kUsage, which does not contain the marker itself, so the nesting ends after one level.
std::string consoleText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        if (line == kUsageMarker) {
            text += consoleText(kUsage);
        } else {
            // Each entry gets one prefix and one newline. The third usage line already ends in a
            // newline, so an empty line without a prefix follows it.
            text += "[QOR-TOOL] " + line + "\n";
        }
    }
    return text;
}

// Lines shared by many cases, written without the prefix that consoleText adds.
const std::string kStart = "[DEBUG] Start qor tool";
const std::string kError = "QorTool error";
const std::string kExists =
    "[ERROR] ss_policy.dat already exists; remove it first to create a new secure storage";
// Second line of a failed read: the cases expect it right after the line with the reason, such as
// " fileSize : 0".
const std::string kReadFail = "ReadFileToBuff(inputBuffers['p'], &policyFileBuf) returned -1";

// Opening a FIFO for reading normally blocks until a writer appears, and no test provides one, so
// a program that opens it that way would hang. Sparse4GiB has the size of a huge file without its
// data being written.
enum class FileKind { Text, Directory, Fifo, Sparse4GiB };

// A file to create in the test's folder before the program starts. The content is used for Text
// only.
struct FixtureFile {
    std::string name;
    FileKind kind;
    std::string content;
};

// One run of the program: its arguments without the program name, the files it finds and
// everything it should print.
struct CliCase {
    const char* label;
    std::vector<std::string> args;
    std::vector<FixtureFile> files;
    std::vector<std::string> expected;  // console lines; kUsageMarker expands to the usage text
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.label; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Every case here is a failure, so each expected list starts with kStart and ends with kError.
// Mistakes in the command line usually print the usage text in between; a file that cannot be read
// and an argument that is too long do not.
std::vector<CliCase> cliCases()
{
    // With the terminating zero 2047 characters take 2048 bytes and are still stored whole, while
    // one more gives "snprintf fail". As a file name the long value exceeds the usual limit of 255
    // characters, so opening it fails and the message shows whether it was kept in full.
    const std::string word2047 = repeat('w', 2047);
    const std::string word2048 = repeat('w', 2048);
    const std::string value2047 = repeat('v', 2047);
    const std::string value2048 = repeat('v', 2048);
    return {
        {"NoArguments", {}, {}, {kStart, kUsageMarker, kError}},
        {"RefusedOptionF",
         {"ssGen", "-f", "x"},
         {},
         {kStart, "[ERROR] Unsolved option : f", kUsageMarker, kError}},
        {"RefusedOptionFAttached",
         {"ssGen", "-fx"},
         {},
         {kStart, "[ERROR] Unsolved option : f", kUsageMarker, kError}},
        {"UnknownOption",
         {"ssGen", "-z", "x"},
         {},
         {kStart, "[ERROR] Unsolved option : ?", kUsageMarker, kError}},
        {"MissingValue",
         {"ssGen", "-o"},
         {},
         {kStart, "[ERROR] Unsolved option : ?", kUsageMarker, kError}},
        {"RefusedAfterAccepted",
         {"propertyRead", "-p", "a", "-q"},
         {},
         {kStart, "[ERROR] Unsolved option : ?", kUsageMarker, kError}},
        {"EmptySubcommand", {""}, {}, {kStart, "subcommand is empty", kUsageMarker, kError}},
        {"SubcommandOf2047IsStoredWhole",
         {word2047},
         {},
         {kStart, "[ERROR] Unknown sub-command : " + word2047, kUsageMarker, kError}},
        {"UnknownSubcommandBeforeAnyFileIsRead",
         {"policygen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "c", "-v", "v", "-o", "o"},
         {{"ss_policy.dat", FileKind::Fifo, ""}},
         {kStart, "[ERROR] Unknown sub-command : policygen", kUsageMarker, kError}},
        {"SubcommandOf2048DoesNotFit", {word2048}, {}, {kStart, "snprintf fail", kError}},
        {"ValueOf2047IsStoredWhole",
         {"propertyRead", "-p", value2047},
         {},
         {kStart, " Open error : " + value2047, kReadFail, kError}},
        {"ValueOf2048DoesNotFit",
         {"propertyRead", "-p", value2048},
         {},
         {kStart, "snprintf fail", kError}},
        {"PolicyGenWithoutConf",
         {"policyGen", "-t", "kernel", "-p", "ss.dat", "-v", "vmlinux"},
         {},
         {kStart, "parameter is wrong", kUsageMarker, kError}},
        {"PolicyGenWithoutType",
         {"policyGen", "-p", "ss.dat", "-c", "policy.conf"},
         {},
         {kStart, "parameter is wrong", kUsageMarker, kError}},
        {"PolicyGenKernelWithoutImage",
         {"policyGen", "-t", "kernel", "-p", "ss.dat", "-c", "policy.conf"},
         {},
         {kStart, "vmlinux is needeed", kUsageMarker, kError}},
        {"PolicyGenFimWithoutImagePassesChecks",
         {"policyGen", "-t", "fim", "-p", "absent.dat", "-c", "policy.conf"},
         {},
         {kStart, " Open error : absent.dat", kReadFail, kError}},
        {"OptionFirstBecomesSubcommand",
         {"-p", "absent.dat", "ssGen"},
         {},
         {kStart, "[ERROR] Unknown sub-command : -p", kUsageMarker, kError}},
        {"PropertyCommandWithoutStorage",
         {"propertyRead", "-r", "name"},
         {},
         {kStart, " Open error : ", kReadFail, kError}},
        {"AttachedValue",
         {"propertyDel", "-pabsent.dat", "-rname"},
         {},
         {kStart, " Open error : absent.dat", kReadFail, kError}},
        {"RepeatedOptionOverwrites",
         {"propertyDel", "-p", "first.dat", "-p", "second.dat"},
         {},
         {kStart, " Open error : second.dat", kReadFail, kError}},
        {"DoubleDashEndsOptions",
         {"propertyDel", "--", "-p", "absent.dat"},
         {},
         {kStart, " Open error : ", kReadFail, kError}},
        {"ValueMayLookLikeAnOption",
         {"propertyDel", "-p", "-r"},
         {},
         {kStart, " Open error : -r", kReadFail, kError}},
        {"EmptyStorageFile",
         {"propertyIns", "-p", "ss_policy.dat"},
         {{"ss_policy.dat", FileKind::Text, ""}},
         {kStart, " fileSize : 0", kReadFail, kError}},
        {"StorageIsADirectory",
         {"propertyIns", "-p", "store"},
         {{"store", FileKind::Directory, ""}},
         {kStart, " fileSize : 0", kReadFail, kError}},
        {"StorageIsAFifo",
         {"propertyIns", "-p", "pipe"},
         {{"pipe", FileKind::Fifo, ""}},
         {kStart, " fileSize : 0", kReadFail, kError}},
        {"SsGenOverAnExistingFile",
         {"ssGen", "-o", "ss_policy.dat"},
         {{"ss_policy.dat", FileKind::Text, "model key lives here"}},
         {kStart, kExists, "CreateSS(inputBuffers) returned -1", kError}},
        {"SsGenOverAFolder",
         {"ssGen", "-o", "store"},
         {{"store", FileKind::Directory, ""}},
         {kStart, "[ERROR] store already exists; remove it first to create a new secure storage",
          "CreateSS(inputBuffers) returned -1", kError}},
        {"StorageOf4GiBIsRefused",
         {"propertyIns", "-p", "huge.dat"},
         {{"huge.dat", FileKind::Sparse4GiB, ""}},
         {kStart, " fileSize : 4294967296 is too large", kReadFail, kError}},
    };
}

// Gives every test a new folder, which becomes the program's working directory, so the relative
// names in the cases cannot collide between tests. The TEST_F below shares the fixture but has no
// parameter and must not call GetParam().
class CliTest : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("QOR_TEST_TMP");
        std::string root = base != nullptr ? base : "/tmp";
        // The result is not checked because the folder usually exists already. If it cannot be
        // used, mkdtemp fails just below.
        mkdir(root.c_str(), 0700);
        // mkdtemp replaces the six X characters in place, so it needs a writable string.
        std::string templ = root + "/cli-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        // Set only once the folder exists, which is how TearDown knows whether there is something
        // to remove.
        dir_ = templ;
    }
    void TearDown() override
    {
        if (dir_.empty()) return;
        const int rc = std::system(("rm -rf '" + dir_ + "'").c_str());
        EXPECT_EQ(rc, 0) << "could not remove " << dir_;
    }
    // An ASSERT in here leaves only this function. The calling test is marked as failed but still
    // goes on to run the program.
    void makeFile(const FixtureFile& f)
    {
        std::string path = dir_ + "/" + f.name;
        switch (f.kind) {
            case FileKind::Text:
                // The stream is a temporary, so it is flushed and closed at the end of this
                // statement and the program sees the complete file.
                std::ofstream(path, std::ios::binary) << f.content;
                break;
            case FileKind::Directory:
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                break;
            case FileKind::Fifo:
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                break;
            case FileKind::Sparse4GiB: {
                int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can
                // hold; cut to 32 bits it would look like an empty file. The expected message
                // therefore shows the full number.
                ASSERT_EQ(ftruncate(fd, 4294967296LL), 0);
                close(fd);
                break;
            }
        }
    }
    std::string dir_;
};

// The files must exist before the program starts. Output is compared as a whole, so an extra,
// missing or reordered line fails the case.
TEST_P(CliTest, PrintsExactlyTheExpectedLines)
{
    const CliCase& c = GetParam();
    for (const FixtureFile& f : c.files) makeFile(f);
    ProcessResult r = RunProcess(QORTOOL_PATH, c.args, dir_);
    // The program exits with 0 even in these failing cases; only the printed lines tell failure
    // from success.
    EXPECT_EQ(r.exitStatus, 0);
    // Messages belong on standard output, errors included.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, consoleText(c.expected));
}

// A refused ssGen changes nothing: the old file keeps its bytes, a link
// (even one pointing nowhere) stays a link, and no lock file is left.
TEST_F(CliTest, SsGenNeverReplacesWhatIsThere)
{
    const std::string file = dir_ + "/ss_policy.dat";
    std::ofstream(file, std::ios::binary) << "model key lives here";
    ProcessResult r = RunProcess(QORTOOL_PATH, {"ssGen", "-o", "ss_policy.dat"}, dir_);
    EXPECT_EQ(r.out, consoleText({kStart, kExists, "CreateSS(inputBuffers) returned -1", kError}));
    std::ifstream in(file, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "model key lives here");
    // access fails when the name does not exist, which is the wanted outcome here.
    EXPECT_NE(access((file + ".lock").c_str(), F_OK), 0) << "a lock file was left";

    const std::string link = dir_ + "/dangling_ss_policy.dat";
    // The target is relative to the link's folder. A check that follows links finds nothing under
    // this name, yet the link itself has to count as existing.
    ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
    r = RunProcess(QORTOOL_PATH, {"ssGen", "-o", "dangling_ss_policy.dat"}, dir_);
    EXPECT_NE(r.out.find("[ERROR] dangling_ss_policy.dat already exists; remove it first"),
              std::string::npos)
        << r.out;
    // Creating the storage through the link would have made this file.
    EXPECT_NE(access((dir_ + "/nowhere").c_str(), F_OK), 0) << "the link's target was made";

    // Once removed, the same name is created.
    ASSERT_EQ(unlink(file.c_str()), 0);
    r = RunProcess(QORTOOL_PATH, {"ssGen", "-o", "ss_policy.dat"}, dir_);
    // Success prints neither the usage text nor kError.
    EXPECT_EQ(r.out, consoleText({kStart, "[DEBUG] SecureStorage create success"}));
}

// The label becomes the last part of the test's name, so labels must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CliTest, ::testing::ValuesIn(cliCases()),
                         [](const ::testing::TestParamInfo<CliCase>& p) { return p.param.label; });

}  // namespace
