#pragma once
// Reads configuration files into a ConfigTree.
//
// A configuration file holds "KEYWORD = value" lines; the keyword ADMIN_FILE
// names administration files (one or more, relative names taken from the
// directory of the file that names them), which hold stanzas:
//
//   label: type = <stanza type> [more keys may follow on later lines]
//           key = value
//
// Blank lines and lines whose first non-blank character is "#" are skipped
// everywhere. A line that fits neither form is reported with its file and
// line and the reading goes on. Only a file that cannot be read fails the
// reading.
//
// Given keyword tables, the parser reports and drops keywords (and stanza
// keys) the tables do not hold and values that are not of their type; a
// value whose $(NAME) expansion does not end is reported and dropped too.
#include <vector>

#include "config/parser/ConfigDiagnostics.h"
#include "config/parser/ConfigTree.h"
#include "config/parser/KeywordTable.h"

class MasterConfigData;

class ConfigParser {
public:
    explicit ConfigParser(ConfigTree& tree);

    // Null (the default): every keyword is kept and none is checked.
    void setKeywords(const KeywordTable* table) { globals = table; }
    void setStanzaKeywords(StanzaType t, const KeywordTable* table);

    // Each answers 0, or -1 when a file cannot be read (reported).
    int readConfigFile(const char* path);
    int readAdminFile(const char* path);
    // The administration files named by ADMIN_FILE (expanded).
    int readAdminFiles();
    // The whole reading from files of the master configuration record: its
    // configuration file, the administration files, then finish(). -1 when
    // the record names no configuration file or a file cannot be read.
    int readFiles(const MasterConfigData& master);

    // After the files: expands the values, checks their types and links each
    // stanza to its type's "default" stanza.
    void finish();

    // Every file read so far (configuration and administration files), in
    // the order read; a file that could not be read is not among them.
    const std::vector<string>& filesRead() const { return files_read_; }

    ConfigDiagnostics& diagnostics() { return diag; }
    ConfigTree& tree() { return tree_; }

private:
    void finishStanza(ConfigStanza* pending);
    bool checkValue(ConfigEntry& e, const KeywordTable* table, const char* what);

    ConfigTree& tree_;
    ConfigDiagnostics diag;
    std::vector<string> files_read_;
    const KeywordTable* globals = nullptr;
    const KeywordTable* stanzaTables[STANZA_TYPE_COUNT] = {};
};
