// Stands in for a program the version listing runs: one line on standard
// output with the name it was run under, the ids and groups it runs with,
// and its arguments.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    std::string line = slash ? slash + 1 : argv[0];
    const std::pair<const char*, unsigned> ids[] = {
        {" uid=", getuid()}, {" euid=", geteuid()}, {" gid=", getgid()}, {" egid=", getegid()}};
    for (const auto& [key, id] : ids) {
        line += key;
        line += std::to_string(id);
    }
    std::vector<gid_t> groups(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
    groups.resize(static_cast<size_t>(std::max(0, getgroups(static_cast<int>(groups.size()), groups.data()))));
    std::sort(groups.begin(), groups.end());
    line += " groups=";
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i) line += ',';
        line += std::to_string(groups[i]);
    }
    line += " args=";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ',';
        line += argv[i];
    }
    line += '\n';
    return fwrite(line.data(), 1, line.size(), stdout) == line.size() ? 0 : 1;
}
