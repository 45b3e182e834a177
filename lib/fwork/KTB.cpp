#include "fwork/KTB.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/SysRoot.h"

KTB::~KTB() = default;

string KTB::directory() { return SysRoot::path("/var/run/quarv/ktb"); }

KTB* KTB::create() {
    struct stat st {};
    const string dir = directory();
    if (::stat(dir.data(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    return new KTB;
}

unsigned int KTB::getCommandVersion() {
    string path = directory();
    path += "/version";
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) return DefaultCommandVersion;
    char buf[32] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    size_t len = std::strlen(buf);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) buf[--len] = '\0';
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(buf, &end, 10);
    // Only a whole number counts; anything else leaves the default.
    if (errno != 0 || end == buf || *end != '\0' || v <= 0 || v > 1000000) return DefaultCommandVersion;
    return static_cast<unsigned int>(v);
}
