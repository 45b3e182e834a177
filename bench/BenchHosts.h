#pragma once
// The hosts file of a benchmark: loopback as localhost and whatever lines
// the benchmark adds. Named by QV_HOSTS_FILE for the process, so no name or
// address look-up leaves the machine; removed when the object goes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

class BenchHosts {
public:
    explicit BenchHosts(const std::string& lines = "") {
        char tmpl[] = "/tmp/qv-bench-hosts-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) return;
        close(fd);
        path_ = tmpl;
        std::ofstream(path_) << "127.0.0.1 localhost\n" << lines;
        setenv("QV_HOSTS_FILE", path_.c_str(), 1);
    }
    ~BenchHosts() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    BenchHosts(const BenchHosts&) = delete;
    BenchHosts& operator=(const BenchHosts&) = delete;

private:
    std::string path_;
};
