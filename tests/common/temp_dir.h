// A scratch directory unique to one test, removed afterwards.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("QOR_TEST_TMP");
        std::string root = base != nullptr ? base : "/tmp";
        mkdir(root.c_str(), 0700);
        std::string templ = root + "/t-XXXXXX";
        if (mkdtemp(templ.data()) != nullptr) path_ = templ;
    }
    ~TempDir()
    {
        if (path_.empty()) return;
        // A folder that cannot be removed is left to the scratch area's owner.
        const int rc = system(("rm -rf '" + path_ + "'").c_str());
        (void)rc;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
