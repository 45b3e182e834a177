#include "api/common/QvrConfig.h"

#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBLibrary.h"
#include "base_class/DBSchema.h"
#include "base_class/TxObject.h"
#include "config/QvConfigReadKeywords.h"
#include "config/db/QvConfigDBStore.h"
#include "config/db/QvConfigDatabase.h"
#include "config/parser/ConfigFileText.h"
#include "config/parser/ConfigParser.h"
#include "config/parser/ConfigValue.h"
#include "config/parser/MasterConfigData.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"
#include "util/dprintf.h"

extern char** environ;

namespace {

constexpr int API_VERSION = 410;
constexpr int RC_ARGUMENTS = -1;
constexpr int RC_NO_CONNECTION = -2;
constexpr int RC_CONFIG_ERRORS = -3;
constexpr int RC_DB_FAILED = -4;
constexpr int RC_ODBC_LIBRARY = -10;
constexpr int RC_NO_QUARVDB = -11;

constexpr const char* ODBC_LIBRARY = "libodbc.so";
constexpr const char* DEFAULT_HOST = "default";
constexpr const char* FN = "int qvr_config(int, int, char**, char***, char**, QvError**, int)";

// What one call found: its result lines and, on failure, the code and why.
struct Outcome {
    std::vector<std::string> lines;
    std::string refusal;  // the one result line a failure gives
    std::string why;
    int rc = 0;

    __attribute__((format(printf, 3, 4))) int fail(int code, const char* fmt, ...) {
        char buf[2048];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (!why.empty()) why += "\n";
        why += buf;
        rc = code;
        return code;
    }
};

std::vector<string> words(char** list) {
    std::vector<string> v;
    for (char** p = list; p && *p; ++p) v.emplace_back(*p);
    return v;
}

bool isDefaultHost(const string& host) {
    return strcasecmp(host.c_str(), DEFAULT_HOST) == 0;
}

// "keyword=value" split at its first "="; false when there is no keyword.
bool splitItem(const string& item, string& key, string& value) {
    int eq = item.find('=');
    if (eq <= 0) return false;
    key = item.substr(0, eq);
    key.strip();
    value = item.substr(eq + 1);
    value.strip();
    return !key.empty();
}

struct StanzaSpec {
    StanzaType type = STANZA_UNKNOWN;
    string typeWord;
    string label;  // empty: every stanza of the type
};

// "type=label" (or "type" alone when allowed); false with the reason, and
// the reason as a result line for a sub-stanza.
bool parseSpec(const string& item, bool labelOptional, StanzaSpec& spec, Outcome& out) {
    string key, value;
    if (item.find('=') < 0) {
        key = item;
        key.strip();
    } else if (!splitItem(item, key, value)) {
        out.fail(RC_CONFIG_ERRORS, "The stanza %s is not of the form type=label.", item.c_str());
        return false;
    }
    spec.typeWord = key;
    spec.type = ConfigStanza::typeFromName(key.c_str());
    if (spec.type == STANZA_UNKNOWN) {
        out.fail(RC_CONFIG_ERRORS, "%s is not a stanza type.", key.c_str());
        return false;
    }
    if (value.find(':') >= 0) {
        std::string line = "The stanza ";
        line += item.c_str();
        line += " names a sub-stanza; the configuration database has no sub-stanzas.";
        out.refusal = line;
        out.fail(RC_CONFIG_ERRORS, "%s", line.c_str());
        return false;
    }
    if (value.empty() && !labelOptional) {
        out.fail(RC_CONFIG_ERRORS, "The stanza %s names no label.", item.c_str());
        return false;
    }
    if (!value.empty() && !ConfigFileText::isWord(value)) {
        out.fail(RC_CONFIG_ERRORS, "The stanza label %s is not one word.", value.c_str());
        return false;
    }
    spec.label = value;
    return true;
}

bool parseSpecs(const std::vector<string>& items, bool labelOptional, std::vector<StanzaSpec>& specs, Outcome& out) {
    specs.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        if (!parseSpec(items[i], labelOptional, specs[i], out)) return false;
    return true;
}

// This node's configurator, told to make the master reread; no shell.
void reconfigure(const MasterConfigData& master) {
    std::string path = master.cfg_program.c_str();
    std::string u = "-u", word = "reconfig";
    char* argv[] = {path.data(), u.data(), word.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot run %s: %s\n", FN, path.c_str(), strerror(rc));
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    dprintfx(D_SPOOL, "%s: %s -u reconfig ended with status %d.\n", FN, path.c_str(), status);
}

// A database operation on the configuration the database holds.
class Operation {
public:
    Operation(Outcome& out, bool changes) : out_(out), tx_(DBConnectionPool::Instance()), store_(tx_), changes_(changes) {}

    // Finds the configuration and reads it; a changing operation raises the
    // stamp first, which on PostgreSQL also orders concurrent changes.
    bool begin() {
        if (tx_.getConnection() == nullptr)
            return out_.fail(RC_NO_CONNECTION, "Cannot get a connection from the database connection pool."), false;
        tx_.setAutoCommit(false);
        int rc = store_.findCluster();
        if (rc == 1) return out_.fail(RC_CONFIG_ERRORS, "The database holds no Quarvel configuration data."), false;
        if (rc == 0 && changes_) rc = store_.raiseStamp();
        if (rc == 0) rc = store_.load(tree_, "database");
        return rc == 0 || dbFailed();
    }
    bool dbFailed() {
        out_.fail(RC_DB_FAILED, "A database operation was not successful: %s", tx_.lastError().c_str());
        return false;
    }
    bool check(int rc) { return rc == 0 || dbFailed(); }
    bool commit() { return check(tx_.commit()); }

    ConfigTree& tree() { return tree_; }
    QvConfigDBStore& store() { return store_; }

private:
    Outcome& out_;
    TxObject tx_;
    QvConfigDBStore store_;
    ConfigTree tree_;
    bool changes_;
};

// The default machine's key when its stanza has it or the key is a machine
// key that no global keyword table holds; else the global keyword.
bool defaultMachineHas(const ConfigTree& tree, const string& key) {
    const ConfigStanza* d = tree.defaultStanza(STANZA_MACHINE);
    if (d && d->find(key.c_str())) return true;
    if (tree.keyword(key.c_str())) return false;
    const KeywordTable* m = QvConfigReadKeywords::stanza(STANZA_MACHINE);
    return m && m->contains(key.c_str()) && !QvConfigReadKeywords::globals().contains(key.c_str());
}

bool setKey(Operation& op, ConfigStanza& s, const string& key, const string& value) {
    ConfigEntry* e = s.find(key.c_str());
    string stored = e ? e->key : key;
    if (!op.check(op.store().putKey(s.type(), s.label(), stored, value, e != nullptr))) return false;
    s.set(ConfigEntry(stored, value, "database", 0));
    return true;
}

bool refuseType(const string& key, Outcome& out) {
    if (strcasecmp(key.c_str(), "type") != 0) return false;
    out.fail(RC_CONFIG_ERRORS, "The type of a stanza cannot be changed.");
    return true;
}

int changeKeywords(const std::vector<string>& items, const std::vector<string>& hosts, Outcome& out) {
    Operation op(out, true);
    if (!op.begin()) return out.rc;
    ConfigTree& tree = op.tree();
    for (const string& host : hosts)
        for (const string& item : items) {
            string key, value;
            if (!splitItem(item, key, value))
                return out.fail(RC_CONFIG_ERRORS, "The item %s is not of the form keyword=value.", item.c_str());
            if (refuseType(key, out)) return out.rc;
            if (isDefaultHost(host)) {
                if (defaultMachineHas(tree, key)) {
                    ConfigStanza& d = tree.addStanza(STANZA_MACHINE, DEFAULT_HOST, "database", 0);
                    if (d.entries().empty() && !setKey(op, d, "type", "machine")) return out.rc;
                    if (!setKey(op, d, key, value)) return out.rc;
                    continue;
                }
                if (strncasecmp(key.c_str(), QvConfigDatabase::MACHINE_KEY_PREFIX,
                                strlen(QvConfigDatabase::MACHINE_KEY_PREFIX)) == 0)
                    return out.fail(RC_CONFIG_ERRORS, "The keyword %s cannot be stored: its name begins with \"%s\".",
                                    key.c_str(), QvConfigDatabase::MACHINE_KEY_PREFIX);
                const ConfigEntry* g = tree.keyword(key.c_str());
                string stored = g ? g->key : key;
                if (!op.check(op.store().putGlobal(stored, value, g != nullptr))) return out.rc;
                tree.setKeyword(ConfigEntry(stored, value, "database", 0));
                continue;
            }
            ConfigStanza* s = tree.stanza(STANZA_MACHINE, host.c_str());
            if (s == nullptr || s->isDefault())
                return out.fail(RC_CONFIG_ERRORS, "No machine stanza is defined for %s.", host.c_str());
            if (!setKey(op, *s, key, value)) return out.rc;
        }
    return op.commit() ? 0 : out.rc;
}

// host:keyword=value, the value of a machine keyword not set on the host
// being "#group#value" from its machine group, "#default#value" from the
// default machine, or NULL.
std::string displayOne(const ConfigTree& tree, const string& host, const string& key) {
    std::string line = host.c_str();
    line += ":";
    line += key.c_str();
    line += "=";
    const ConfigStanza* d = tree.defaultStanza(STANZA_MACHINE);
    if (isDefaultHost(host)) {
        const ConfigEntry* e = d ? d->find(key.c_str()) : nullptr;
        if (!e) e = tree.keyword(key.c_str());
        line += e ? e->raw.c_str() : "NULL";
        return line;
    }
    const ConfigStanza* s = tree.stanza(STANZA_MACHINE, host.c_str());
    if (s && s->isDefault()) s = nullptr;
    if (const ConfigEntry* e = s ? s->find(key.c_str()) : nullptr) {
        line += e->raw.c_str();
        return line;
    }
    const ConfigEntry* g = s ? s->lookup("machine_group") : (d ? d->find("machine_group") : nullptr);
    std::vector<string> groups = g ? ConfigValue::toList(g->raw.c_str()) : std::vector<string>();
    if (!groups.empty()) {
        const ConfigStanza* gs = tree.stanza(STANZA_MACHINE_GROUP, groups[0].c_str());
        if (const ConfigEntry* e = gs ? gs->find(key.c_str()) : nullptr) {
            line += "#";
            line += gs->label().c_str();
            line += "#";
            line += e->raw.c_str();
            return line;
        }
    }
    if (const ConfigEntry* e = d ? d->find(key.c_str()) : nullptr) {
        line += "#default#";
        line += e->raw.c_str();
        return line;
    }
    line += "NULL";
    return line;
}

int displayKeywords(const std::vector<string>& items, const std::vector<string>& hosts, Outcome& out) {
    Operation op(out, false);
    if (!op.begin()) return out.rc;
    for (const string& host : hosts)
        for (const string& item : items) {
            string key = item;
            key.strip();
            if (key.empty() || key.find('=') >= 0)
                return out.fail(RC_CONFIG_ERRORS, "The item %s is not a keyword.", item.c_str());
            out.lines.push_back(displayOne(op.tree(), host, key));
        }
    return op.commit() ? 0 : out.rc;
}

ConfigStanza* findStanza(ConfigTree& tree, const StanzaSpec& spec) {
    return tree.stanza(spec.type, spec.label.c_str());
}

int changeStanza(const std::vector<string>& items, Outcome& out) {
    StanzaSpec spec;
    if (items.empty() || !parseSpec(items[0], false, spec, out)) return out.rc ? out.rc : RC_CONFIG_ERRORS;
    if (items.size() < 2) return out.fail(RC_CONFIG_ERRORS, "No keyword=value is given for the stanza %s.", items[0].c_str());
    Operation op(out, true);
    if (!op.begin()) return out.rc;
    ConfigStanza* s = findStanza(op.tree(), spec);
    if (s == nullptr)
        return out.fail(RC_CONFIG_ERRORS, "No %s stanza %s is defined.", spec.typeWord.c_str(), spec.label.c_str());
    for (size_t i = 1; i < items.size(); ++i) {
        string key, value;
        if (!splitItem(items[i], key, value))
            return out.fail(RC_CONFIG_ERRORS, "The item %s is not of the form keyword=value.", items[i].c_str());
        if (refuseType(key, out) || !setKey(op, *s, key, value)) return out.rc;
    }
    return op.commit() ? 0 : out.rc;
}

void showStanza(const ConfigStanza& s, Outcome& out) {
    std::string head = s.label().c_str();
    head += ": type = ";
    head += ConfigStanza::typeName(s.type());
    out.lines.push_back(head);
    for (const ConfigEntry& e : s.entries()) {
        if (strcasecmp(e.key.c_str(), "type") == 0) continue;
        std::string line = "\t";
        line += e.key.c_str();
        line += " = ";
        line += e.raw.c_str();
        out.lines.push_back(line);
    }
}

int displayStanzas(const std::vector<string>& items, Outcome& out) {
    std::vector<StanzaSpec> specs;
    if (!parseSpecs(items, true, specs, out)) return out.rc;
    Operation op(out, false);
    if (!op.begin()) return out.rc;
    for (const StanzaSpec& spec : specs) {
        if (spec.label.empty()) {
            if (const ConfigStanza* d = op.tree().defaultStanza(spec.type)) showStanza(*d, out);
            for (const ConfigStanza* s : op.tree().stanzas(spec.type)) showStanza(*s, out);
            continue;
        }
        const ConfigStanza* s = findStanza(op.tree(), spec);
        if (s == nullptr)
            return out.fail(RC_CONFIG_ERRORS, "No %s stanza %s is defined.", spec.typeWord.c_str(), spec.label.c_str());
        showStanza(*s, out);
    }
    return op.commit() ? 0 : out.rc;
}

int addStanzas(const std::vector<string>& items, Outcome& out) {
    std::vector<StanzaSpec> specs;
    if (!parseSpecs(items, false, specs, out)) return out.rc;
    Operation op(out, true);
    if (!op.begin()) return out.rc;
    for (const StanzaSpec& spec : specs) {
        if (findStanza(op.tree(), spec))
            return out.fail(RC_CONFIG_ERRORS, "The %s stanza %s is already defined.", spec.typeWord.c_str(),
                            spec.label.c_str());
        ConfigStanza& s = op.tree().addStanza(spec.type, spec.label, "database", 0);
        if (!setKey(op, s, "type", ConfigStanza::typeName(spec.type))) return out.rc;
    }
    return op.commit() ? 0 : out.rc;
}

int removeStanzas(const std::vector<string>& items, Outcome& out) {
    std::vector<StanzaSpec> specs;
    if (!parseSpecs(items, false, specs, out)) return out.rc;
    Operation op(out, true);
    if (!op.begin()) return out.rc;
    std::set<std::pair<int, std::string>> removed;
    for (const StanzaSpec& spec : specs) {
        ConfigStanza* s = findStanza(op.tree(), spec);
        if (s == nullptr || !removed.insert({spec.type, s->label().c_str()}).second)
            return out.fail(RC_CONFIG_ERRORS, "No %s stanza %s is defined.", spec.typeWord.c_str(), spec.label.c_str());
        if (!op.check(op.store().removeStanza(spec.type, s->label()))) return out.rc;
    }
    return op.commit() ? 0 : out.rc;
}

int addStanzaFile(const std::vector<string>& items, Outcome& out) {
    if (items.size() != 1) return out.fail(RC_ARGUMENTS, "Exactly one stanza file is taken.");
    ConfigTree file;
    ConfigParser parser(file);
    if (parser.readAdminFile(items[0].c_str()) != 0)
        return out.fail(RC_CONFIG_ERRORS, "Cannot read the stanza file %s.", items[0].c_str());
    Operation op(out, true);
    if (!op.begin()) return out.rc;
    for (int t = 0; t < STANZA_TYPE_COUNT; ++t)
        for (ConfigStanza* s : file.allStanzas(static_cast<StanzaType>(t))) {
            if (op.tree().stanza(s->type(), s->label().c_str()))
                return out.fail(RC_CONFIG_ERRORS, "The %s stanza %s is already defined.",
                                ConfigStanza::typeName(s->type()), s->label().c_str());
            op.tree().addStanza(s->type(), s->label(), "database", 0);
            if (!op.check(op.store().addStanza(*s))) return out.rc;
        }
    return op.commit() ? 0 : out.rc;
}

// The local cluster as the reader finds it: "local = true", else
// "qv_cluster", else the only cluster stanza.
string localCluster(const ConfigTree& tree) {
    std::vector<const ConfigStanza*> clusters = tree.stanzas(STANZA_CLUSTER);
    for (const ConfigStanza* c : clusters)
        if (c->getBool("local", false)) return c->label();
    for (const ConfigStanza* c : clusters)
        if (c->label() == "qv_cluster") return c->label();
    return clusters.size() == 1 ? clusters[0]->label() : string("qv_cluster");
}

int initialise(const std::vector<string>& files, Outcome& out) {
    if (files.empty()) return out.fail(RC_ARGUMENTS, "No configuration file is given.");
    // No keyword tables: each daemon's reader checks the keywords it knows.
    ConfigTree tree;
    ConfigParser parser(tree);
    const ConfigEntry* admin = nullptr;
    string adminFile, adminRaw;
    for (const string& f : files) {
        if (parser.readConfigFile(f.c_str()) != 0) {
            out.fail(RC_CONFIG_ERRORS, "Cannot read the configuration file %s.", f.c_str());
            return out.rc;
        }
        admin = tree.keyword("ADMIN_FILE");
        if (admin && (admin->file != adminFile || admin->raw != adminRaw)) {
            adminFile = admin->file;
            adminRaw = admin->raw;
            if (parser.readAdminFiles() != 0)
                return out.fail(RC_CONFIG_ERRORS, "Cannot read an administration file named by %s.", f.c_str());
        }
    }
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr)
        return out.fail(RC_NO_CONNECTION, "Cannot get a connection from the database connection pool.");
    if (DBSchema::install(*tx.getConnection()) != 0)
        return out.fail(RC_DB_FAILED, "The database tables could not be installed: %s",
                        tx.getConnection()->lastError().c_str());
    ConfigDiagnostics diag;
    if (QvConfigDatabase::storeTree(tree, localCluster(tree).c_str(), diag) != 0) {
        for (const ConfigDiagnostics::Item& i : diag.items()) out.fail(RC_DB_FAILED, "%s", i.text.c_str());
        return out.rc ? out.rc : RC_DB_FAILED;
    }
    return 0;
}

char** resultArray(const std::vector<std::string>& lines) {
    char** r = new char*[lines.size() + 1];
    for (size_t i = 0; i < lines.size(); ++i) {
        r[i] = new char[lines[i].size() + 1];
        memcpy(r[i], lines[i].c_str(), lines[i].size() + 1);
    }
    r[lines.size()] = nullptr;
    return r;
}

int run(int op, const std::vector<string>& items, const std::vector<string>& hosts, Outcome& out) {
    switch (op) {
        case R_CONFIG_I: return initialise(items, out);
        case R_CONFIG_C: return changeKeywords(items, hosts, out);
        case R_CONFIG_D: return displayKeywords(items, hosts, out);
        case R_CONFIG_STANZA_C: return changeStanza(items, out);
        case R_CONFIG_STANZA_D: return displayStanzas(items, out);
        case R_CONFIG_STANZA_A: return addStanzas(items, out);
        case R_CONFIG_STANZA_R: return removeStanzas(items, out);
        case R_CONFIG_STANZA_F: return addStanzaFile(items, out);
    }
    return out.fail(RC_ARGUMENTS, "%d is not a configuration database operation.", op);
}

int perform(int version, int op, char** items, char** hosts, int no_reconfig, Outcome& out) {
    if (version != API_VERSION) return out.fail(RC_ARGUMENTS, "Interface version %d is not supported.", version);
    if (op < R_CONFIG_I || op > R_CONFIG_STANZA_F)
        return out.fail(RC_ARGUMENTS, "%d is not a configuration database operation.", op);
    std::vector<string> itemList = words(items);
    std::vector<string> hostList = words(hosts);
    if (hostList.empty()) hostList.emplace_back(DEFAULT_HOST);
    if (itemList.empty()) return out.fail(RC_ARGUMENTS, "No items are given.");

    MasterConfigData master;
    ConfigDiagnostics diag;
    if (master.read(diag) < 0 || !(master._flags & MasterConfigData::SOURCE_IS_DB) || master.odbc_stanza.empty())
        return out.fail(RC_NO_QUARVDB, "A value for the keyword QuarvDB is not specified in the master configuration file.");

    bool loaded = DBLibrary::isLoaded();
    if (!loaded && DBLibrary::init(ODBC_LIBRARY) != 0) return out.fail(RC_ODBC_LIBRARY, "Failed to open %s.", ODBC_LIBRARY);
    // A process that has a pool (the master) keeps it; otherwise one for this call.
    bool ownPool = DBConnectionPool::Instance() == nullptr;
    int rc = 0;
    if (ownPool && QvConfigDatabase::initDBConnectionPool(master, 1, 2) != 0) {
        rc = out.fail(RC_NO_CONNECTION, "Cannot connect to the database defined by the DSN stanza %s.",
                      master.odbc_stanza.c_str());
    } else if (op != R_CONFIG_I && QvConfigDatabase::verifyDBVersion() != 0) {
        rc = out.fail(RC_DB_FAILED, "The Quarvel database schema is not current.");
    } else {
        rc = run(op, itemList, hostList, out);
    }
    if (ownPool) QvConfigDatabase::terminateDBConnectionPool();
    if (!loaded) DBLibrary::release();
    bool changes = op != R_CONFIG_D && op != R_CONFIG_STANZA_D;
    if (rc == 0 && changes && !no_reconfig) reconfigure(master);
    return rc;
}

}  // namespace

int qvr_config(int version, int op, char** items, char*** results, char** hosts, QvError** error, int no_reconfig) {
    if (results) *results = nullptr;
    if (error) *error = nullptr;
    Outcome out;
    int rc = perform(version, op, items, hosts, no_reconfig, out);
    if (rc != 0) {
        out.lines.clear();
        if (!out.refusal.empty()) out.lines.push_back(out.refusal);
        if (out.why.empty()) out.fail(rc, "The configuration database operation failed.");
        dprintfx(D_ALWAYS, "%s: %s\n", FN, out.why.c_str());
        if (error) *error = new QvError(QvError::SEVERROR, "%s\n", out.why.c_str());
    }
    if (results) *results = resultArray(out.lines);
    return rc;
}

void qvr_config_free_results(char** results) {
    if (!results) return;
    for (char** p = results; *p; ++p) delete[] *p;
    delete[] results;
}
