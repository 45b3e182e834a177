/*
 * Turns the words of a command line into null-terminated heap arrays and lays out the columns of
 * listings. The list readers share two workers, one for strings and one for job ids, which move
 * the caller's argv to the word where they stopped, and only on success. The caller owns the
 * result and gives it back to FreeStrings or FreeProcs, which free the entries as well as the
 * array. The column helpers share one convention: the size of a width is the column's room, and
 * its sign says whether longer text is cut.
 */
#include "commands/cmdutil/cmdutil.h"

#include <strings.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/cmdutil/CmdMessages.h"
#include "util/dprintf.h"

namespace {

constexpr int FirstRoom = 128;
constexpr int Growth = 32;

bool optionWord(const char* w) { return w && w[0] == '-'; }

void noMemory() { dprintfx(CmdMsg::Flags, CmdMsg::NoMemory.set, CmdMsg::NoMemory.number, CmdMsg::NoMemory.text, dprintf_command()); }

// A growable null-terminated array of T: room entries plus the terminator,
// every unused entry zero.
template <class T>
struct Growing {
    T* items = nullptr;
    int room = 0;
    int count = 0;

    bool start() {
        items = static_cast<T*>(std::calloc(FirstRoom + 1, sizeof(T)));
        room = FirstRoom;
        return items != nullptr;
    }
    // The first 128 entries fit the initial array. The 129th makes room 160, with 161 slots: it
    // goes into slot 128, the old terminator, and slots 129 to 160 are zeroed because realloc
    // leaves them undefined. On failure items still holds the old array, which the caller must
    // free.
    bool append(const T& v) {
        if (count == room) {
            T* grown = static_cast<T*>(std::realloc(items, (room + Growth + 1) * sizeof(T)));
            if (grown == nullptr) return false;
            std::memset(static_cast<void*>(grown + room + 1), 0, Growth * sizeof(T));
            items = grown;
            room += Growth;
        }
        items[count++] = v;
        return true;
    }
};

// The words up to the end or the first "-" word, each through complete.
template <class Complete>
char** collect(char*** argv, int* count, Complete complete) {
    if (count) *count = 0;
    if (argv == nullptr || *argv == nullptr || **argv == nullptr) return nullptr;
    Growing<char*> list;
    if (!list.start()) {
        noMemory();
        return nullptr;
    }
    char** p = *argv;
    for (; *p && !optionWord(*p); ++p) {
        char* copy = complete(*p);
        if (copy == nullptr || !list.append(copy)) {
            // The copy is not in the list yet, so it is freed on its own; free accepts the null of
            // a failed copy.
            std::free(copy);
            FreeStrings(list.items);
            noMemory();
            return nullptr;
        }
    }
    *argv = p;
    if (count) *count = list.count;
    return list.items;
}

char* copyOf(const char* w) { return strdup(w); }

char* completedHost(const char* w) {
    string name(w);
    adjustHostName(name);
    return strdup(name.data());
}

// The two public readers differ through second: when true, a "-" word ends the list and the part
// of a word from '@' on is dropped. When false, each word up to the null must convert. One bad
// word discards the whole list, but a list without words is a success and gives 1.
int procs(char*** argv, PROC_ID** out, int* count, bool second) {
    if (count) *count = 0;
    if (out) *out = nullptr;
    if (out == nullptr) return 0;
    Growing<PROC_ID> list;
    if (!list.start()) {
        noMemory();
        return 0;
    }
    auto fail = [&] {
        FreeProcs(list.items);
        *out = nullptr;
        if (count) *count = 0;
        return 0;
    };
    char** p = argv ? *argv : nullptr;
    for (; p && *p; ++p) {
        if (second && optionWord(*p)) break;
        std::string word(*p);
        // "h.12.0@c" becomes "h.12.0"; without an '@', find gives npos and substr keeps the whole
        // word. The message below still shows the word as typed.
        if (second) word = word.substr(0, word.find('@'));
        PROC_ID* id = ConvertToProcId(word.c_str());
        if (id == nullptr) {
            dprintfx(CmdMsg::Flags, CmdMsg::BadJobStep.set, CmdMsg::BadJobStep.number, CmdMsg::BadJobStep.text,
                     dprintf_command(), *p);
            return fail();
        }
        PROC_ID copy = *id;
        // Each entry gets its own copy of the host, because FreeProcs frees from_host entry by
        // entry.
        copy.from_host = strdup(id->from_host);
        if (copy.from_host == nullptr || !list.append(copy)) {
            std::free(copy.from_host);
            noMemory();
            return fail();
        }
    }
    if (p) *argv = p;
    *out = list.items;
    if (count) *count = list.count;
    return 1;
}

// Compares whole words without regard to case. level is written only on a match, so an unknown or
// null word leaves the caller's value as it was.
bool levelOf(const char* word, QueryLevel& level) {
    static const struct {
        const char* name;
        QueryLevel level;
    } levels[] = {{"CLUSTER", CLUSTER_LEVEL},
                  {"MACHINE_GROUP", MACHINE_GROUP_LEVEL},
                  {"MACHINE", MACHINE_LEVEL},
                  {"ACROSS_SUPER", ACROSS_SUPER_LEVEL},
                  {"SUPER", SUPER_LEVEL}};
    if (word == nullptr) return false;
    for (const auto& l : levels) {
        if (strcasecmp(word, l.name) == 0) {
            level = l.level;
            return true;
        }
    }
    return false;
}

int magnitude(int w) { return w < 0 ? -w : w; }

// Only widens, and keeps the sign: -8 with 12 wanted becomes -12, while 8 with 5 wanted stays 8. A
// width of 0 turns positive, so the column then cuts longer text.
void resizeTo(DISPLAY_RECORD* r, int wanted) {
    if (r == nullptr) return;
    const int m = std::max(magnitude(r->width), wanted);
    r->width = r->width < 0 ? -m : m;
}

}  // namespace

char** GetStrings(char*** argv) { return collect(argv, nullptr, copyOf); }

char** GetStrings2(char*** argv, int* count) { return collect(argv, count, copyOf); }

// Host names are completed only when append_domain is exactly 1; any other value copies the words
// as typed.
char** GetHosts(char*** argv, int append_domain) {
    return append_domain == 1 ? collect(argv, nullptr, completedHost) : collect(argv, nullptr, copyOf);
}

char** GetHosts2(char*** argv, int* count) { return collect(argv, count, completedHost); }

int GetProcs(char*** argv, PROC_ID** out) { return procs(argv, out, nullptr, false); }

int GetProcs2(char*** argv, PROC_ID** out, int* count) { return procs(argv, out, count, true); }

int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* procl) {
    return CreateSteplistJoblist2(steplist, joblist, procl, nullptr, nullptr);
}

// Sorts the ids into two lists of words: host "a", cluster 7, proc 2 gives the step "a.7.2", and
// proc -1 gives the job "a.7". The input ends at the first cluster of 0. On success both lists are
// allocated, even one without entries; on failure both outputs stay null.
int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* procl, int* steplist_len, int* joblist_len) {
    if (steplist) *steplist = nullptr;
    if (joblist) *joblist = nullptr;
    if (steplist_len) *steplist_len = 0;
    if (joblist_len) *joblist_len = 0;
    if (steplist == nullptr || joblist == nullptr || procl == nullptr || procl[0].cluster == 0) return 0;

    Growing<char*> steps, jobs;
    auto fail = [&] {
        FreeStrings(steps.items);
        FreeStrings(jobs.items);
        noMemory();
        return 0;
    };
    if (!steps.start() || !jobs.start()) return fail();
    for (PROC_ID* p = procl; p->cluster != 0; ++p) {
        // Ids that cannot be written as a word are left out silently; the lengths count just those
        // kept.
        if (p->cluster < 0 || p->from_host == nullptr || std::strlen(p->from_host) >= 256 || p->proc < -1) continue;
        string word(p->from_host);
        word += '.';
        word += p->cluster;
        if (p->proc >= 0) {
            word += '.';
            word += p->proc;
        }
        char* copy = strdup(word.data());
        if (copy == nullptr || !(p->proc >= 0 ? steps : jobs).append(copy)) {
            std::free(copy);
            return fail();
        }
    }
    *steplist = steps.items;
    *joblist = jobs.items;
    if (steplist_len) *steplist_len = steps.count;
    if (joblist_len) *joblist_len = jobs.count;
    return 1;
}

void FreeStrings(char** list) {
    if (list == nullptr) return;
    for (char** p = list; *p; ++p) std::free(*p);
    std::free(list);
}

void FreeProcs(PROC_ID* procs) {
    if (procs == nullptr) return;
    // The end is an entry with both cluster 0 and a null host, so an entry with only one of them
    // set is still freed.
    for (PROC_ID* p = procs; p->cluster != 0 || p->from_host != nullptr; ++p) std::free(p->from_host);
    std::free(procs);
}

int NLS_CommandLineCheck(int argc, char** argv, char* caller_name) {
    // Starts at the program's own name, argv[0], and stops at the first word with a nonzero
    // result.
    for (int i = 0; argv && i < argc; ++i) {
        const int rc = nls_verify_string(caller_name, argv[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

// An unset or unknown variable keeps the level the caller put in beforehand.
void initialQueryLevel(QueryLevel& query_level) { levelOf(std::getenv("QUARV_STATUS_LEVEL"), query_level); }

// Reads the current word without moving argv past it; 0 means the level was set, 1 that it was
// not.
int parseQueryLevel(char*** argv, QueryLevel& query_level) {
    if (argv == nullptr || *argv == nullptr) return 1;
    return levelOf(**argv, query_level) ? 0 : 1;
}

void set_disp_rec(DISPLAY_RECORD* dispRec, char const* title, int title_set_number, int title_msg_number, int width) {
    if (dispRec == nullptr) return;
    dispRec->title = title;
    dispRec->title_set_number = title_set_number;
    dispRec->title_msg_number = title_msg_number;
    dispRec->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* dispRec, int new_width) { resizeTo(dispRec, magnitude(new_width)); }

void resize_disp_rec(DISPLAY_RECORD* dispRec, char const* field_str) {
    resizeTo(dispRec, field_str ? static_cast<int>(std::strlen(field_str)) : 0);
}

// With width 5, "abcdefg" becomes "abcde"; with -5 it stays whole. "ab" is padded to five
// characters for either sign, with the blanks after the text for adjType 0 and before it
// otherwise. A null field prints as blanks.
void print_with_width(string& buf, DISPLAY_RECORD* dispRec, char const* field_str, int adjType) {
    // As "%-W.Ws" (W > 0), "%-Ws" (W < 0) or "%-s" would print, the "-"
    // only for adjType 0, without a format to build and run.
    const int w = dispRec ? dispRec->width : 0;
    const char* text = field_str ? field_str : "";
    size_t len = std::strlen(text);
    if (w > 0 && len > static_cast<size_t>(w)) len = static_cast<size_t>(w);
    // Widened to long before the sign is changed, as the negative of the smallest int does not fit
    // an int.
    const size_t width = w > 0 ? static_cast<size_t>(w) : w < 0 ? static_cast<size_t>(-static_cast<long>(w)) : 0;
    const size_t pad = width > len ? width - len : 0;
    std::string out;
    out.reserve(len + pad);
    if (adjType != 0) out.append(pad, ' ');
    out.append(text, len);
    if (adjType == 0) out.append(pad, ' ');
    buf = out.c_str();
}

void print_separator(string& buf, DISPLAY_RECORD* dispRec, char const* ch_sep) {
    const int w = dispRec ? magnitude(dispRec->width) : 0;
    // A null record or a width of 0 still gives one separator. ch_sep is repeated as a whole, so a
    // string of two characters fills twice the width.
    const int times = w <= 1 ? 1 : w;
    string out;
    for (int i = 0; i < times; ++i) out += ch_sep ? ch_sep : "";
    buf = out;
}
