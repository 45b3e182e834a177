/*
 * Carries out loader calls on adapter windows by keeping each window's state in a small text file.
 * act is the centre: under one process-wide lock it reads the faults file, checks and rewrites the
 * windows concerned through readWindow and writeWindow, and appends the outcome to a journal. The
 * faults file can make loads or unloads fail and can script the answers to check_for_disable.
 * Because all state lives in the files, it carries over a restart of the process.
 */
#include "fwork/KTB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "util/DebugFlags.h"
#include "util/FileText.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

namespace {

// Every call of the process goes through here one at a time: the window
// files and the journal are read and written whole.
std::mutex& loaderLock() {
    static std::mutex m;
    return m;
}

// A word of the journal: blanks and control characters would break its lines.
std::string journalWord(const string& s) {
    // An empty word becomes "-" so that a line keeps its number of words, and "a b" becomes "a?b".
    // Window files use this as well, because readWindow splits them at blanks.
    if (s.length() == 0) return "-";
    std::string w(s.data(), s.length());
    for (char& ch : w)
        if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) ch = '?';
    return w;
}

// Adapter "sn0" and window 3 give "sn0/window.3" under the loader directory. The adapter name goes
// in as it is, so it must have passed plainName first.
std::string windowPath(const string& adapter, int window) {
    std::string p(KTB::directory().data());
    p += "/";
    p += adapter.data();
    p += "/window.";
    p += std::to_string(window);
    return p;
}

bool sameTable(const KtbTable& a, const KtbTable& b) {
    // These three fields identify a table; the job key, the network and the tasks are not
    // compared.
    return a.step_id == b.step_id && a.context_id == b.context_id && a.table_id == b.table_id;
}

}  // namespace

// The contents of the faults file for one call. The adapter "*" matches every adapter, and the
// first matching entry in file order wins, so a specific line must stand before a "*" line of the
// same kind.
struct KTB::Faults {
    struct Refusal {
        std::string adapter;
        std::string reason;
    };
    std::vector<Refusal> refuse_load;
    std::vector<std::string> fail_unload;
    std::vector<std::pair<std::string, std::vector<int>>> preempt_states;

    static bool names(const std::string& pattern, const string& adapter) {
        return pattern == "*" || pattern == adapter.data();
    }
    // The pointer leads into refuse_load and holds only as long as this object is left unchanged.
    const Refusal* refusal(const string& adapter) const {
        for (const auto& r : refuse_load)
            if (names(r.adapter, adapter)) return &r;
        return nullptr;
    }
    bool unloadFails(const string& adapter) const {
        for (const auto& a : fail_unload)
            if (names(a, adapter)) return true;
        return false;
    }
    const std::vector<int>* states(const string& adapter) const {
        for (const auto& p : preempt_states)
            if (names(p.first, adapter)) return &p.second;
        return nullptr;
    }
};

KTB::~KTB() = default;

string KTB::directory() { return SysRoot::path("/var/run/quarv/ktb"); }

KTB* KTB::create() {
    struct stat st {};
    const string dir = directory();
    // Without the loader directory there is no loader, and the result is null. Otherwise the
    // caller owns the new object.
    if (::stat(dir.data(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    return new KTB;
}

const char* KTB::callName(Call c) {
    // Indexed by the value of Call, so the order here must follow the enumeration. The range check
    // below covers values outside the table.
    static const char* const names[] = {"load",    "unload",  "clean",   "enable", "disable",
                                        "check_for_disable", "preempt", "consume", "free"};
    const int i = static_cast<int>(c);
    return i >= 0 && i < static_cast<int>(sizeof names / sizeof names[0]) ? names[i] : "unknown";
}

unsigned int KTB::getCommandVersion() {
    string path = directory();
    path += "/version";
    FILE* f = std::fopen(path.data(), "r");
    if (f == nullptr) return DefaultCommandVersion;
    char buf[32] = {};
    // At most 31 bytes are read, which leaves room for the closing null.
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    size_t len = std::strlen(buf);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' ')) buf[--len] = '\0';
    // strtol sets errno on overflow but does not clear it, so an earlier error must be wiped
    // first. "12" followed by a newline gives 12, while "12x" stops at the x and gives the
    // default.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(buf, &end, 10);
    // Only a whole number counts; anything else leaves the default.
    if (errno != 0 || end == buf || *end != '\0' || v <= 0 || v > 1000000) return DefaultCommandVersion;
    return static_cast<unsigned int>(v);
}

void KTB::readFaults(Faults& f) {
    std::string path(directory().data());
    path += "/faults";
    std::string text;
    const int r = FileText::readBounded(path, MaxFaultsBytes, text);
    // A result of -1 passes without a message and leaves f as it came; any other failure is
    // logged, and it too injects nothing.
    if (r == -1) return;
    if (r != 0) {
        dprintfx(D_ALWAYS, "%s: %s is unreadable or larger than %ld bytes; no faults are injected.\n", __func__,
                 path.c_str(), MaxFaultsBytes);
        return;
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto junk = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s: line %d of %s skipped: %s\n", __func__, number, path.c_str(), why);
    };
    while (std::getline(lines, line)) {
        ++number;
        // Everything from "#" on is dropped before the words are split, so a refusal reason cannot
        // contain that character.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string key, adapter;
        if (!(words >> key)) continue;
        // Each line needs a key and an adapter. A bad line is logged and skipped, and the rest of
        // the file still counts.
        if (!(words >> adapter) || (adapter != "*" && !FileText::plainName(string(adapter.c_str())))) {
            junk("no adapter name, or one that is not plain");
            continue;
        }
        if (key == "refuse_load") {
            std::string reason;
            // The reason is the rest of the line with its inner blanks kept: "refuse_load sn0 out
            // of  memory" gives "out of  memory". Blanks at both ends and a trailing carriage
            // return are cut off.
            std::getline(words, reason);
            const size_t b = reason.find_first_not_of(" \t");
            reason = b == std::string::npos ? std::string() : reason.substr(b);
            while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\t' || reason.back() == '\r'))
                reason.pop_back();
            if (reason.empty() || reason.size() > static_cast<size_t>(MaxReason)) {
                junk("the reason is empty or too long");
                continue;
            }
            f.refuse_load.push_back({adapter, reason});
        } else if (key == "fail_unload") {
            std::string extra;
            if (words >> extra) {
                junk("words after the adapter name");
                continue;
            }
            f.fail_unload.push_back(adapter);
        } else if (key == "preempt_states") {
            std::vector<int> states;
            bool ok = true;
            for (std::string w; ok && words >> w;) {
                long long v = 0;
                // The first bad word ends the loop, as does a 65th state, because the size is then
                // already 64. The whole line is dropped in that case, not just the word.
                ok = FileText::wholeNumber(w, RUNNING, RESUME_FAILED, v) && states.size() < 64;
                if (ok) states.push_back(static_cast<int>(v));
            }
            if (!ok || states.empty()) {
                junk("the states are not whole numbers from 0 to 6 (at most 64)");
                continue;
            }
            f.preempt_states.emplace_back(adapter, states);
        } else {
            junk("unknown key");
        }
    }
}

// Returns false, with out untouched, when the file cannot be read or is incomplete; act then
// treats the window as having no usable state.
bool KTB::readWindow(const string& adapter, int window, KtbWindow& out) {
    if (!FileText::plainName(adapter) || window < 0) return false;
    const std::string path = windowPath(adapter, window);
    std::string text;
    if (FileText::readBounded(path, MaxWindowBytes, text) != 0) return false;
    // A file cut short is not a window's state.
    if (text.empty() || text.back() != '\n') return false;
    // Parsing starts from a default window, so a key that the file lacks keeps its default value.
    KtbWindow w;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto junk = [&](const char* why) {
        dprintfx(D_ALWAYS, "%s: line %d of %s skipped: %s\n", __func__, number, path.c_str(), why);
    };
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        std::vector<std::string> v;
        for (std::string x; words >> x;) v.push_back(x);
        long long n = 0;
        // Succeeds only for a single value within the range and leaves the number in n. The chain
        // below compares the key first, so n always belongs to the key just matched. A known key
        // with a bad value falls through to the last branch and is logged there.
        auto one = [&](long long lo, long long hi) { return v.size() == 1 && FileText::wholeNumber(v[0], lo, hi, n); };
        if (key == "loaded" && one(0, 1)) w.loaded = n != 0;
        else if (key == "job_key" && one(INT32_MIN, INT32_MAX)) w.table.job_key = static_cast<int>(n);
        else if (key == "step_id" && v.size() == 1) w.table.step_id = v[0].c_str();
        else if (key == "network_id" && one(0, INT64_MAX)) w.table.network_id = static_cast<uint64_t>(n);
        else if (key == "enabled" && one(0, 1)) w.enabled = n != 0;
        else if (key == "preempt_state" && one(RUNNING, RESUME_FAILED)) w.preempt_state = static_cast<int>(n);
        else if (key == "checks" && one(0, INT32_MAX)) w.checks = static_cast<int>(n);
        else if (key == "consumed" && one(0, 1)) w.consumed = n != 0;
        else if (key == "table" && v.size() == 2) {
            long long c = 0, t = 0;
            // Both numbers are checked before either is stored, so a bad line cannot leave half a
            // table identity.
            if (!FileText::wholeNumber(v[0], 0, INT32_MAX, c) || !FileText::wholeNumber(v[1], 0, INT32_MAX, t)) {
                junk("bad table");
                continue;
            }
            w.table.context_id = static_cast<int>(c);
            w.table.table_id = static_cast<int>(t);
        } else if (key == "task" && v.size() == 6) {
            long long f[6] = {};
            bool ok = w.table.tasks.size() < static_cast<size_t>(MaxTasks);
            // Only the second field, the task's window, may be -1; the other five start at 0. A
            // line beyond MaxTasks is refused the same way as a malformed one.
            for (int i = 0; ok && i < 6; ++i) ok = FileText::wholeNumber(v[i], i == 1 ? -1 : 0, INT32_MAX, f[i]);
            if (!ok) {
                junk("bad task");
                continue;
            }
            w.table.tasks.push_back({static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[2]),
                                     static_cast<int>(f[3]), static_cast<int>(f[4]), static_cast<int>(f[5])});
        } else {
            junk("unknown key or bad value");
        }
    }
    out = w;
    return true;
}

// The keys and the order of the task fields must match what readWindow parses, since this file is
// the only memory of the window.
bool KTB::writeWindow(const string& adapter, int window, const KtbWindow& w) {
    std::string dir(directory().data());
    dir += "/";
    dir += adapter.data();
    // The adapter's directory is made on the first write, and one that is already there is no
    // error.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::ostringstream s;
    s << "loaded " << (w.loaded ? 1 : 0) << "\njob_key " << w.table.job_key << "\nstep_id "
      << journalWord(w.table.step_id) << "\ntable " << w.table.context_id << " " << w.table.table_id
      << "\nnetwork_id " << w.table.network_id << "\nenabled " << (w.enabled ? 1 : 0) << "\npreempt_state "
      << w.preempt_state << "\nchecks " << w.checks << "\nconsumed " << (w.consumed ? 1 : 0) << "\n";
    for (const KtbTask& t : w.table.tasks)
        s << "task " << t.task_id << " " << t.window << " " << t.logical_id << " " << t.switch_node << " " << t.lmc
          << " " << t.port << "\n";
    const std::string path = windowPath(adapter, window);
    const std::string tmp = path + ".new";
    {
        // The inner block closes the temporary file before it is renamed over the real one.
        std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
        out << s.str();
        if (!out.flush()) return false;
    }
    // Whole or not at all: a restarted reader never sees half a state.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void KTB::journal(Call c, const string& adapter, const std::vector<int>& windows, const KtbTable& t, int rc) {
    // Each call becomes one line, such as "load adapter=sn0 window=3,4 step=s1 table=(5,7)
    // entries=2 rc=0". The count of entries appears for loads only, and an empty window list is
    // written as "-".
    std::string line = callName(c);
    line += " adapter=";
    line += journalWord(adapter);
    line += " window=";
    if (windows.empty()) line += "-";
    for (size_t i = 0; i < windows.size(); ++i) {
        if (i > 0) line += ",";
        line += std::to_string(windows[i]);
    }
    line += " step=";
    line += journalWord(t.step_id);
    line += " table=(";
    line += std::to_string(t.context_id);
    line += ",";
    line += std::to_string(t.table_id);
    line += ")";
    if (c == LOAD) {
        line += " entries=";
        line += std::to_string(t.tasks.size());
    }
    line += " rc=";
    line += std::to_string(rc);
    line += "\n";
    std::string path(directory().data());
    path += "/journal";
    // Lines are added at the end of the file. A failure here is only logged and does not change
    // the result of the call.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line;
    if (!out.flush()) dprintfx(D_ALWAYS, "%s: cannot append to %s\n", __func__, path.c_str());
}

int KTB::act(Call c, const string& adapter, const std::vector<int>& windows, const KtbTable& t, string& reason) {
    // The name becomes part of a path, so it is checked before any file is touched. A call refused
    // here returns early and is not journalled.
    if (!FileText::plainName(adapter)) {
        reason = "The adapter name \"";
        reason += adapter;
        reason += "\" cannot name a loader directory; the call is refused.";
        dprintfx(D_ALWAYS, "%s: %s\n", __PRETTY_FUNCTION__, reason.data());
        return 1;
    }
    // Held until the journal line is written, so the lines of this process stand in the order in
    // which the calls took effect.
    std::lock_guard<std::mutex> hold(loaderLock());
    // Read afresh on each call, so a change to the faults file applies from the next call on.
    Faults faults;
    readFaults(faults);
    int rc = 0;
    // Sets the result to 1 but does not leave the call. When several windows fail in one loop, the
    // last reason is the one reported.
    auto refuse = [&](const std::string& why) {
        reason = why.c_str();
        rc = 1;
    };
    switch (c) {
    case LOAD: {
        // An injected refusal comes before any window is looked at, so it leaves all of them as
        // they were.
        if (const Faults::Refusal* r = faults.refusal(adapter)) {
            refuse(r->reason);
            break;
        }
        // A window that another step's table holds is busy, unless that
        // step was preempted off it.
        for (int w : windows) {
            KtbWindow held;
            if (readWindow(adapter, w, held) && held.loaded && !sameTable(held.table, t) &&
                held.preempt_state != PREEMPTED) {
                std::string why = "window " + std::to_string(w) + " of adapter " + adapter.data() +
                                  " holds a table of step " + journalWord(held.table.step_id);
                refuse(why);
                break;
            }
        }
        // All windows are checked before the first is written, so one busy window leaves the whole
        // set unchanged.
        if (rc != 0) break;
        for (int w : windows) {
            // A load starts from a default state, so the enabled, checks and consumed values of an
            // earlier table do not carry over.
            KtbWindow state;
            state.loaded = true;
            state.table = t;
            if (!writeWindow(adapter, w, state)) refuse("cannot write the state of window " + std::to_string(w));
        }
        break;
    }
    case UNLOAD:
    case FREE:
    case CLEAN:
        // The injected failure applies to an unload only; free and clean go ahead regardless.
        if (c == UNLOAD && faults.unloadFails(adapter)) {
            refuse("the unload of the table failed on adapter " + std::string(adapter.data()));
            break;
        }
        for (int w : windows) {
            KtbWindow held;
            // Another step's table stays where it is, but for a clean.
            if (readWindow(adapter, w, held) && held.loaded && !sameTable(held.table, t) && c != CLEAN) continue;
            // Removing the file is what empties the window. The result is not looked at, so a
            // window that has no file counts as unloaded too.
            std::remove(windowPath(adapter, w).c_str());
        }
        break;
    case ENABLE:
    case DISABLE:
    case PREEMPT:
    case CONSUME:
    case CHECK_FOR_DISABLE: {
        bool answered = false;
        for (int w : windows) {
            KtbWindow state;
            if (!readWindow(adapter, w, state)) {
                // A window without a usable state gets a default one that names the caller's table
                // but no tasks.
                state = KtbWindow();
                state.table = t;
                state.table.tasks.clear();
            } else if (state.loaded && !sameTable(state.table, t)) {
                // A window loaded with another step's table is passed over without an error.
                continue;
            }
            if (c == ENABLE || c == DISABLE) {
                state.enabled = c == ENABLE;
                state.preempt_state = c == ENABLE ? RUNNING : PREEMPTED;
                // Restarts the scripted answers, so the next check after an enable or disable
                // begins again with the first one.
                state.checks = 0;
            } else if (c == PREEMPT) {
                state.preempt_state = PREEMPTED;
            } else if (c == CONSUME) {
                state.consumed = true;
            } else {
                const std::vector<int>* seq = faults.states(adapter);
                // With "preempt_states sn0 1 1 2" the first three checks of a window answer 1, 1
                // and 2, and later ones its stored preempt state. The count is saved with the
                // window, so the sequence continues across calls.
                const int k = state.checks++;
                const int answer = seq != nullptr && k < static_cast<int>(seq->size()) ? (*seq)[k]
                                                                                       : state.preempt_state;
                // The first window that answers sets the result. The others still advance their
                // own counts, and if every window is passed over the result stays 0.
                if (!answered) rc = answer;
                answered = true;
            }
            // For a check, rc carries a preempt state, so a failed write must not overwrite it
            // with 1.
            if (!writeWindow(adapter, w, state) && c != CHECK_FOR_DISABLE)
                refuse("cannot write the state of window " + std::to_string(w));
        }
        break;
    }
    }
    // Written last so that the line shows the final result; injected and busy refusals are
    // recorded here as well.
    journal(c, adapter, windows, t, rc);
    return rc;
}
