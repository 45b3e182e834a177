#pragma once
// A hosts file of the test's own, named by QV_HOSTS_FILE while the object lives.
#include <cstdlib>
#include <string>

#include "config/parser/tests/TempDir.h"

class HostsFile {
public:
    explicit HostsFile(const std::string& text) {
        const char* old = std::getenv("QV_HOSTS_FILE");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("QV_HOSTS_FILE", dir_.write("hosts", text).c_str(), 1);
    }
    ~HostsFile() {
        if (had_)
            setenv("QV_HOSTS_FILE", saved_.c_str(), 1);
        else
            unsetenv("QV_HOSTS_FILE");
    }
    HostsFile(const HostsFile&) = delete;
    HostsFile& operator=(const HostsFile&) = delete;

private:
    TempDir dir_;
    bool had_ = false;
    std::string saved_;
};
