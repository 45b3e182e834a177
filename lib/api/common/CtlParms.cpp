/*
 * Translates the words of a control command line into a control type and its arguments, and makes
 * the class known to the type registry and the attribute table. setCtlParms tries the keywords
 * that stand alone first, then those that take words; drain and resume go to a shared helper.
 */
#include "api/common/CtlParms.h"

#include <cstring>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
// The variable exists for its initializer, which registers CtlParms under its type id during
// static initialization.
const bool installed = [] {
    TypeRegistry::install<CtlParms>(QV_CtlParmsType);
    return true;
}();
}  // namespace

CtlParms::~CtlParms() = default;

const AttributeTable& CtlParms::table() {
    static const AttributeTable t = AttributeTable::of<CtlParms, CmdParms>(
        attr<&CtlParms::type>(QV_VarCtlParmsType, "type"),
        attr<&CtlParms::arguments>(QV_VarCtlParmsArguments, "arguments"));
    return t;
}

namespace {

bool is(const char* word, const char* text) { return word != nullptr && std::strcmp(word, text) == 0; }

// drain and resume share their forms.
int drainOrResume(CtlParms& p, char** words, int n, bool drain) {
    using T = CtlParms;
    if (n == 0) {
        p.type = drain ? T::DRAIN : T::RESUME;
        return 0;
    }
    if (is(words[0], "schedd") && n == 1) {
        p.type = drain ? T::DRAINSCHEDD : T::RESUMESCHEDD;
        return 0;
    }
    if (!is(words[0], "startd")) return -2;
    if (n == 1) {
        p.type = drain ? T::DRAINSTARTD : T::RESUMESTARTD;
        return 0;
    }
    // "allclasses" stands alone; it is not a class name in a list.
    if (is(words[1], "allclasses") && n > 2) return -2;
    for (int i = 1; i < n; ++i)
        if (i > 1 && is(words[i], "allclasses")) return -2;
    // A lone "allclasses" travels as an ordinary argument: "drain startd allclasses" gives
    // DRAINCLASS with that single word.
    p.type = drain ? T::DRAINCLASS : T::RESUMECLASS;
    for (int i = 1; i < n; ++i) p.arguments.insert(string(words[i]));
    return 0;
}

}  // namespace

int CtlParms::setCtlParms(int argc, char** argv, int index) {
    // Emptied before any check, so words of an earlier call do not linger even when this one is
    // refused. type, by contrast, keeps its old value on an error.
    arguments.clear();
    if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr) return -2;
    const char* kw = argv[index];
    char** words = argv + index + 1;
    // The count of words after the keyword: with argc 3 and the keyword at index 1, n is 1 and
    // words[0] is argv[2].
    const int n = argc - index - 1;
    struct Alone {
        const char* keyword;
        int type;
    };
    static const Alone alone[] = {{"version", VERSION}, {"stop", SHUTDOWN},   {"recycle", RECYCLE},
                                  {"reconfig", REREAD_CONFIG}, {"flush", FLUSH}, {"suspend", SUSPEND},
                                  {"ckconfig", CKCONFIG}, {"rmshm", RMSHM}};
    for (const Alone& a : alone)
        if (is(kw, a.keyword)) {
            if (n != 0) return -2;
            type = a.type;
            return 0;
        }
    if (is(kw, "start")) {
        if (n == 0) type = BOOT;
        else if (n == 1 && is(words[0], "drained")) type = BOOTDRAINED;
        else return -2;
        return 0;
    }
    if (is(kw, "dumplogs")) {
        // "dumplogs" and "dumplogs buffer" mean the same. More than one word gives -4, even when
        // each is a known one.
        if (n == 0 || (n == 1 && is(words[0], "buffer"))) type = DUMPLOGS;
        else if (n == 1 && is(words[0], "locks")) type = DUMPLOCKS;
        else return -4;
        return 0;
    }
    if (is(kw, "drain") || is(kw, "resume")) return drainOrResume(*this, words, n, is(kw, "drain"));
    if (is(kw, "purge")) {
        if (n == 0) return -1;
        type = PURGE;
        for (int i = 0; i < n; ++i) arguments.insert(string(words[i]));
        return 0;
    }
    if (is(kw, "capture")) {
        if (n == 0) return -3;
        if (n > 1) return -2;
        type = CAPTURE;
        arguments.insert(string(words[0]));
        return 0;
    }
    return -2;
}
