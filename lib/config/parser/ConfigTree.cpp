/*
 * Stores keywords and stanzas with an index beside each, and expands $(NAME) references. Keywords
 * sit in the order first set, while index_ maps the lowercased name to a position, so both must
 * change together. Stanzas are owned per type through unique pointers, and their index holds plain
 * pointers to them. The getters read value, which equals raw until the parser has expanded it;
 * expand() itself reads raw, so it works before and after that.
 */
#include "config/parser/ConfigTree.h"

#include <cctype>
#include <cstring>

#include "config/parser/ConfigValue.h"
#include "util/HostName.h"

namespace {

std::string lower(const char* name) {
    std::string s(name ? name : "");
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool validType(StanzaType t) { return t >= 0 && t < STANZA_TYPE_COUNT; }

}  // namespace

void ConfigTree::clear() {
    keywords_.clear();
    index_.clear();
    macros_.clear();
    for (auto& v : stanzas_) v.clear();
    // The index holds plain pointers to the stanzas just destroyed, so it has to be emptied with
    // them.
    for (auto& i : stanza_index_) i.clear();
}

void ConfigTree::setKeyword(const ConfigEntry& e) {
    std::string k = lower(e.key);
    auto it = index_.find(k);
    if (it != index_.end()) {
        // The position stays the same, so the index needs no change.
        keywords_[it->second] = e;
        return;
    }
    // The size before the push is the position the new entry will take.
    index_[k] = keywords_.size();
    keywords_.push_back(e);
}

// Closes the gap and corrects the index. Pointers got earlier from keyword() must not be used
// afterwards, since the entries behind the gap have moved.
void ConfigTree::removeKeyword(const char* name) {
    auto it = index_.find(lower(name));
    if (it == index_.end()) return;
    size_t pos = it->second;
    keywords_.erase(keywords_.begin() + static_cast<long>(pos));
    index_.erase(it);
    // With A, B and C at 0, 1 and 2, removing B moves C to 1, so its index entry must drop by one.
    for (auto& [k, i] : index_)
        if (i > pos) --i;
}

const ConfigEntry* ConfigTree::keyword(const char* name) const {
    auto it = index_.find(lower(name));
    return it == index_.end() ? nullptr : &keywords_[it->second];
}

ConfigEntry* ConfigTree::keyword(const char* name) {
    return const_cast<ConfigEntry*>(static_cast<const ConfigTree*>(this)->keyword(name));
}

// The pointers lead into keywords_ and hold good only until a keyword is added or removed.
std::vector<const ConfigEntry*> ConfigTree::nonExpandableKeywords() const {
    std::vector<const ConfigEntry*> v;
    for (const ConfigEntry& e : keywords_)
        if (!e.expandable()) v.push_back(&e);
    return v;
}

std::vector<const ConfigEntry*> ConfigTree::expandableKeywords() const {
    std::vector<const ConfigEntry*> v;
    for (const ConfigEntry& e : keywords_)
        if (e.expandable()) v.push_back(&e);
    return v;
}

string ConfigTree::getString(const char* name, const char* dflt) const {
    const ConfigEntry* e = keyword(name);
    return e ? e->value : string(dflt);
}

int ConfigTree::getInt(const char* name, int dflt) const {
    const ConfigEntry* e = keyword(name);
    int v;
    // v is read only when the entry exists and converts; otherwise it was never set.
    return (e && ConfigValue::toInt(e->value, v)) ? v : dflt;
}

long long ConfigTree::getLong(const char* name, long long dflt) const {
    const ConfigEntry* e = keyword(name);
    long long v;
    return (e && ConfigValue::toLong(e->value, v)) ? v : dflt;
}

double ConfigTree::getDouble(const char* name, double dflt) const {
    const ConfigEntry* e = keyword(name);
    double v;
    return (e && ConfigValue::toDouble(e->value, v)) ? v : dflt;
}

bool ConfigTree::getBool(const char* name, bool dflt) const {
    const ConfigEntry* e = keyword(name);
    bool v;
    return (e && ConfigValue::toBool(e->value, v)) ? v : dflt;
}

std::vector<string> ConfigTree::getList(const char* name) const {
    const ConfigEntry* e = keyword(name);
    return e ? ConfigValue::toList(e->value) : std::vector<string>();
}

// A keyword of the same name hides the macro, because expandAt() looks among the keywords first.
void ConfigTree::defineMacro(const char* name, const char* value) { macros_[lower(name)] = string(value); }

ConfigTree::ExpandResult ConfigTree::expand(const char* text, string& out, string* name) const {
    out = "";
    // One counter serves the whole recursion, so the limit covers all references together and not
    // each level.
    int steps = 0;
    return expandAt(text, out, 0, steps, name, EXPAND_OK);
}

// Appends the expansion of text to out, calling itself for the raw text of each keyword named.
// worst carries an undefined name found earlier into the nested calls and back. A result below
// zero stops everything at once and leaves out partly filled; an undefined name adds nothing and
// the work goes on.
ConfigTree::ExpandResult ConfigTree::expandAt(const char* text, string& out, int depth, int& steps, string* name,
                                              ExpandResult worst) const {
    for (const char* p = text ? text : ""; *p;) {
        // The text up to the next possible reference goes over as it is.
        const char* dollar = std::strchr(p, '$');
        const char* end = dollar ? dollar : p + std::strlen(p);
        if (end != p) {
            out += string(p, static_cast<int>(end - p));
            if (out.length() > MAX_EXPANDED_LENGTH) return EXPAND_TOO_LONG;
            p = end;
            continue;
        }
        string ref;
        int n = ConfigEntry::referenceAt(p, &ref);
        if (!n) {
            // A "$" that starts no reference is ordinary text: "cost $5" comes out unchanged.
            out += *p++;
            if (out.length() > MAX_EXPANDED_LENGTH) return EXPAND_TOO_LONG;
            continue;
        }
        p += n;
        // Limits work that the length check cannot see. If the text names A twice, A names B twice
        // and B names an empty C twice, that is 2 + 4 + 8 = 14 references and no output.
        if (++steps > MAX_EXPANSION_STEPS) {
            if (name) *name = ref;
            return EXPAND_TOO_LONG;
        }
        if (const ConfigEntry* e = keyword(ref)) {
            // A = $(A) adds no characters, so the length check would not stop it; each round goes
            // one level deeper until this does, unless the count of references runs out first.
            if (depth + 1 > MAX_EXPANSION_DEPTH) {
                if (name) *name = ref;
                return EXPAND_TOO_DEEP;
            }
            ExpandResult r = expandAt(e->raw, out, depth + 1, steps, name, worst);
            if (r < 0) return r;
            // r began as worst, so an undefined name noted earlier is not lost here.
            worst = r;
        } else if (auto m = macros_.find(lower(ref)); m != macros_.end()) {
            // Macro text goes in as it is; a $(NAME) inside it is not expanded.
            out += m->second;
            if (out.length() > MAX_EXPANDED_LENGTH) return EXPAND_TOO_LONG;
        } else {
            // The first undefined name is kept: for "$(X)$(Y)" with neither known, name is X.
            if (name && worst == EXPAND_OK) *name = ref;
            worst = EXPAND_UNDEFINED;
        }
    }
    return worst;
}

// Finds the stanza with a matching label or creates it, and tells which through created. For an
// existing stanza, file and line are ignored and the first place stays. t must be a real type,
// since it is used as an array index without a check; finishStanza() rejects STANZA_UNKNOWN
// beforehand.
ConfigStanza& ConfigTree::addStanza(StanzaType t, const string& label, const string& file, int line, bool* created) {
    Bucket& bucket = stanza_index_[t][labelKey(t, label.c_str())];
    // Sharing a key is not proof of a match, so the labels are compared as well. A label that
    // matches none in the bucket becomes a further stanza there.
    if (bucket.first && ConfigStanza::labelMatches(t, bucket.first->label(), label)) {
        if (created) *created = false;
        return *bucket.first;
    }
    for (ConfigStanza* s : bucket.more)
        if (ConfigStanza::labelMatches(t, s->label(), label)) {
            if (created) *created = false;
            return *s;
        }
    if (created) *created = true;
    // The stanza lives on the heap, so growth of stanzas_ does not move it, and the bucket and
    // default pointers stay good.
    stanzas_[t].push_back(std::make_unique<ConfigStanza>(t, label, file, line));
    if (!bucket.first)
        bucket.first = stanzas_[t].back().get();
    else
        bucket.more.push_back(stanzas_[t].back().get());
    return *stanzas_[t].back();
}

ConfigStanza* ConfigTree::stanza(StanzaType t, const char* label) {
    return const_cast<ConfigStanza*>(static_cast<const ConfigTree*>(this)->stanza(t, label));
}

const ConfigStanza* ConfigTree::stanza(StanzaType t, const char* label) const {
    if (!validType(t)) return nullptr;
    // Uses find() and not [], so asking for an unknown label adds no empty bucket.
    auto it = stanza_index_[t].find(labelKey(t, label));
    if (it == stanza_index_[t].end()) return nullptr;
    const Bucket& b = it->second;
    if (b.first && ConfigStanza::labelMatches(t, b.first->label(), label)) return b.first;
    for (const ConfigStanza* s : b.more)
        if (ConfigStanza::labelMatches(t, s->label(), label)) return s;
    return nullptr;
}

// Labels that labelMatches() accepts as equal must get the same key here, or the search would look
// in the wrong bucket. Machines therefore use a host name key.
std::string ConfigTree::labelKey(StanzaType t, const char* label) {
    if (label == nullptr) label = "";
    if (t == STANZA_MACHINE) return canonicalHostKey(label).c_str();
    return label;
}

std::vector<const ConfigStanza*> ConfigTree::stanzas(StanzaType t) const {
    std::vector<const ConfigStanza*> v;
    if (!validType(t)) return v;
    for (const auto& s : stanzas_[t])
        if (!s->isDefault()) v.push_back(s.get());
    return v;
}

// Unlike stanzas(), this includes the "default" stanza, so finish() checks its values too.
std::vector<ConfigStanza*> ConfigTree::allStanzas(StanzaType t) {
    std::vector<ConfigStanza*> v;
    if (!validType(t)) return v;
    for (auto& s : stanzas_[t]) v.push_back(s.get());
    return v;
}

void ConfigTree::linkDefaults() {
    for (int t = 0; t < STANZA_TYPE_COUNT; ++t) {
        const ConfigStanza* d = defaultStanza(static_cast<StanzaType>(t));
        // The default stanza is handed its own pointer as well, which setDefaults() turns into
        // null. A stanza added later has no defaults until this runs again.
        for (auto& s : stanzas_[t]) s->setDefaults(d);
    }
}
