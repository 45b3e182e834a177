#pragma once
// One stanza of an administration file:
//
//   label: type = machine
//           key = value
//
// Its keys are looked up in the stanza first, then in the "default" stanza
// of the same type; a value that does not convert gives the caller's default.
#include <vector>

#include "config/parser/ConfigEntry.h"
#include "util/String.h"

enum StanzaType {
    STANZA_UNKNOWN = -1,
    STANZA_MACHINE = 0,
    STANZA_CLASS,
    STANZA_USER,
    STANZA_GROUP,
    STANZA_MACHINE_GROUP,
    STANZA_CLUSTER,
    STANZA_REGION,
    STANZA_ADAPTER,
    STANZA_TYPE_COUNT,
};

class ConfigStanza {
public:
    // The type word of a stanza ("machine", "class", "user", "group",
    // "machine_group", "cluster", "region", "adapter"), compared without regard to case.
    static StanzaType typeFromName(const char* word);
    static const char* typeName(StanzaType t);
    // Labels match exactly, except machines, which match as host names.
    static bool labelMatches(StanzaType t, const char* a, const char* b);

    ConfigStanza(StanzaType type, const string& label, const string& file, int line);

    StanzaType type() const { return type_; }
    const string& label() const { return label_; }
    const string& file() const { return file_; }
    int line() const { return line_; }
    bool isDefault() const { return label_ == "default"; }
    // The "default" stanza of the type (null for itself or when there is none).
    const ConfigStanza* defaults() const { return defaults_; }

    const std::vector<ConfigEntry>& entries() const { return entries_; }
    // The stanza's own entry (keys without regard to case), or null.
    const ConfigEntry* find(const char* key) const;
    ConfigEntry* find(const char* key);
    // The own entry, else the default stanza's.
    const ConfigEntry* lookup(const char* key) const;
    bool has(const char* key) const { return lookup(key) != nullptr; }

    string getString(const char* key, const char* dflt = "") const;
    int getInt(const char* key, int dflt) const;
    long long getLong(const char* key, long long dflt) const;
    double getDouble(const char* key, double dflt) const;
    bool getBool(const char* key, bool dflt) const;
    std::vector<string> getList(const char* key) const;

    // Building: a key set again keeps its place and takes the later value.
    void set(const ConfigEntry& e);
    void set(ConfigEntry&& e);
    // Room for n more entries.
    void reserve(size_t n) { entries_.reserve(entries_.size() + n); }
    void remove(const char* key);
    void setDefaults(const ConfigStanza* d) { defaults_ = (d == this) ? nullptr : d; }
    std::vector<ConfigEntry>& mutableEntries() { return entries_; }

private:
    StanzaType type_;
    string label_;
    string file_;
    int line_;
    std::vector<ConfigEntry> entries_;
    const ConfigStanza* defaults_ = nullptr;
};
