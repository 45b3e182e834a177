/*
 * Reads the master configuration record line by line and works out which sources hold the
 * configuration. read() resets the record, fills its fields by keyword and sets the source flags
 * only after the last line, since a later line may withdraw an earlier one. configuratorProgram()
 * does the same reading into a scratch record just to get the program path. Bad lines are reported
 * and reading goes on; a load error other than a missing file ends it.
 */
#include "config/parser/MasterConfigData.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "config/parser/ConfigFileText.h"
#include "config/parser/ConfigValue.h"

namespace {

// The home directory of a user, empty when the user is unknown.
string homeOf(const char* user) {
    struct passwd pw;
    struct passwd* res = nullptr;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to give, hence the fixed size.
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    // An unknown user gives 0 with res null, so both are tested. pw_dir points into buf, which
    // ends with this function, so a string is built from it.
    if (getpwnam_r(user, &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_dir) return string();
    return string(res->pw_dir);
}

// Whether a configurator path may be taken; the reason when not.
const char* refuseProgram(const string& value) {
    if (value.empty() || value.c_str()[0] != '/') return "is not an absolute path";
    std::string lower(value.c_str());
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole path is searched, not just its last part: "/opt/QuarvDB/run" is refused too.
    if (lower.find("quarvconfig") != std::string::npos || lower.find("quarvdb") != std::string::npos)
        return "holds a name that qvrconfig -i comments out";
    return nullptr;
}

}  // namespace

string MasterConfigData::configuratorProgram(const char* file) {
    MasterConfigData m;
    // The reports of this reading are dropped; the caller only gets a program path.
    ConfigDiagnostics diag;
    if (m.read(diag, file) < 0) return string(DEFAULT_CFG_PROGRAM);
    return m.cfg_program;
}

string MasterConfigData::path() {
    const char* env = std::getenv("QV_MASTER_CFG");
    return string(env && *env ? env : DEFAULT_PATH);
}

int MasterConfigData::read(ConfigDiagnostics& diag, const char* file) {
    *this = MasterConfigData();
    master_config_file = file ? string(file) : path();
    shmkey_pathname = master_config_file;
    const char* name = master_config_file.c_str();

    ConfigFileText text;
    int rc = 0;
    bool haveDb = false, haveFile = false, haveServers = false;
    if (text.load(name) != 0) {
        if (errno != ENOENT) {
            diag.report(name, 0, "cannot read the master configuration file: %s", std::strerror(errno));
            return -1;
        }
        // A missing file does not end the reading: the home directory fallback below still
        // applies.
        rc = 1;
    }
    int lineno = 0;
    for (const string& raw : text.lines()) {
        // Counted before blanks and comments are skipped, so that reports give the line's place in
        // the file.
        ++lineno;
        string line = ConfigFileText::trim(raw);
        if (ConfigFileText::isBlankOrComment(line)) continue;
        string key, value;
        if (!ConfigFileText::splitKeyValue(line, key, value)) {
            diag.report(name, lineno, "malformed line: %s", line.c_str());
            continue;
        }
        if (strcasecmp(key, "QuarvDB") == 0) {
            // The last line counts: "QuarvDB = none" after a named source clears both the flag and
            // the name.
            haveDb = !value.empty() && strcasecmp(value, "none") != 0;
            odbc_stanza = haveDb ? value : string();
        } else if (strcasecmp(key, "QuarvConfig") == 0) {
            config_file = value;
            haveFile = !value.empty();
        } else if (strcasecmp(key, "QuarvServerHosts") == 0) {
            server_hosts = ConfigValue::toList(value);
            haveServers = !server_hosts.empty();
        } else if (strcasecmp(key, "QuarvConfigShmKey") == 0) {
            _flags |= SHM_KEY_IS_CONFIGURED;
            if (!ConfigValue::toInt(value, configured_shmkey)) {
                // toInt leaves its output alone on failure, so a key from an earlier line would
                // otherwise survive.
                configured_shmkey = 0;
                diag.report(name, lineno, "value \"%s\" of QuarvConfigShmKey is not an integer", value.c_str());
            }
        } else if (strcasecmp(key, "QuarvCfgProgram") == 0) {
            // A refused path leaves cfg_program as it was: the default, or the path an earlier
            // line set.
            if (const char* why = refuseProgram(value))
                diag.report(name, lineno, "QuarvCfgProgram \"%s\" %s and is ignored", value.c_str(), why);
            else
                cfg_program = value;
        } else if (strcasecmp(key, "QuarvUserid") == 0) {
            user_id = value;
        } else if (strcasecmp(key, "QuarvGroupid") == 0) {
            group_id = value;
        } else {
            diag.report(name, lineno, "keyword %s is not known and is ignored", key.c_str());
        }
    }
    if (haveDb) _flags |= SOURCE_IS_DB;
    if (haveServers) _flags |= SOURCE_IS_SERVER;
    // The sources can be combined, and the fallback serves only when none was named. It comes
    // after the loop so that QuarvUserid counts wherever it stands in the file. When the user has
    // no known home, no source flag is set.
    if (!haveFile && !haveDb && !haveServers) {
        string home = homeOf(user_id);
        if (!home.empty()) {
            config_file = home + "/Quarv_config";
            haveFile = true;
        }
    }
    if (haveFile) _flags |= SOURCE_IS_FILES;
    return rc;
}
