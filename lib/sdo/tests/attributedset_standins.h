#pragma once
// Stand-ins for the item classes of attributed sets: a machine that the
// process can look up by name (locate) or make (allocate), a status, and a
// cluster that can be neither looked up nor made. Each counts its live
// objects, so tests see what a set destroys. Also a printer output that keeps
// the lines printed while a test runs.
#include <string>
#include <unordered_map>
#include <vector>

#include "sdo/AttributeTable.h"
#include "sdo/Context.h"
#include "sdo/stream/QvStream.h"
#include "util/HostName.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "util/String.h"

namespace standin {

constexpr QV_Specification MachineName = static_cast<QV_Specification>(QV_MachineORIGIN + 1);
constexpr QV_Specification MachineCpus = static_cast<QV_Specification>(QV_MachineORIGIN + 2);
constexpr QV_Specification StatusState = static_cast<QV_Specification>(QV_VarStatusORIGIN + 1);
constexpr QV_Specification StatusMessage = static_cast<QV_Specification>(QV_VarStatusORIGIN + 2);

}  // namespace standin

class StandInMachine : public Context {
public:
    StandInMachine() { ++alive(); }
    explicit StandInMachine(const char* n, int c = 0) : name(n), cpus(c) { ++alive(); }
    ~StandInMachine() override { --alive(); }

    QV_Type sub_type() const override { return QV_MachineType; }
    static const AttributeTable& table() {
        static const AttributeTable t = AttributeTable::of<StandInMachine, Context>(
            attr<&StandInMachine::name>(standin::MachineName, "name"),
            attr<&StandInMachine::cpus>(standin::MachineCpus, "cpus"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override { return s.route(name) && s.route(cpus); }

    Element* key() { return Element::allocate_string(name); }
    int matches(Element* key) {
        String text;
        return key != nullptr && nameCompare(name, key->to_string(text)) == 0;
    }
    int enableRoute() { return routable; }

    // The known machine of that name, with a reference for the caller.
    static StandInMachine* locate(Element& key) {
        StandInMachine* m = known(key);
        if (m != nullptr) m->get_ref("StandInMachine::locate");
        return m;
    }
    // The known machine of that name, or a new one that becomes known.
    static StandInMachine* allocate(Element& key) {
        StandInMachine* m = known(key);
        if (m != nullptr) return m;
        String text;
        return add(key.to_string(text));
    }

    // Makes a machine known to the process (the table holds a reference).
    static StandInMachine* add(const char* name, int cpus = 0) {
        StandInMachine* m = new StandInMachine(name, cpus);
        m->get_ref("StandInMachine::add");
        registry()[canonicalHostKey(name).data()] = m;
        return m;
    }
    // Forgets every known machine (releasing the table's references).
    static void forgetAll() {
        for (auto& [name, m] : registry()) m->rel_ref("StandInMachine::forgetAll");
        registry().clear();
    }
    static int& alive() {
        static int n = 0;
        return n;
    }

    String name;
    int cpus = 0;
    int routable = 1;

private:
    static std::unordered_map<std::string, StandInMachine*>& registry() {
        static std::unordered_map<std::string, StandInMachine*> r;
        return r;
    }
    static StandInMachine* known(Element& key) {
        String text;
        key.to_string(text);
        auto it = registry().find(canonicalHostKey(text).data());
        if (it == registry().end() || nameCompare(it->second->name, text) != 0) return nullptr;
        return it->second;
    }
};

class StandInStatus : public Context {
public:
    StandInStatus() { ++alive(); }
    ~StandInStatus() override { --alive(); }

    static const AttributeTable& table() {
        static const AttributeTable t = AttributeTable::of<StandInStatus, Context>(
            attr<&StandInStatus::state>(standin::StatusState, "state"),
            attr<&StandInStatus::message>(standin::StatusMessage, "message"));
        return t;
    }
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override { return s.route(state) && s.route(message); }

    static int& alive() {
        static int n = 0;
        return n;
    }

    int state = 0;
    String message;
};

// A member class whose unknown keys can be neither looked up nor made.
class StandInCluster : public StandInMachine {
public:
    StandInCluster() = default;
    explicit StandInCluster(const char* n) : StandInMachine(n) {}
    static StandInCluster* locate(Element&) { return nullptr; }
    static StandInCluster* allocate(Element&) { return nullptr; }
};

// A member class whose allocate makes a new object every time, known to
// nobody.
class StandInLooseMachine : public StandInMachine {
public:
    StandInLooseMachine() = default;
    explicit StandInLooseMachine(const char* n) : StandInMachine(n) {}
    static StandInLooseMachine* locate(Element&) { return nullptr; }
    static StandInLooseMachine* allocate(Element& key) {
        String text;
        return new StandInLooseMachine(key.to_string(text));
    }
};

// Lines printed through the default printer while one of these is alive.
class CapturedLines : public PrinterObj {
public:
    explicit CapturedLines(uint64_t mask = D_ALWAYS) {
        get_ref("CapturedLines");
        Printer::setDefPrinter(new Printer(this, mask));
    }
    ~CapturedLines() override = default;
    // Removes the printer; the printer's reference and ours go with it.
    void stop() {
        Printer::setDefPrinter(nullptr);
        rel_ref("CapturedLines");
    }

    int open(const char*) override { return 0; }
    int dprintfx(string* line) override {
        int n = line->length();
        text += line->data();
        delete line;
        return n;
    }
    int dcopy(const char*) override { return -1; }
    const char* getName() override { return "captured"; }

    std::string text;
};

// Installs a capture for the scope.
class CaptureScope {
public:
    explicit CaptureScope(uint64_t mask = D_ALWAYS) : out_(new CapturedLines(mask)) {}
    ~CaptureScope() { out_->stop(); }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;
    const std::string& text() const { return out_->text; }

private:
    CapturedLines* out_;
};
