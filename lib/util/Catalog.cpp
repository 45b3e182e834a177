#include "util/Catalog.h"

#include <nl_types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef QV_CATALOG_DEFAULT
#define QV_CATALOG_DEFAULT ""
#endif

namespace {

const nl_catd NO_CATALOG = reinterpret_cast<nl_catd>(-1);

std::mutex g_openLock;
std::atomic<nl_catd> g_catd{NO_CATALOG};
std::atomic<bool> g_tried{false};
// Replaced handles stay open (and reachable): another thread may still hold
// a text from them.
std::vector<nl_catd>* g_retired = nullptr;

// The catalog called name in the directory of path, when there is one
// there: the catalogs of the system are kept side by side.
std::string besides(const char* path, const char* name) {
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string candidate = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + name;
    return access(candidate.c_str(), R_OK) == 0 ? candidate : std::string();
}

nl_catd openCatalog(const char* name) {
    if (const char* env = std::getenv("QV_CATALOG")) {
        // QV_CATALOG names the system's catalog; another catalog is looked
        // for beside it first.
        std::string other = std::strcmp(name, "quarv.cat") == 0 ? std::string() : besides(env, name);
        return catopen(other.empty() ? env : other.c_str(), NL_CAT_LOCALE);
    }
    nl_catd c = catopen(name, NL_CAT_LOCALE);
    if (c != NO_CATALOG) return c;
    const char* built = QV_CATALOG_DEFAULT;
    if (*built) {
        std::string other = besides(built, name);
        if (!other.empty()) return catopen(other.c_str(), NL_CAT_LOCALE);
    }
    return NO_CATALOG;
}

bool doOpen(const char* name, bool again) {
    std::lock_guard<std::mutex> g(g_openLock);
    if (g_tried.load() && !again) return g_catd.load() != NO_CATALOG;
    nl_catd c = openCatalog(name ? name : "quarv.cat");
    nl_catd old = g_catd.exchange(c);
    if (old != NO_CATALOG) {
        if (!g_retired) g_retired = new std::vector<nl_catd>;
        g_retired->push_back(old);
    }
    g_tried.store(true);
    return c != NO_CATALOG;
}

// Argument kinds of a printf format, by argument position (1-based).
// Returns false for formats we refuse (%n, unknown conversions, clashes).
bool argumentKinds(const char* f, std::map<int, char>& kinds) {
    int next = 1;
    auto put = [&](int pos, char kind) {
        auto [it, fresh] = kinds.emplace(pos, kind);
        return fresh || it->second == kind;
    };
    auto number = [](const char*& p) {
        int n = 0;
        while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
        return n;
    };
    // "*" or "*m$": an int argument for width or precision.
    auto star = [&](const char*& p) {
        ++p;
        const char* q = p;
        int m = number(q);
        if (m > 0 && *q == '$') {
            p = q + 1;
            return put(m, 'i');
        }
        return put(next++, 'i');
    };
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        int pos = 0;
        const char* q = p;
        int n = number(q);
        if (n > 0 && *q == '$') {
            pos = n;
            p = q + 1;
        }
        while (*p && std::strchr("-+ #0'I", *p)) ++p;
        if (*p == '*') {
            if (!star(p)) return false;
        } else {
            number(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                if (!star(p)) return false;
            } else {
                number(p);
            }
        }
        char len = ' ';
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            len = 'l';
            if (*p == 'l') { ++p; len = 'L'; }
        } else if (*p && std::strchr("qjztL", *p)) {
            len = *p == 'q' ? 'L' : *p;
            ++p;
        }
        char kind;
        switch (*p) {
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
                kind = len == 'l' ? 'l' : len == 'L' ? 'q' : len == 'j' ? 'j'
                     : len == 'z' ? 'z' : len == 't' ? 't' : 'i';
                break;
            case 'c': kind = 'i'; break;
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
                kind = len == 'L' ? 'D' : 'd';
                break;
            case 's': kind = len == 'l' ? 'w' : 's'; break;
            case 'p': kind = 'p'; break;
            case 'm': continue;  // no argument
            default: return false;  // %n, end of text, or something unknown
        }
        if (!put(pos ? pos : next++, kind)) return false;
    }
    return true;
}

// Answers of text(): a daemon asks for the same message again and again (once
// per job of a query), and the format comparison is what costs. Kept per
// catalog handle (retired handles stay open, so a kept text stays good), set,
// number and default; the default's text is kept too, since a caller may pass
// one buffer with another format in it.
struct AnswerKey {
    nl_catd catd;
    int set;
    int number;
    const char* def;
    bool operator==(const AnswerKey&) const = default;
};
struct AnswerKeyHash {
    size_t operator()(const AnswerKey& k) const {
        size_t h = std::hash<const void*>()(k.catd);
        h = h * 1000003u ^ std::hash<int>()(k.set);
        h = h * 1000003u ^ std::hash<int>()(k.number);
        return h * 1000003u ^ std::hash<const void*>()(k.def);
    }
};
struct Answer {
    std::string def;  // the default's text when the answer was made
    const char* text; // the catalog's text, or null for the default
};
// Defaults built on the heap anew for each call would each add an entry.
constexpr size_t MaxAnswers = 4096;

// Never destroyed: threads may still log while the process exits.
std::shared_mutex& answersLock() {
    static auto* m = new std::shared_mutex;
    return *m;
}
std::unordered_map<AnswerKey, Answer, AnswerKeyHash>& answers() {
    static auto* m = new std::unordered_map<AnswerKey, Answer, AnswerKeyHash>;
    return *m;
}

const char* lookUp(nl_catd c, int set, int number, const char* def) {
    const char* t = catgets(c, set, number, def);
    if (!t || t == def) return nullptr;
    if (def && !Catalog::sameArguments(def, t)) return nullptr;
    return t;
}

}  // namespace

bool Catalog::sameArguments(const char* a, const char* b) {
    std::map<int, char> ka, kb;
    return argumentKinds(a, ka) && argumentKinds(b, kb) && ka == kb;
}

bool Catalog::open(const char* name) { return doOpen(name, false); }

bool Catalog::reopen(const char* name) { return doOpen(name, true); }

bool Catalog::isOpen() { return g_catd.load() != NO_CATALOG; }

const char* Catalog::text(int set, int number, const char* def) {
    if (!g_tried.load()) open();
    nl_catd c = g_catd.load();
    if (c == NO_CATALOG) return def;
    const AnswerKey key{c, set, number, def};
    {
        std::shared_lock<std::shared_mutex> g(answersLock());
        auto it = answers().find(key);
        if (it != answers().end() && (def ? it->second.def == def : it->second.def.empty()))
            return it->second.text ? it->second.text : def;
    }
    const char* t = lookUp(c, set, number, def);
    std::unique_lock<std::shared_mutex> g(answersLock());
    auto& kept = answers();
    if (kept.size() >= MaxAnswers && kept.find(key) == kept.end()) kept.clear();
    kept.insert_or_assign(key, Answer{def ? std::string(def) : std::string(), t});
    return t ? t : def;
}
