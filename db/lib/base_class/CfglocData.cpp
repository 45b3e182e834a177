/*
 * Reads the database location file into a CfglocData. get_cfglocData clears the caller's object,
 * parses into a local one and copies that out only after the password check, so a failed call
 * leaves nothing half filled.
 */
#include "base_class/CfglocData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/dprintf.h"

const char* CfglocData::path() {
    const char* p = getenv("QV_CFGLOC");
    // A variable that is set but empty counts as unset.
    return p && *p ? p : "/etc/vantor/cfgloc";
}

void CfglocData::clear() {
    loaded = false;
    type = "";
    dsn = "";
    user = "";
    pass = "";
}

namespace {
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
}  // namespace

int get_cfglocData(CfglocData& out, const char* file) {
    const char* fn = "int get_cfglocData(CfglocData&, const char*)";
    out.clear();
    if (file == nullptr) file = CfglocData::path();
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // fstat examines the file already open, so the owner and mode checked below belong to the file
    // that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);

    CfglocData d;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        std::string t = trim(line);
        // Only a '#' that begins the trimmed line makes a comment; one inside a value is kept.
        if (t.empty() || t[0] == '#') continue;
        // The split is at the first '=', so "dsn = a=b" gives the value "a=b". Unknown names are
        // ignored and a repeated name takes its last value.
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (key == "type")
            d.type = value.c_str();
        else if (key == "dsn")
            d.dsn = value.c_str();
        else if (key == "user")
            d.user = value.c_str();
        else if (key == "password")
            d.pass = value.c_str();
    }
    if (!d.pass.empty()) {
        bool owner = st.st_uid == 0 || st.st_uid == geteuid();
        // Any group or other permission bit refuses the file: 0640 leaves 040 and fails, 0600
        // leaves 0 and passes.
        if (!owner || (st.st_mode & 077) != 0) {
            dprintfx(D_ALWAYS,
                     "%s: The database location file %s holds a password but is not private to "
                     "its owner (root); it is not used.\n",
                     fn, file);
            return -1;
        }
    }
    d.loaded = true;
    out = d;
    return 0;
}
