/*
 * Parses the options of one command call, settles on a single R_CONFIG_ operation and hands it to
 * qvr_config(), whose outcome print_result() turns into messages. Control runs from
 * qvrconfig_main() through run(), which checks the options before it loads the ODBC library and
 * then goes either to runOperation() or, for "-i", to runInit(). runInit() may rewrite the master
 * file and write temporary files first, so file-level globals hold the saved text, the file mode
 * and the temporary names for the roll-back and clean-up functions. The functions after the
 * unnamed namespace do the text work: splitting keyword lists, cutting up a topology file, editing
 * and reading the master file and reading a yes or no.
 */
#include "commands/qvrconfig/Qvrconfig.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "api/common/QvrConfig.h"
#include "base_class/CfglocData.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBLibrary.h"
#include "base_class/DBTrace.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "commands/cmdutil/CmdFrame.h"
#include "commands/cmdutil/cmdutil.h"
#include "commands/qvrconfig/QvrconfigMessages.h"
#include "config/parser/ConfigFileText.h"
#include "config/parser/MasterConfigData.h"
#include "util/DebugFlags.h"
#include "util/FileReplace.h"
#include "util/QvError.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace M = QvrconfigMsg;

namespace {

constexpr int ApiVersion = 410;
constexpr const char* OdbcLibrary = "libodbc.so";
constexpr const char* SampleConfig = "/opt/tarselqv/Quarv/resmgr/full/samples/Quarv_config.l";
// Upper bound of the list that runInit() builds, the file made from a topology included.
constexpr size_t MaxConfigFiles = 128;

// The arguments must agree in number and type with the conversions in m.text, so callers pass C
// strings and not std::string.
template <class... A>
void say(const CmdMsg::Catalogued& m, A... args) {
    dprintfx(CmdMsg::Flags, m.set, m.number, m.text, args...);
}

void usage() { say(M::Usage, MyName); }
void extended_usage() { say(M::ExtendedUsage, MyName); }

// malloc'd lists of the list builders' form.
char** newList(const std::vector<std::string>& words) {
    // One slot more than there are words, and calloc zeroes them all: the list ends in null even
    // when a strdup fails halfway, so the partly filled list can be freed like a full one.
    char** l = static_cast<char**>(std::calloc(words.size() + 1, sizeof(char*)));
    if (l == nullptr) return nullptr;
    for (size_t i = 0; i < words.size(); ++i) {
        l[i] = strdup(words[i].c_str());
        if (l[i] == nullptr) {
            FreeStrings(l);
            return nullptr;
        }
    }
    return l;
}

// Takes ownership of src and frees what dst held, so an option given twice keeps its last words
// without a leak. A null src leaves dst without a list.
void replaceList(char**& dst, char** src) {
    FreeStrings(dst);
    dst = src;
}

bool isBlankOrCommentLine(const std::string& line) {
    return ConfigFileText::isBlankOrComment(ConfigFileText::trim(string(line.c_str())));
}

// The newline is dropped from each line, and one at the very end adds no empty line: "a\n\nb\n"
// gives "a", "" and "b", and an empty text gives no lines at all.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

std::string lower(std::string s) {
    // tolower() is defined only for EOF and unsigned char values, so a plain char that is negative
    // has to be cast first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ---- the temporary files of "-t" -------------------------------------------

char topology_config[4096];
// An empty name means that there is no file to remove. Both arrays are file-level because the exit
// and signal handlers take no argument through which they could get them.
char topology_admin[4096];

void atexit_cleanup_tmp_config() {
    for (char* name : {topology_config, topology_admin}) {
        if (name[0] != 0) unlink(name);
        // Clearing the name makes a second call do nothing. runInit() calls this directly on some
        // paths, and the atexit registration runs it once more when the process ends.
        name[0] = 0;
    }
}

// Only what is safe in a handler: the names stay set until the exit.
void sigHandler(int) {
    if (topology_config[0] != 0) unlink(topology_config);
    if (topology_admin[0] != 0) unlink(topology_admin);
    // _exit() skips the atexit handlers, which is why the files are unlinked here first.
    _exit(1);
}

// ---- the master configuration file and its roll-back -----------------------

mode_t g_master_mode = 0644;
// A flag of its own, since an empty g_saved could also be the true text of an empty file.
bool g_have_saved = false;
std::string g_saved;

// Puts back the text that the first successful rewriteMaster() saved. Without such a rewrite the
// file is left alone, but the message that nothing was initialized is printed in both cases.
void file_rollback(const std::string& file) {
    if (g_have_saved) {
        if (FileReplace::write(file.c_str(), g_saved, g_master_mode) == 0) {
            dprintfx(D_SPOOL, "DEBUG - %s is roll-back.\n", file.c_str());
            chmod(file.c_str(), g_master_mode);
        }
    }
    say(M::NotInitialized, MyName);
}

// Rewrites the file with `word` lines commented out, saving its earlier
// text for the roll-back unless an earlier pass did. append goes at the end.
bool rewriteMaster(const std::string& file, const char* word, const char* except, const std::string& append) {
    std::string text;
    if (FileReplace::read(file.c_str(), text) != 0) return false;
    std::string next = comment_out_lines(text, word, except);
    if (!append.empty()) {
        // Without this newline the appended setting would run on from a last line that has none:
        // "A = 1" and "B = 2" would become "A = 1B = 2".
        if (!next.empty() && next.back() != '\n') next += '\n';
        next += append;
    }
    if (FileReplace::write(file.c_str(), next, g_master_mode) != 0) return false;
    // runInit() can call this twice, for QuarvDB and then for QuarvConfig. The second call reads
    // text that the first has already changed, so only the first may fill g_saved.
    if (!g_have_saved) {
        g_saved = text;
        g_have_saved = true;
    }
    return true;
}

// Goes on to the next step (every exit code is -1 or above).
constexpr int GoOn = -2;

// ---- options ----------------------------------------------------------------

struct Options {
    bool i = false, s = false, t = false, f = false, h = false, d = false, c = false, a = false, r = false;
    bool quiet = false, no_reconfig = false;
    int counted = 0;
    std::string topology;
    char** files = nullptr;
    char** hosts = nullptr;
    char** items = nullptr;
    char** clist = nullptr;

    ~Options() {
        FreeStrings(files);
        FreeStrings(hosts);
        FreeStrings(items);
        FreeStrings(clist);
    }
};

// The words of the current option: null when there are none.
char** optionWords(QvGetOpt& opts, bool hosts) {
    char** l = opts.list();
    if (l == nullptr) return nullptr;
    // The getters receive the address of p and may move it, while l keeps the head of the list for
    // freelist().
    char** p = l;
    char** got = hosts ? GetHosts(&p, 0) : GetStrings(&p);
    opts.freelist(&l);
    // An empty list is freed and turned into null, so callers need just one test to find that an
    // option came without words.
    if (got != nullptr && got[0] == nullptr) {
        FreeStrings(got);
        got = nullptr;
    }
    return got;
}

// -1 to go on, else the exit code.
int refused(bool clash, const char* option, const char* others) {
    if (!clash) return -1;
    say(M::NotCompatible, MyName, option, others);
    usage();
    return 1;
}

// Reads the options into o from left to right and stops at the first bad one. It returns GoOn when
// all were accepted, 1 on a clash and -1 on any other usage error. Combinations that depend on the
// final operation are left to checkOperation().
int secondPass(int argc, char** argv, Options& o) {
    QvGetOpt opts(argc, argv, "qiNst:f^h^d^c^a^r^");
    char c = 0;
    while (opts.next(&c) != -1) {
        int rc = -1;
        char** words = nullptr;
        switch (c) {
        case 'i':
            if ((rc = refused(o.c || o.d || o.s || o.a || o.r, "-i", "-c, -d, -s, -a, -r")) >= 0) return rc;
            o.i = true;
            o.c = o.d = o.s = o.a = o.r = false;
            break;
        case 's':
            if ((rc = refused(o.i || o.t, "-s", "-i, -t")) >= 0) return rc;
            o.s = true;
            o.i = o.t = false;
            break;
        case 't':
            if ((rc = refused(o.c || o.d || o.s || o.a || o.r, "-t", "-c, -d, -s, -a, -r")) >= 0) return rc;
            o.topology = opts.value().c_str();
            if (o.topology.empty()) {
                usage();
                return -1;
            }
            o.t = true;
            o.c = o.d = o.s = o.a = o.r = false;
            break;
        case 'f':
            if ((rc = refused(o.c || o.d || o.r, "-f", "-c, -d, -r")) >= 0) return rc;
            if ((words = optionWords(opts, false)) == nullptr) {
                usage();
                return -1;
            }
            replaceList(o.files, words);
            replaceList(o.items, optionWords(opts, false));
            o.f = true;
            o.c = o.d = o.r = false;
            break;
        case 'h':
            if ((words = optionWords(opts, true)) == nullptr) {
                usage();
                return -1;
            }
            replaceList(o.hosts, words);
            o.h = true;
            break;
        case 'd':
            if ((rc = refused(o.c || o.i || o.f || o.a || o.r, "-d", "-c, -i, -f, -a, -r")) >= 0) return rc;
            if ((words = optionWords(opts, false)) == nullptr) {
                usage();
                return -1;
            }
            replaceList(o.items, words);
            o.d = true;
            o.f = o.i = o.c = o.a = o.r = false;
            break;
        case 'c':
            if ((rc = refused(o.d || o.i || o.f || o.a || o.r, "-c", "-d, -i, -f, -a, -r")) >= 0) return rc;
            if ((words = optionWords(opts, false)) == nullptr) {
                usage();
                return -1;
            }
            replaceList(o.clist, words);
            o.c = true;
            o.f = o.i = o.d = o.a = o.r = false;
            break;
        case 'a':
            if ((rc = refused(o.c || o.i || o.d || o.r, "-a", "-c, -i, -d, -r")) >= 0) return rc;
            // "-a" may come without words, because together with "-f" the data comes from a file.
            // checkOperation() refuses the missing words once it is known that no file was given.
            if ((words = optionWords(opts, false)) != nullptr) replaceList(o.items, words);
            o.a = true;
            o.i = o.c = o.d = o.r = false;
            break;
        case 'r':
            if ((rc = refused(o.c || o.i || o.f || o.d || o.a, "-r", "-c, -i, -f, -d, -a")) >= 0) return rc;
            if ((words = optionWords(opts, false)) == nullptr) {
                usage();
                return -1;
            }
            replaceList(o.items, words);
            o.r = true;
            o.f = o.i = o.c = o.d = o.a = false;
            break;
        case 'q':
            o.quiet = true;
            continue;
        case 'N':
            o.no_reconfig = true;
            continue;
        default:
            usage();
            return -1;
        }
        // "-q" and "-N" skip this with continue: they only modify an operation, so a command line
        // with nothing else still ends in the usage text.
        ++o.counted;
    }
    if (o.counted == 0) {
        usage();
        return -1;
    }
    return GoOn;
}

// Maps the flags to one operation, with "-s" choosing the stanza variants. For example "-s -a"
// gives R_CONFIG_STANZA_A, and adding "-f" makes it R_CONFIG_STANZA_F. Flags that name no
// operation, such as "-a" without "-s", give -1.
int selectOperation(const Options& o) {
    int op = -1;
    if (!o.s) {
        if (o.i) op = R_CONFIG_I;
        else if (o.d) op = R_CONFIG_D;
        else if (o.c) op = R_CONFIG_C;
    } else {
        if (o.d) op = R_CONFIG_STANZA_D;
        else if (o.c) op = R_CONFIG_STANZA_C;
        if (o.a) op = o.f ? R_CONFIG_STANZA_F : R_CONFIG_STANZA_A;
        if (o.r) op = R_CONFIG_STANZA_R;
    }
    return op;
}

// -1 on a usage error (printed), 1 for "-a -f" with several files, else
// GoOn.
int checkOperation(Options& o, int op) {
    const auto usageError = [] {
        usage();
        return -1;
    };
    // secondPass() lets "-t" through on its own, so the need for "-i" beside it is enforced here,
    // where the operation is known.
    if (o.t && op != R_CONFIG_I) return usageError();
    if (op == R_CONFIG_STANZA_A && (o.items == nullptr || o.items[0] == nullptr)) return usageError();
    if (o.f && op != R_CONFIG_I && op != R_CONFIG_STANZA_F) return usageError();
    if (o.h && op != R_CONFIG_C && op != R_CONFIG_D) return usageError();
    if (op == R_CONFIG_C || op == R_CONFIG_STANZA_C) {
        // The words of "-c" become "keyword=value" items, which is the form that goes to
        // qvr_config(). Null means that they could not be split into such pairs.
        char** items = strings_convert(o.clist, "=");
        if (items == nullptr) return usageError();
        replaceList(o.items, items);
    }
    if (op == R_CONFIG_STANZA_F && o.files != nullptr && o.files[0] != nullptr && o.files[1] != nullptr) {
        dprintfx(D_ALWAYS, M::OneParameter, "-a -f");
        usage();
        return 1;
    }
    if (o.items != nullptr && o.items[0] != nullptr && o.items[0][0] == 0) return usageError();
    return GoOn;
}

// ---- results ----------------------------------------------------------------

void printDisplay(char** results) {
    for (int n = 0; results != nullptr && results[n] != nullptr; ++n) {
        dprintfx(D_SPOOL, "DEBUG - result[%d]: %s.\n", n, results[n]);
        const std::string line(results[n]);
        // The first "=" is the divider, so later ones stay in the value: "n1:K=a>=3" has the value
        // "a>=3". Lines without one are skipped.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string left = line.substr(0, eq), value = line.substr(eq + 1);
        const size_t colon = left.find(':');
        const std::string host = colon == std::string::npos ? left : left.substr(0, colon);
        const std::string keyword = colon == std::string::npos ? std::string() : left.substr(colon + 1);
        const bool isDefault = strcasecmp(host.c_str(), "default") == 0;
        if (value == "NULL") {
            if (isDefault) say(M::NoDefaultValue, keyword.c_str());
            else say(M::NoValue, keyword.c_str(), host.c_str());
        } else if (isDefault) {
            say(M::DefaultValue, keyword.c_str(), value.c_str());
        } else if (value[0] == '#') {
            say(M::NoValue, keyword.c_str(), host.c_str());
            const size_t second = value.find('#', 1);
            // The group lies between the two "#", hence the length second - 1: in "#g1#20" the
            // second "#" is at 3 and the group is the 2 characters from index 1. Without a second
            // "#" the rest is the group and the inherited value is empty.
            const std::string group = value.substr(1, second == std::string::npos ? std::string::npos : second - 1);
            const std::string inherited = second == std::string::npos ? std::string() : value.substr(second + 1);
            if (strcasecmp(group.c_str(), "default") == 0) say(M::DefaultUsed, inherited.c_str());
            else say(M::GroupUsed, group.c_str(), inherited.c_str());
        } else {
            say(M::HostValue, host.c_str(), keyword.c_str(), value.c_str());
        }
    }
}

}  // namespace

// On failure err is explained first, if there is one, then rc picks a message; op and results
// matter only when rc is 0. R_CONFIG_C has no case of its own, so its success prints nothing here.
void print_result(int rc, QvError* err, int op, char** results) {
    if (rc != 0) {
        if (err != nullptr) err->explain(D_ALWAYS);
        switch (rc) {
        case -11:
            say(M::NoQuarvDB, MyName);
            break;
        case -10:
            dprintfx(D_ALWAYS | D_DISPLAY, M::OdbcMissing, MyName, OdbcLibrary);
            break;
        case -4:
        case -2:
            say(M::DbFailed, MyName);
            break;
        case -3:
            say(M::ConfigErrors, MyName);
            break;
        default:
            if (rc >= -14 && rc <= -1) dprintfx(D_SPOOL, "Ret %d from qvr_config.\n", rc);
            else dprintfx(D_SPOOL, "Unknown return code %d from qvr_config.\n", rc);
            break;
        }
        return;
    }
    switch (op) {
    case R_CONFIG_D:
        printDisplay(results);
        break;
    case R_CONFIG_STANZA_D:
        for (int n = 0; results != nullptr && results[n] != nullptr; ++n) say(M::ResultLine, results[n]);
        break;
    case R_CONFIG_STANZA_C:
    case R_CONFIG_STANZA_A:
    case R_CONFIG_STANZA_R:
    case R_CONFIG_STANZA_F:
        say(M::OpCompleted, MyName);
        break;
    case R_CONFIG_I:
        say(M::InitCompleted, MyName);
        break;
    default:
        break;
    }
}

namespace {

// The database call; hosts default to the default machine.
int callLibrary(int op, char** items, char** hosts, bool no_reconfig) {
    char* fallback[] = {const_cast<char*>("default"), nullptr};
    char** results = nullptr;
    QvError* err = nullptr;
    const int rc = qvr_config(ApiVersion, op, items, &results, hosts != nullptr ? hosts : fallback, &err,
                              no_reconfig ? 1 : 0);
    // Must run before the next two lines, because it reads both the results and the error that
    // they free.
    print_result(rc, err, op, results);
    qvr_config_free_results(results);
    delete err;
    return rc;
}

// Runs everything except "-i". The master file must already exist and name a database in QuarvDB,
// otherwise -1 is returned before qvr_config() is called.
int runOperation(Options& o, int op) {
    const std::string master = MasterConfigData::path().c_str();
    struct stat st {};
    if (stat(master.c_str(), &st) != 0) {
        say(M::ConfigFileError, MyName, "Quarv.cfg");
        return -1;
    }
    std::string db;
    if (!get_config_value(master.c_str(), "QuarvDB", db) || db.empty()) {
        say(M::NoQuarvDB, MyName);
        return -1;
    }
    DBLibrary::release();
    return callLibrary(op, o.items, o.hosts, o.no_reconfig);
}

// ---- initialisation ("-i") --------------------------------------------------

// The home directory of "quarv" as the passwd file under QV_SYSROOT gives it.
std::string quarvHome() {
    const string passwd = SysRoot::path("/etc/passwd");
    FILE* f = std::fopen(passwd.c_str(), "re");
    if (f == nullptr) return std::string();
    std::string home;
    // fgetpwent() reads this very file, where getpwnam() would ask the system's own user database.
    // The entry it returns is overwritten by the next call, so the directory is copied out at
    // once. The result stays empty when the file can't be opened or has no such user.
    while (struct passwd* pw = fgetpwent(f)) {
        if (pw->pw_name != nullptr && std::strcmp(pw->pw_name, "quarv") == 0 && pw->pw_dir != nullptr) {
            home = pw->pw_dir;
            break;
        }
    }
    std::fclose(f);
    return home;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Asks with `prompt` (its one argument arg); true for "y".
bool confirmed(const CmdMsg::Catalogued& prompt, const char* arg) {
    say(prompt, arg);
    return ask_yes_no(stdin) == 'y';
}

// Works in this order: find the database name, bring the master file in line with it, test the
// connection, gather the configuration files, ask, then load. Once the master file may have been
// changed, a failure or a refusal by the user goes through file_rollback(). A refusal returns 0,
// not an error.
int runInit(Options& o) {
    // Both the effective user and the effective group must be 0, so a root user running under
    // another group is turned away too.
    if (geteuid() != 0 || getegid() != 0) {
        say(M::MustBeRoot, MyName, "-i");
        return -1;
    }
    CfglocData cfgloc;
    if (!cfgloc.loaded) {
        dprintfx(D_SPOOL, "DEBUG - Extract DSN from file %s ...\n", CfglocData::path());
        get_cfglocData(cfgloc);
    }
    std::string dsn = cfgloc.dsn.c_str();
    dprintfx(D_SPOOL, dsn.empty() ? "DEBUG - No DSN found in cfgloc file.\n" : "DEBUG - %s is configured in cfgloc file.\n",
             dsn.c_str());

    std::string master = MasterConfigData::path().c_str();
    struct stat st {};
    bool haveMaster = false;
    if (stat(master.c_str(), &st) == 0) {
        haveMaster = true;
        // Keeps the permission bits and drops the file type, so that the rewritten or restored
        // file can get the mode it had before.
        g_master_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        say(M::StatFailed, MyName, master.c_str());
        return 1;
    }

    std::string quarvConfig;
    bool haveQuarvConfig = false;
    // The name from the cfgloc file wins. Without one, QuarvDB of the master file is used, where
    // "none" in any case counts as not set.
    if (dsn.empty()) {
        std::string db;
        if (haveMaster && get_config_value(master.c_str(), "QuarvDB", db) && !db.empty() &&
            strcasecmp(db.c_str(), "none") != 0) {
            dsn = db;
            haveQuarvConfig = get_config_value(master.c_str(), "QuarvConfig", quarvConfig) && !quarvConfig.empty();
        } else {
            say(M::NoDsn, MyName);
            return 1;
        }
    } else if (haveMaster) {
        haveQuarvConfig = get_config_value(master.c_str(), "QuarvConfig", quarvConfig) && !quarvConfig.empty();
        std::string db;
        get_config_value(master.c_str(), "QuarvDB", db);
        // db is empty when the file has no QuarvDB, so this also covers a missing line. The old
        // lines are commented out and not just followed by the new one, since get_config_value()
        // stops at the first match and would still find the old name.
        if (strcasecmp(db.c_str(), dsn.c_str()) != 0) {
            std::string line = "QuarvDB = ";
            line += dsn;
            line += "\n";
            if (!rewriteMaster(master, "quarvdb", nullptr, line)) {
                say(M::CannotCreate, MyName, master.c_str());
                return 1;
            }
        }
    } else {
        std::string text = "QuarvUserid = quarv\nQuarvGroupid = quarv\nQuarvDB = ";
        text += dsn;
        text += "\n";
        if (FileReplace::write(master.c_str(), text, 0644) != 0) {
            say(M::CannotCreate, MyName, master.c_str());
            return 1;
        }
        g_master_mode = 0644;
    }

    if (haveQuarvConfig) {
        // The exception is needed because "quarvconfig" is also the start of "quarvconfigshmkey",
        // and lines with that longer word must stay active. The value read earlier lives on in
        // quarvConfig and serves below as a source of files.
        if (!rewriteMaster(master, "quarvconfig", "quarvconfigshmkey", std::string())) {
            say(M::CannotCreate, MyName, master.c_str());
            // The QuarvDB rewrite above may already have succeeded, so a failure here has to undo
            // it.
            file_rollback(master);
            return 1;
        }
        dprintfx(D_SPOOL, "DEBUG - configure QuarvConfig = %s is commented in %s.\n", quarvConfig.c_str(),
                 master.c_str());
    }

    // Reach the database and see whether it already holds a configuration.
    DBConnectionPool::init(dsn.c_str(), cfgloc.user.c_str(), cfgloc.pass.c_str(), cfgloc.user.c_str(), 1, 1,
                           nullptr);
    DBConnectionPool* pool = DBConnectionPool::Instance();
    // The result of init() is not looked at, so a database that can't be reached shows up here as
    // a pool without an available connection.
    if (pool == nullptr || pool->availableCount() < 1) {
        say(M::CannotConnect, MyName, dsn.c_str());
        DBConnectionPool::terminate();
        file_rollback(master);
        return -1;
    }
    // The refusal is only noted here, so that the query and the pool are closed before the
    // function returns.
    bool declined = false;
    {
        TxObject tx(pool);
        if (tx.getConnection() == nullptr) {
            say(M::NoPoolConnection, MyName);
            DBConnectionPool::terminate();
            file_rollback(master);
            return -1;
        }
        tx.setAutoCommit(false);
        TQV_Cluster cluster;
        cluster.setBitMap(TQV_Cluster::COL_CLUSTER_ID);
        // A query that fails is taken to mean that the tables are not there yet, so there is
        // nothing to replace and no question. When it succeeds, the user is asked, or with "-q"
        // merely told.
        if (tx.query(cluster) != 0) {
            say(M::TablesCreated, dsn.c_str());
        } else if (o.quiet) {
            say(M::Replacing, dsn.c_str());
        } else {
            declined = !confirmed(M::AskReplace, dsn.c_str());
        }
        tx.close(cluster);
    }
    DBConnectionPool::terminate();
    if (declined) {
        file_rollback(master);
        return 0;
    }

    // files holds the paths to load and shown the names the user sees. They differ for a topology,
    // where a temporary file is loaded but the topology's own name is shown.
    std::vector<std::string> files, shown;
    for (char** f = o.files; f != nullptr && *f != nullptr && files.size() < MaxConfigFiles; ++f) files.push_back(*f);
    // Each source is tried only if the ones before it gave nothing: the words of "-f", then
    // QuarvConfig of the master file, then Quarv_config in the home directory, then the sample.
    if (files.empty() && haveQuarvConfig) files.push_back(quarvConfig);
    if (files.empty()) {
        const std::string home = quarvHome();
        if (!home.empty()) {
            std::string own = home + "/Quarv_config";
            const string under = SysRoot::path(own.c_str());
            if (exists(under.c_str())) files.push_back(under.c_str());
        }
    }
    if (files.empty()) {
        const string sample = SysRoot::path(SampleConfig);
        if (exists(sample.c_str())) files.push_back(sample.c_str());
    }
    shown = files;

    if (o.t) {
        // mkstemp() replaces the X's in place, so the template has to be in a writable array,
        // which afterwards holds the real name.
        std::strcpy(topology_config, "/tmp/Quarv_config.XXXXXX");
        std::strcpy(topology_admin, "/tmp/Quarv_admin.XXXXXX");
        const int fc = mkstemp(topology_config);
        // A name whose file was not created is cleared, so the clean-up won't unlink it. If the
        // first file fails, the second is not tried.
        if (fc < 0) topology_config[0] = 0;
        const int fa = fc < 0 ? -1 : mkstemp(topology_admin);
        if (fa < 0) topology_admin[0] = 0;
        // Only the names are needed from here on: gen_tmp_configs() opens the files again by name,
        // in append mode.
        if (fc >= 0) close(fc);
        if (fa >= 0) close(fa);
        // Registered as soon as the files exist, so that no path leaves them.
        std::atexit(atexit_cleanup_tmp_config);
        if (fc < 0 || fa < 0) {
            say(M::CannotCreate, MyName, "/tmp");
            file_rollback(master);
            return -1;
        }
        dprintfx(D_SPOOL, "DEBUG - topology file %s into %s and %s.\n", o.topology.c_str(), topology_config,
                 topology_admin);
        // The generated file is added after the files already found and doesn't replace them. It
        // is left out when the topology yielded no counted stanza or the list is full.
        if (gen_tmp_configs(o.topology.c_str(), topology_config, topology_admin) > 0 &&
            files.size() < MaxConfigFiles) {
            files.push_back(topology_config);
            shown.push_back(o.topology);
        }
    }

    if (files.empty()) {
        say(M::NoConfigFiles, MyName);
        return 0;
    }
    std::string list;
    for (const std::string& f : shown) {
        if (!list.empty()) list += "\n";
        list += f;
    }
    if (o.quiet) {
        say(M::ShowFiles, list.c_str());
    } else if (!confirmed(M::AskFiles, list.c_str())) {
        file_rollback(master);
        atexit_cleanup_tmp_config();
        return 0;
    }

    char** items = newList(files);
    if (items == nullptr) {
        say(CmdMsg::NoMemory, MyName);
        file_rollback(master);
        return -1;
    }
    const int rc = callLibrary(R_CONFIG_I, items, nullptr, o.no_reconfig);
    FreeStrings(items);
    // Sets the mode noted at the start, or 0644 for a master file created in this run.
    if (rc == 0) chmod(master.c_str(), g_master_mode);
    else file_rollback(master);
    if (o.t) atexit_cleanup_tmp_config();
    return rc;
}

// Returns the exit code. The options are checked in full before the ODBC library is loaded, so a
// usage error is reported even where that library is missing.
int run(int argc, char** argv) {
    bool askedUsage = false;
    int rc = CmdFrame::firstPass(
        argc, argv, "?Hv",
        [&] {
            usage();
            askedUsage = true;
        },
        extended_usage, nullptr);
    // A result of 0 or more means that the first pass has already answered the call. A request for
    // the usage text ends with 1, the others with the code firstPass() gave.
    if (rc >= 0) return askedUsage ? 1 : rc;

    Options o;
    rc = secondPass(argc, argv, o);
    if (rc != GoOn) return rc;
    const int op = selectOperation(o);
    rc = checkOperation(o, op);
    if (rc != GoOn) return rc;

    dbtrace_config(1);
    if (DBLibrary::init(OdbcLibrary) != 0) {
        dprintfx(D_ALWAYS | D_DISPLAY, M::OdbcMissing, MyName, OdbcLibrary);
        return -1;
    }
    struct sigaction sa {};
    sa.sa_handler = sigHandler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
    if (op < 0) return -1;
    return op == R_CONFIG_I ? runInit(o) : runOperation(o, op);
}

}  // namespace

// ---- the pieces ---------------------------------------------------------------

char** strings_convert(char** args, const char* sep) {
    const char eq = sep != nullptr && *sep != 0 ? *sep : '=';
    std::string text;
    for (char** a = args; a != nullptr && *a != nullptr; ++a) {
        if (a != args) text += ' ';
        text += *a;
    }
    if (text.empty()) return nullptr;

    // The scan runs from right to left, since a keyword can only be told from the value before it
    // once its separator has been seen. inKeyword: a separator was passed. keywordSeen: a letter
    // of its keyword was too. pending: value text still waits for a keyword on its left.
    bool pending = false, inKeyword = false, keywordSeen = false;
    for (long i = static_cast<long>(text.size()) - 1; i >= 0; --i) {
        const char ch = text[static_cast<size_t>(i)];
        if (ch == ' ') {
            if (keywordSeen) {
                // The blank in front of a complete keyword is the border between two items, so it
                // becomes the newline that splitLines() cuts at. Other blanks stay part of the
                // text.
                text[static_cast<size_t>(i)] = '\n';
                inKeyword = keywordSeen = false;
            }
        } else if (ch == eq && i > 0 && std::strchr("!=><", text[static_cast<size_t>(i - 1)]) != nullptr) {
            if (inKeyword) return nullptr;
            --i;
            pending = true;
            inKeyword = false;
        } else if (ch == eq && i == 0) {
            return nullptr;
        } else if (ch == eq) {
            // Two separators around one keyword mean that the keyword on the left has an empty
            // value. In "a=b=1" the first "=" becomes a newline, leaving "a" and "b=1". With
            // nothing between the two separators the text is refused.
            if (inKeyword) {
                if (!keywordSeen) return nullptr;
                text[static_cast<size_t>(i)] = '\n';
                keywordSeen = false;
            } else {
                inKeyword = true;
            }
        } else if (inKeyword) {
            keywordSeen = true;
            pending = false;
        } else {
            pending = true;
        }
    }
    // Leading text has no keyword, as the "x" in "x a=1".
    if (pending) return nullptr;

    std::vector<std::string> items;
    for (std::string& piece : splitLines(text)) {
        // Gives back the separator that a newline replaced above, so the "a" from "a=b=1" becomes
        // "a=".
        if (piece.find(eq) == std::string::npos) piece += eq;
        items.push_back(piece);
    }
    char** list = newList(items);
    if (list == nullptr) {
        say(CmdMsg::NoMemory, MyName);
        // Exits here because a null return already tells the caller that the words were wrong,
        // which would end in the usage text.
        std::exit(255);
    }
    return list;
}

// Sorts the stanzas of a topology file into a configuration file and an administration file.
// Returns the number of qv-config and qv-regions stanzas; qv-setup is copied but not counted, and
// other labels are passed over. runInit() uses the configuration file only if the result is above
// 0.
int gen_tmp_configs(const char* topology, const char* cfg, const char* admin) {
    ConfigFileText in;
    if (topology == nullptr || in.load(topology) != 0) return 0;

    struct Stanza {
        std::string label, rest;
        std::vector<std::string> body;
    };
    std::vector<Stanza> stanzas;
    bool inStanza = false;
    for (const string& raw : in.lines()) {
        const std::string line = raw.c_str();
        const size_t start = line.find_first_not_of(" \t");
        // A stanza starts at a line with a colon that is neither blank nor a comment, and runs up
        // to the next such line. Lines before the first one are dropped; blank and comment lines
        // after it are kept in the body.
        const bool labelLine = !isBlankOrCommentLine(line) && line[0] != '#' && line.find(':') != std::string::npos;
        if (labelLine) {
            // Can't fail: the line has a colon, and only blanks and tabs come before start. For
            // "qv-config: x" the label is "qv-config" and the rest " x".
            const size_t end = line.find_first_of(" \t:", start);
            Stanza s;
            s.label = line.substr(start, end - start);
            s.rest = line.substr(end + 1);
            stanzas.push_back(s);
            inStanza = true;
        } else if (inStanza) {
            stanzas.back().body.push_back(line);
        }
    }

    int count = 0;
    bool wroteRegions = false;
    std::string text;
    FILE* adm = nullptr;
    for (const Stanza& s : stanzas) {
        const std::string label = lower(s.label);
        if (label == "qv-config" || label == "qv-setup") {
            text += "# Automatically generated from stanza ";
            text += s.label;
            text += " of file ";
            text += topology;
            text += ".\n# ";
            text += s.label;
            // The label goes out as a comment, so just the stanza's contents act as settings in
            // the generated file. A qv-regions label is written as a real label below.
            text += ":\n";
            if (!s.rest.empty()) {
                text += s.rest;
                text += "\n";
            }
            for (const std::string& b : s.body) {
                text += b;
                text += "\n";
            }
            if (label == "qv-config") ++count;
        } else if (label == "qv-regions") {
            // Opened at the first qv-regions stanza and then shared by later ones, so a topology
            // without regions leaves the administration file untouched.
            if (adm == nullptr) adm = std::fopen(admin, "ae");
            if (adm == nullptr) {
                say(M::CannotCreate, "gen_tmp_configs", admin);
                return 0;
            }
            std::fprintf(adm, "\n# Automatically generated from stanza %s of file %s.\n", s.label.c_str(), topology);
            std::fprintf(adm, "%s: %s\n", s.label.c_str(), s.rest.c_str());
            for (const std::string& b : s.body) std::fprintf(adm, "%s\n", b.c_str());
            wroteRegions = true;
            ++count;
        }
    }
    if (adm != nullptr) std::fclose(adm);
    // The regions are read through the administration file: name it whenever
    // one was written.
    if (wroteRegions) {
        text += "ADMIN_FILE = ";
        text += admin;
        text += "\n";
    }
    if (FILE* out = std::fopen(cfg, "ae")) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    return count;
}

// Puts "#" in front of each active line that contains word but not except, and copies all else
// unchanged, line ends included. The search covers the whole line in lower case, so word and
// except must be given in lower case.
std::string comment_out_lines(const std::string& text, const char* word, const char* except) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        // Includes the newline in the line, so a last line without one is copied without gaining
        // one.
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(pos, end - pos);
        const std::string low = lower(line);
        const bool hit = !isBlankOrCommentLine(line) && line[0] != '#' && low.find(word) != std::string::npos &&
                         (except == nullptr || low.find(except) == std::string::npos);
        if (hit) out += '#';
        out += line;
        pos = end;
    }
    return out;
}

// Finds the first setting of keyword, in any case, and skips lines that don't split into key and
// value. value is emptied first, so after false it is an empty string; runInit() relies on that
// when it compares QuarvDB without looking at the result.
bool get_config_value(const char* file, const char* keyword, std::string& value) {
    value.clear();
    ConfigFileText in;
    if (file == nullptr || in.load(file) != 0) return false;
    for (const string& raw : in.lines()) {
        const string line = ConfigFileText::trim(raw);
        if (ConfigFileText::isBlankOrComment(line)) continue;
        string key, v;
        if (!ConfigFileText::splitKeyValue(line, key, v)) continue;
        if (strcasecmp(key.c_str(), keyword) == 0) {
            value = v.c_str();
            return true;
        }
    }
    return false;
}

// Only the first character of a line counts, so "Yes" gives 'y', while an empty line or " y" asks
// again. End of input without an answer gives 'n', so a run without a terminal doesn't wait
// forever or agree by accident.
char ask_yes_no(FILE* in) {
    for (;;) {
        int first = std::fgetc(in);
        if (first == EOF) return 'n';
        int ch = first;
        while (ch != '\n' && ch != EOF) ch = std::fgetc(in);
        if (first != '\n') {
            const int low = std::tolower(first);
            if (low == 'y' || low == 'n') return static_cast<char>(low);
        }
        // Tested after the answer, so a "y" that ends the input without a newline still counts.
        if (ch == EOF) return 'n';
        say(M::EnterYOrN);
    }
}

int qvrconfig_main(int argc, char** argv) {
    int rc = CmdFrame::start(argc, argv, "qvrconfig", true, "quarv_resmgr.cat");
    // start() can settle the call by itself, in which case its code is returned without run() or
    // end().
    if (rc >= 0) return rc;
    rc = run(argc, argv);
    return CmdFrame::end(rc);
}
