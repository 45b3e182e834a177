#pragma once
// The process's message catalog ("quarv.cat"), opened once and shared by all
// threads. Where it is looked for: the file named by the environment variable
// QV_CATALOG when that is set; otherwise the installed catalog through
// catopen's own search (NLSPATH); otherwise the catalog of the build tree.
class Catalog {
public:
    // The text of message (set, number), or def when the catalog or the
    // message is missing. A catalog text whose conversions do not take the
    // same arguments as def is not used (a broken catalog must not make
    // the formatting read arguments that were never passed).
    static const char* text(int set, int number, const char* def);
    // Opens the catalog of that name unless one is open; true when open.
    static bool open(const char* name = "quarv.cat");
    // Looks for the catalog again (after QV_CATALOG changed).
    static bool reopen(const char* name = "quarv.cat");
    static bool isOpen();
    // True when both formats read the same arguments (count, order, kinds).
    static bool sameArguments(const char* a, const char* b);
};
