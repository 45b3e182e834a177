#pragma once
// The keywords and stanza keys the configuration reading knows, with their
// types. The reading reports and ignores keywords these tables do not hold.
// Each daemon adds its own before its first reading (the tables are not
// locked: add during start-up, before threads read the configuration).
//
// Stanza types whose keys are not registered (classes, users, groups and
// machine groups until a daemon adds keys for them) keep every key.
#include <initializer_list>

#include "config/parser/ConfigStanza.h"
#include "config/parser/KeywordTable.h"

class QvConfigReadKeywords {
public:
    // The global keywords; ADMIN_FILE is always known.
    static KeywordTable& globals();
    // The keys of a stanza type; null when that type keeps every key.
    static const KeywordTable* stanza(StanzaType t);

    static void add(std::initializer_list<KeywordTable::Item> items);
    // Registering keys for a type makes the type's keys checked.
    static void addStanzaKeys(StanzaType t, std::initializer_list<KeywordTable::Item> items);
};
