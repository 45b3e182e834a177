/*
 * Turns configuration and administration files into entries of a ConfigTree in two phases. Reading
 * stores the values as written and drops unknown names; finish() then expands the values, checks
 * their types and links the default stanzas. The administration files come second because a
 * keyword of the configuration file names them. Problems in lines and values go to the diagnostics
 * and do not stop the reading, while an unreadable file makes readFiles() return before finish().
 */
#include "config/parser/ConfigParser.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "config/parser/ConfigFileText.h"
#include "config/parser/ConfigValue.h"
#include "config/parser/MasterConfigData.h"

namespace {

using Span = ConfigFileText::Span;

constexpr const char* ADMIN_FILE = "ADMIN_FILE";

// The directory part of a path with its "/", empty when there is none.
string directoryOf(const string& path) {
    // The slash is kept so that a name can be appended directly: "/a/b.cfg" gives "/a/".
    const char* slash = std::strrchr(path.c_str(), '/');
    return slash ? string(path.c_str(), static_cast<int>(slash - path.c_str()) + 1) : string();
}

}  // namespace

ConfigParser::ConfigParser(ConfigTree& tree) : tree_(tree) {}

void ConfigParser::setStanzaKeywords(StanzaType t, const KeywordTable* table) {
    // STANZA_UNKNOWN is -1 and would index before the array, so a type out of range is ignored.
    if (t >= 0 && t < STANZA_TYPE_COUNT) stanzaTables[t] = table;
}

int ConfigParser::readConfigFile(const char* path) {
    ConfigFileText text;
    if (text.load(path) != 0) {
        diag.report(path, 0, "cannot read the configuration file: %s", std::strerror(errno));
        return -1;
    }
    const string file(path);
    // Recorded after a successful load, so a file that failed is not listed.
    files_read_.push_back(file);
    int lineno = 0;
    for (const Span& raw : text.spans()) {
        ++lineno;
        const Span line = raw.trimmed();
        if (ConfigFileText::isBlankOrComment(line)) continue;
        Span key, value;
        if (!ConfigFileText::splitKeyValue(line, key, value)) {
            diag.report(path, lineno, "malformed line: %s", line.text().c_str());
            continue;
        }
        string k = key.text();
        // ADMIN_FILE passes even when the table lacks it, since readAdminFiles() looks it up in
        // the tree.
        if (globals && !globals->contains(k) && strcasecmp(k, ADMIN_FILE) != 0) {
            diag.report(path, lineno, "keyword %s is not known and is ignored", k.c_str());
            continue;
        }
        // A keyword given twice is replaced without a report; the later line wins.
        tree_.setKeyword(ConfigEntry(static_cast<string&&>(k), value.text(), file, lineno));
    }
    return 0;
}

// Collects one stanza at a time in holder and hands it to finishStanza() when the next label or
// the end of the file shows that it is complete. The stanza cannot go into the tree earlier,
// because its type may stand on any of its lines. pending is null before the first label and after
// a malformed one, and otherwise points at holder.
int ConfigParser::readAdminFile(const char* path) {
    ConfigFileText text;
    if (text.load(path) != 0) {
        diag.report(path, 0, "cannot read the administration file: %s", std::strerror(errno));
        return -1;
    }
    const string file(path);
    files_read_.push_back(file);
    ConfigStanza* pending = nullptr;
    ConfigStanza holder(STANZA_UNKNOWN, string(), string(), 0);
    bool skipping = false;  // in the body of a stanza whose label was bad
    size_t room = 0;
    int lineno = 0;
    for (const Span& raw : text.spans()) {
        ++lineno;
        const Span line = raw.trimmed();
        if (ConfigFileText::isBlankOrComment(line)) continue;
        int colon = line.find(':');
        int eq = line.find('=');
        Span key, value;
        // The sign that comes first decides: "m1: type = machine" opens a stanza, while "path =
        // a:b" is a key line whose value holds a colon.
        if (colon >= 0 && (eq < 0 || colon < eq)) {
            // Room for as many keys as the stanza before had.
            if (pending) room = pending->entries().size();
            finishStanza(pending);
            // The entries have been moved out by now. If the new label is malformed, a pointer
            // left here would file the old stanza a second time.
            pending = nullptr;
            const Span label = line.sub(0, colon).trimmed();
            if (!ConfigFileText::isWord(label)) {
                diag.report(path, lineno, "malformed stanza label: %s", line.text().c_str());
                // The key lines that follow are dropped without a report of their own, so one bad
                // label gives one message and its keys do not land in another stanza.
                skipping = true;
                continue;
            }
            skipping = false;
            // The assignment replaces the entries of the stanza before, so none carry over.
            holder = ConfigStanza(STANZA_UNKNOWN, label.text(), file, lineno);
            holder.reserve(room);
            pending = &holder;
            const Span rest = line.from(colon + 1).trimmed();
            // A label may stand alone on its line, with its keys on the lines below.
            if (rest.empty()) continue;
            if (!ConfigFileText::splitKeyValue(rest, key, value)) {
                diag.report(path, lineno, "malformed line: %s", line.text().c_str());
                // The stanza stays open, so a bad first key does not lose the lines after it.
                continue;
            }
            pending->set(ConfigEntry(key.text(), value.text(), file, lineno));
        } else if (eq >= 0 && ConfigFileText::splitKeyValue(line, key, value)) {
            if (skipping) continue;
            if (!pending) {
                diag.report(path, lineno, "line outside any stanza: %s", line.text().c_str());
                continue;
            }
            pending->set(ConfigEntry(key.text(), value.text(), file, lineno));
        } else {
            diag.report(path, lineno, "malformed line: %s", line.text().c_str());
        }
    }
    // No label follows the last stanza, so it is filed here.
    finishStanza(pending);
    return 0;
}

// Files a complete stanza under its type, merging it into an earlier one with a matching label.
// The entries are moved out of pending, so the caller must not use them afterwards. A stanza with
// no type or an unknown one is reported and leaves the tree unchanged.
void ConfigParser::finishStanza(ConfigStanza* pending) {
    if (!pending) return;
    const char* file = pending->file().c_str();
    const ConfigEntry* typeEntry = pending->find("type");
    if (!typeEntry) {
        diag.report(file, pending->line(), "stanza %s has no type and is ignored", pending->label().c_str());
        return;
    }
    // The type is taken as written, so a $(NAME) here is not expanded.
    StanzaType t = ConfigStanza::typeFromName(typeEntry->raw);
    if (t == STANZA_UNKNOWN) {
        diag.report(typeEntry->file, typeEntry->line, "stanza %s has the unknown type %s and is ignored",
                    pending->label().c_str(), typeEntry->raw.c_str());
        return;
    }
    bool created = false;
    // For a repeated stanza s is the earlier one, with its own file and line, which is what the
    // message below names as the first place.
    ConfigStanza& s = tree_.addStanza(t, pending->label(), pending->file(), pending->line(), &created);
    if (!created)
        diag.report(file, pending->line(), "%s stanza %s is defined again (first at %s:%d); the later keys win",
                    ConfigStanza::typeName(t), pending->label().c_str(), s.file().c_str(), s.line());
    const KeywordTable* table = stanzaTables[t];
    // The pending stanza is thrown away after this: its entries move.
    s.reserve(pending->entries().size());
    for (ConfigEntry& e : pending->mutableEntries()) {
        // "type" is let through even when the table lacks it, as each stanza needs it.
        if (table && strcasecmp(e.key, "type") != 0 && !table->contains(e.key)) {
            diag.report(e.file, e.line, "key %s is not known in a %s stanza and is ignored", e.key.c_str(),
                        ConfigStanza::typeName(t));
            continue;
        }
        // On a merge, keys given again replace the earlier entries and the others stay as they
        // were.
        s.set(static_cast<ConfigEntry&&>(e));
    }
}

int ConfigParser::readAdminFiles() {
    const ConfigEntry* e = tree_.keyword(ADMIN_FILE);
    if (!e) return 0;
    string names;
    // raw is expanded here because value is not filled in until finish(). Answering 0 on failure
    // lets readFiles() go on to finish(), where the problem is reported.
    if (tree_.expand(e->raw, names) < 0) return 0;  // finish() reports it
    string dir = directoryOf(e->file);
    int rc = 0;
    for (const string& name : ConfigValue::toList(names)) {
        // With ADMIN_FILE = "admin" set in /etc/x/main, the path is /etc/x/admin. When the naming
        // file has no directory part, the name is used as it is.
        string path = (name[0] == '/' || dir.empty()) ? name : dir + name;
        // A failure is remembered but the remaining files are still read, so one run reports all
        // unreadable ones.
        if (readAdminFile(path) != 0) rc = -1;
    }
    return rc;
}

int ConfigParser::readFiles(const MasterConfigData& master) {
    if (!(master._flags & MasterConfigData::SOURCE_IS_FILES) || master.config_file.empty()) {
        diag.report(master.master_config_file, 0, "no configuration file is named");
        return -1;
    }
    if (readConfigFile(master.config_file) != 0) return -1;
    if (readAdminFiles() != 0) return -1;
    finish();
    return 0;
}

// Expands raw into e.value, then checks the result against the type in the table. False tells
// finish() to drop the entry. A null table, or a key that the table does not hold, skips the type
// check.
bool ConfigParser::checkValue(ConfigEntry& e, const KeywordTable* table, const char* what) {
    string name;
    switch (tree_.expand(e.raw, e.value, &name)) {
    case ConfigTree::EXPAND_OK: break;
    case ConfigTree::EXPAND_UNDEFINED:
        diag.report(e.file, e.line, "$(%s) in %s %s names nothing and expands to an empty text", name.c_str(), what,
                    e.key.c_str());
        // An undefined name is reported but is not fatal: the expanded value still goes through
        // the type check below.
        break;
    case ConfigTree::EXPAND_TOO_DEEP:
        diag.report(e.file, e.line, "the expansion of %s %s does not end ($(%s) nested deeper than %d); it is ignored",
                    what, e.key.c_str(), name.c_str(), ConfigTree::MAX_EXPANSION_DEPTH);
        return false;
    case ConfigTree::EXPAND_TOO_LONG:
        diag.report(e.file, e.line, "the expansion of %s %s grows beyond %d characters or %d references; it is ignored",
                    what, e.key.c_str(), ConfigTree::MAX_EXPANDED_LENGTH, ConfigTree::MAX_EXPANSION_STEPS);
        return false;
    }
    ConfigValueType type;
    if (table && table->find(e.key, type) && !ConfigValue::isValid(type, e.value)) {
        diag.report(e.file, e.line, "value \"%s\" of %s %s is not %s; it is ignored", e.value.c_str(), what,
                    e.key.c_str(), ConfigValue::typeName(type));
        return false;
    }
    return true;
}

// Needs the files read first. Since values are expanded from raw and not from earlier results, the
// order of the entries does not change the outcome.
void ConfigParser::finish() {
    // Expand and check everything first, then drop the failures, so that
    // whether a reference resolves does not hang on the order of the checks.
    std::vector<string> badKeywords;
    for (const ConfigEntry& k : tree_.keywords()) {
        // A copy is checked because keywords() gives constant entries; a good value is then
        // written back through the lookup by name.
        ConfigEntry e = k;
        if (!checkValue(e, globals, "keyword"))
            badKeywords.push_back(e.key);
        else
            tree_.keyword(e.key)->value = e.value;
    }
    for (int t = 0; t < STANZA_TYPE_COUNT; ++t) {
        for (ConfigStanza* s : tree_.allStanzas(static_cast<StanzaType>(t))) {
            std::vector<string> bad;
            for (ConfigEntry& e : s->mutableEntries())
                if (!checkValue(e, stanzaTables[t], "key")) bad.push_back(e.key);
            // Removed after the loop, as erasing inside it would invalidate its iterator.
            for (const string& k : bad) s->remove(k);
        }
    }
    // Done after the stanzas, so a stanza value may still expand $(COUNT) to "abc" although COUNT
    // itself fails its type and is dropped here.
    for (const string& k : badKeywords) tree_.removeKeyword(k);
    tree_.linkDefaults();
}
