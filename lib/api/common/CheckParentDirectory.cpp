#include "api/common/CheckParentDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

int checkParentDirectory(const char* name, int /*mode*/) {
    if (name == nullptr) return EINVAL;
    std::string parent = name;
    // Trailing slashes name the same entry.
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const std::string::size_type slash = parent.rfind('/');
    if (slash == std::string::npos)
        parent = ".";
    else
        parent.erase(slash == 0 ? 1 : slash);
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}
