#include "standins/daemon/FakeDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "fwork/AllCommands.h"
#include "fwork/CentralRoleTimeouts.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RegMgrtimeoutOutboundTransaction.h"

namespace {

std::string clean(std::string v) {
    for (char& c : v)
        if (c == ' ' || c == '\n' || c == '\t') c = '_';
    return v;
}

}  // namespace

int FakeDaemon::initialize(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) argv_.push_back(argv[i]);
    if (argc > 0) {
        const char* slash = std::strrchr(argv[0], '/');
        name_ = slash ? slash + 1 : argv[0];
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) dir_ = argv[++i];
    return QvNetProcess::initialize(argc, argv);
}

int FakeDaemon::config() {
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    if (do_sec_setup() != 0) return 1;
    return 0;
}

void FakeDaemon::set_sigs() {
    QvNetProcess::set_sigs();
    registerSignal(SIGUSR1, &QvNetProcess::handleSigusr1);
}

int FakeDaemon::startThreads() {
    std::string args;
    for (const std::string& a : argv_) {
        if (!args.empty()) args += ',';
        args += clean(a);
    }
    const char* path = std::getenv("PATH");
    const char* node = std::getenv("QV_NODE_NAME");
    journal("event=start name=" + name_ + " pid=" + std::to_string(getpid()) + " ppid=" + std::to_string(getppid()) +
            " argv=" + args +
            " path=" + clean(path ? path : "") + " node=" + clean(node ? node : ""));
    readMasterPort();
    applyControl();
    return 0;
}

void FakeDaemon::announce() {
    int command = 0;
    if (name_ == "Quarv_resource_mgr") command = RESDnotifyCmd;
    if (name_ == "Quarv_region_mgr") command = RegMgrNotifyCmd;
    if (name_ == "Quarv_negotiator") command = CMnotifyCmd;
    Machine* me = Machine::get_machine(HostResolver::localName().data());
    if (command && me && me->queueStreamMaster(new RoleAnnouncementOutboundTransaction(command)))
        journal("event=announced name=" + name_ + " command=" + std::to_string(command));
}

void FakeDaemon::readMasterPort() {
    auto value = [](const std::string& file, const std::string& key) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
            while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.erase(0, 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
            if (k == key) return v;
        }
        return std::string();
    };
    const char* cfg = std::getenv("QV_MASTER_CFG");
    if (cfg == nullptr) return;
    const std::string config = value(cfg, "QuarvConfig");
    if (config.empty()) return;
    const std::string port = value(config, "MASTER_STREAM_PORT");
    if (!port.empty()) Machine::master_stream_port = std::atoi(port.c_str());
}

void FakeDaemon::journal(const std::string& line) {
    std::string l = "time=" + std::to_string(time(nullptr)) + " " + line + "\n";
    int fd = open((dir_ + "/" + name_ + ".journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

void FakeDaemon::signalled(int sig) {
    journal("event=signal name=" + name_ + " pid=" + std::to_string(getpid()) + " signal=" + std::to_string(sig));
}

void FakeDaemon::applyControl() {
    std::ifstream in(dir_ + "/" + name_ + ".control");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("exit=", 0) == 0) _exit(std::atoi(line.c_str() + 5));
        if (line == "announce") announce();
        if (line.rfind("send=", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const int command = std::atoi(line.c_str() + 5);
            const string host(line.substr(colon + 1).c_str());
            OutboundTransAction* t = nullptr;
            if (command == CMtimeoutCmd) t = new CMtimeoutOutboundTransaction(host);
            if (command == RESDtimeoutCmd) t = new RESDtimeoutOutboundTransaction(host);
            if (command == RegMgrTimeoutCmd) t = new RegMgrtimeoutOutboundTransaction(host);
            Machine* me = Machine::get_machine(HostResolver::localName().data());
            if (t && me && me->queueStreamMaster(t))
                journal("event=sent name=" + name_ + " command=" + std::to_string(command) + " host=" + clean(host.data()));
        }
        if (line.rfind("signal=", 0) == 0) {
            const int sig = std::atoi(line.c_str() + 7);
            signal(sig, SIG_DFL);
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, sig);
            pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
            raise(sig);
            _exit(128 + sig);
        }
    }
}

void FakeDaemon::handleSigterm() {
    signalled(SIGTERM);
    exit(0);
}
void FakeDaemon::handleSighup() { signalled(SIGHUP); }
void FakeDaemon::handleSigint() { signalled(SIGINT); }
void FakeDaemon::handleSigquit() { signalled(SIGQUIT); }
void FakeDaemon::handleSigusr1() {
    signalled(SIGUSR1);
    applyControl();
}
void FakeDaemon::handleSigusr2() { signalled(SIGUSR2); }
