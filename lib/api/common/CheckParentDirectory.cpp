#include "api/common/CheckParentDirectory.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

int checkParentDirectory(const char* name, int /*mode*/) {
    if (name == nullptr) return EINVAL;
    // Trailing slashes name the same entry.
    size_t len = std::strlen(name);
    while (len > 1 && name[len - 1] == '/') --len;
    size_t slash = len;
    while (slash > 0 && name[slash - 1] != '/') --slash;
    std::string parent;
    if (slash == 0)
        parent.assign(".");
    else if (slash == 1)
        parent.assign("/");
    else
        parent.assign(name, slash - 1);
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}
