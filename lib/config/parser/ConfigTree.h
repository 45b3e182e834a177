#pragma once
// A configuration as read: the global keywords and the stanzas of each type,
// each with the file and line it came from. Keyword names are compared
// without regard to case. The tree is filled by ConfigParser (or from raw
// entries handed over by another process) and read through the accessors.
//
// Values that hold $(NAME) references are expandable: they are kept as
// written (ConfigEntry::raw), apart from the others, so that they can be
// handed on unexpanded and expanded where they are used; NAME is another
// keyword or a macro that the reading process defines (its host name, say).
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/parser/ConfigEntry.h"
#include "config/parser/ConfigStanza.h"
#include "util/String.h"

class ConfigTree {
public:
    // How deep $(NAME) references may nest before the expansion gives up.
    static constexpr int MAX_EXPANSION_DEPTH = 16;
    // and how long an expanded value may grow and how many references one
    // expansion may follow (references that fan out).
    static constexpr int MAX_EXPANDED_LENGTH = 1 << 20;
    static constexpr int MAX_EXPANSION_STEPS = 1 << 16;

    ConfigTree() = default;
    ConfigTree(const ConfigTree&) = delete;
    ConfigTree& operator=(const ConfigTree&) = delete;
    ConfigTree(ConfigTree&&) = default;
    ConfigTree& operator=(ConfigTree&&) = default;

    void clear();

    // --- keywords
    // A keyword set again keeps its place and takes the later value.
    void setKeyword(const ConfigEntry& e);
    void removeKeyword(const char* name);
    const ConfigEntry* keyword(const char* name) const;
    ConfigEntry* keyword(const char* name);
    bool has(const char* name) const { return keyword(name) != nullptr; }
    // Every keyword in the order of first definition.
    const std::vector<ConfigEntry>& keywords() const { return keywords_; }
    // The two global sets: values without references, and values with them.
    std::vector<const ConfigEntry*> nonExpandableKeywords() const;
    std::vector<const ConfigEntry*> expandableKeywords() const;

    // Typed values (expanded); the default when the keyword is absent or its
    // value is not of the type.
    string getString(const char* name, const char* dflt = "") const;
    int getInt(const char* name, int dflt) const;
    long long getLong(const char* name, long long dflt) const;
    double getDouble(const char* name, double dflt) const;
    bool getBool(const char* name, bool dflt) const;
    std::vector<string> getList(const char* name) const;

    // --- expansion
    void defineMacro(const char* name, const char* value);
    const std::map<std::string, string>& macros() const { return macros_; }
    enum ExpandResult { EXPAND_OK = 0, EXPAND_UNDEFINED = 1, EXPAND_TOO_DEEP = -1, EXPAND_TOO_LONG = -2 };
    // Expands the references of text: a keyword's (raw) value, expanded in
    // turn, else a macro's value, else nothing (EXPAND_UNDEFINED, the name in
    // *name). Nesting beyond MAX_EXPANSION_DEPTH gives EXPAND_TOO_DEEP with the
    // name being expanded when it stopped, and growth beyond
    // MAX_EXPANDED_LENGTH or MAX_EXPANSION_STEPS gives EXPAND_TOO_LONG; out is then not usable.
    ExpandResult expand(const char* text, string& out, string* name = nullptr) const;

    // --- stanzas
    // The stanza of this type and label; created at the end of its type's
    // list when there is none (created tells which).
    ConfigStanza& addStanza(StanzaType t, const string& label, const string& file, int line, bool* created = nullptr);
    ConfigStanza* stanza(StanzaType t, const char* label);
    const ConfigStanza* stanza(StanzaType t, const char* label) const;
    const ConfigStanza* defaultStanza(StanzaType t) const { return stanza(t, "default"); }
    // The stanzas of a type in the order read, "default" left out.
    std::vector<const ConfigStanza*> stanzas(StanzaType t) const;
    std::vector<ConfigStanza*> allStanzas(StanzaType t);
    // Points every stanza at its type's "default" stanza.
    void linkDefaults();

private:
    ExpandResult expandAt(const char* text, string& out, int depth, int& steps, string* name,
                          ExpandResult worst) const;

    std::vector<ConfigEntry> keywords_;
    std::map<std::string, size_t> index_;  // lower-case name -> position in keywords_
    std::map<std::string, string> macros_;  // lower-case name -> value
    std::vector<std::unique_ptr<ConfigStanza>> stanzas_[STANZA_TYPE_COUNT];
    // The stanzas of a type by the key their label hashes to (machines: the
    // host key, which names nameCompare finds equal share), in reading order,
    // so that a lookup among 10,000 machines compares only a few labels.
    static std::string labelKey(StanzaType t, const char* label);
    // Most keys hold one label: it is kept in place, the rest aside.
    struct Bucket {
        ConfigStanza* first = nullptr;
        std::vector<ConfigStanza*> more;
    };
    std::unordered_map<std::string, Bucket> stanza_index_[STANZA_TYPE_COUNT];
};
