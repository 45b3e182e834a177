#include "startd/LinuxTopologyFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/SysRoot.h"

namespace lxtopo {

bool scan(const std::string& dir, const char* word, size_t from, std::vector<Entry>& out) {
    out.clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (std::strstr(name, word) == nullptr || std::strlen(name) <= from) continue;
        const char* num = name + from;
        bool digits = *num != '\0';
        for (const char* p = num; *p != '\0'; ++p)
            if (*p < '0' || *p > '9') digits = false;
        if (!digits) continue;
        out.push_back({name, std::atoi(num)});
    }
    const int saved = errno;
    closedir(d);
    errno = saved;
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int firstLine(const std::string& path, int max, std::string& line) {
    line.clear();
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[4097] = {0};
    const int size = std::clamp(max, 1, 4095) + 1;
    const bool got = std::fgets(buf, size, f) != nullptr;
    const int saved = errno;
    std::fclose(f);
    errno = saved;
    if (!got) return 0;
    line = buf;
    return 1;
}

std::string cpuDir() { return SysRoot::path("/sys/devices/system/cpu/").data(); }
std::string nodeDir() { return SysRoot::path("/sys/devices/system/node/").data(); }
std::string nodeDir(int node) { return nodeDir() + "node" + std::to_string(node) + "/"; }

}  // namespace lxtopo
