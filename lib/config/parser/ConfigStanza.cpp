/*
 * Holds the entries of one stanza in the order they were first set and answers typed questions
 * about them. The getters go through lookup(), which tries the stanza's own entries and then those
 * of the linked default stanza, and convert the expanded value. Entries are searched one by one,
 * and set() keeps the keys unique, which find() and remove() rely on by stopping at the first
 * match.
 */
#include "config/parser/ConfigStanza.h"

#include <strings.h>

#include "config/parser/ConfigValue.h"
#include "util/HostName.h"

namespace {

// The order must follow the StanzaType enum, since the position is the type: "user" at index 2 is
// STANZA_USER.
const char* const typeWords[STANZA_TYPE_COUNT] = {"machine", "class", "user",  "group",
                                                   "machine_group", "cluster", "region",
                                                   "adapter"};

}  // namespace

StanzaType ConfigStanza::typeFromName(const char* word) {
    for (int i = 0; i < STANZA_TYPE_COUNT; ++i)
        if (word && strcasecmp(word, typeWords[i]) == 0) return static_cast<StanzaType>(i);
    return STANZA_UNKNOWN;
}

const char* ConfigStanza::typeName(StanzaType t) {
    // STANZA_UNKNOWN and STANZA_TYPE_COUNT fall outside the table and give "unknown", so the
    // answer can go straight into a message.
    return (t >= 0 && t < STANZA_TYPE_COUNT) ? typeWords[t] : "unknown";
}

bool ConfigStanza::labelMatches(StanzaType t, const char* a, const char* b) {
    if (t == STANZA_MACHINE) return nameCompare(a, b) == 0;
    return strcmpx(a, b) == 0;
}

ConfigStanza::ConfigStanza(StanzaType type, const string& label, const string& file, int line)
    : type_(type), label_(label), file_(file), line_(line) {}

const ConfigEntry* ConfigStanza::find(const char* key) const {
    if (!key) key = "";
    for (const ConfigEntry& e : entries_)
        if (ConfigEntry::sameKey(e.key.c_str(), key)) return &e;
    return nullptr;
}

ConfigEntry* ConfigStanza::find(const char* key) {
    return const_cast<ConfigEntry*>(static_cast<const ConfigStanza*>(this)->find(key));
}

const ConfigEntry* ConfigStanza::lookup(const char* key) const {
    const ConfigEntry* e = find(key);
    // Uses find() and not lookup() on the default stanza, so the search goes one step and cannot
    // loop.
    if (!e && defaults_) e = defaults_->find(key);
    return e;
}

string ConfigStanza::getString(const char* key, const char* dflt) const {
    const ConfigEntry* e = lookup(key);
    // An entry with an empty value counts as found and gives the empty text, not dflt.
    return e ? e->value : string(dflt);
}

int ConfigStanza::getInt(const char* key, int dflt) const {
    const ConfigEntry* e = lookup(key);
    int v;
    // v is read only after a successful conversion. An own entry that does not convert gives dflt,
    // even when the default stanza holds a good value, because lookup() has already chosen the own
    // one.
    return (e && ConfigValue::toInt(e->value, v)) ? v : dflt;
}

long long ConfigStanza::getLong(const char* key, long long dflt) const {
    const ConfigEntry* e = lookup(key);
    long long v;
    return (e && ConfigValue::toLong(e->value, v)) ? v : dflt;
}

double ConfigStanza::getDouble(const char* key, double dflt) const {
    const ConfigEntry* e = lookup(key);
    double v;
    return (e && ConfigValue::toDouble(e->value, v)) ? v : dflt;
}

bool ConfigStanza::getBool(const char* key, bool dflt) const {
    const ConfigEntry* e = lookup(key);
    bool v;
    return (e && ConfigValue::toBool(e->value, v)) ? v : dflt;
}

std::vector<string> ConfigStanza::getList(const char* key) const {
    const ConfigEntry* e = lookup(key);
    return e ? ConfigValue::toList(e->value) : std::vector<string>();
}

void ConfigStanza::set(const ConfigEntry& e) {
    // The whole entry is replaced, including the spelling of the key and its file and line, so
    // later messages name the place that won.
    if (ConfigEntry* old = find(e.key)) {
        *old = e;
        return;
    }
    entries_.push_back(e);
}

void ConfigStanza::set(ConfigEntry&& e) {
    if (ConfigEntry* old = find(e.key)) {
        *old = static_cast<ConfigEntry&&>(e);
        return;
    }
    // Growing the vector may move the entries, so pointers from find() must not be kept across
    // set().
    entries_.push_back(static_cast<ConfigEntry&&>(e));
}

void ConfigStanza::remove(const char* key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (strcasecmp(it->key.c_str(), key ? key : "") == 0) {
            entries_.erase(it);
            // The erase invalidates the iterator, so the loop must end here.
            return;
        }
}
