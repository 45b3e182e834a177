/*
 * Turns the command line into mode bits and carries out one of three jobs on the node's
 * configuration segment: refresh, update or delete. initialize() has to run before config(), which
 * looks at the parent bit to decide whether to open the record streams, and config() before
 * refreshShm(), since it installs the function the refresh calls. That function enters the
 * configuration object's read(), which comes back to sendRawConfigBuffs() when a parent process
 * wants the raw data. The update is handed to MasterSignal and the removal to ShmRemoval.
 */
#include "configurator/Configurator.h"

#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/QvGetOpt.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "configurator/DbSource.h"
#include "configurator/MasterSignal.h"
#include "configurator/NodeConfiguration.h"
#include "configurator/QvCfgMachine.h"
#include "configurator/QvConfigToShm.h"
#include "configurator/ShmRemoval.h"
#include "fwork/QvSingleNetProcess.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "util/QvError.h"
#include "util/Printer.h"
#include "util/PrinterToStderr.h"
#include "util/PrinterToStdout.h"
#include "util/SysRoot.h"
#include "util/UntrustedEnvironment.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

extern char** environ;

Configurator* Configurator::theConfigurator = nullptr;

namespace {
// The static is built on the first call, so setRefresh() works however early it is called, even
// while other static objects are being constructed.
std::function<int(Configurator&)>& refreshFunction() {
    static std::function<int(Configurator&)> f;
    return f;
}

// What the configurator's own lines are printed with.
constexpr uint64_t PrinterMask = D_ALWAYS | D_DISPLAY | D_MACHINE;

// Case does not matter, so "Mach_Group" gives 176. The numbers are later cast to QV_Type and have
// to agree with that enum. A word not in the table gives -1, which initialize() takes as "leave
// the type alone".
int stanzaTypeOf(const char* word) {
    struct Name {
        const char* word;
        int type;
    } const names[] = {{"class", 2}, {"user", 9}, {"group", 5}, {"mach_group", 176}, {"cluster", 3}};
    for (const Name& n : names)
        if (strcasecmp(word, n.word) == 0) return n.type;
    return -1;
}
}  // namespace

Configurator::Configurator() { theConfigurator = this; }

Configurator::~Configurator() {
    if (configuration_ != nullptr) {
        // The shared pointer is cleared before the delete, so that it does not go on naming a
        // freed object. Another object's configuration found there is left in place.
        if (QvSingleNetProcess::theConfig == configuration_) QvSingleNetProcess::theConfig = nullptr;
        const MasterConfigData* m = configuration_->masterConfig();
        // The master record is what tells whether the database was the source, so it is asked
        // before dropMasterConfig().
        if (m != nullptr && (m->_flags & MasterConfigData::SOURCE_IS_DB)) DbSource::closePool();
        configuration_->dropMasterConfig();
        delete configuration_;
        configuration_ = nullptr;
    }
    // Standard input and output stay open for what main still prints.
    if (input != nullptr) input->detach_fd();
    if (output != nullptr) output->detach_fd();
    // Deleting a stream takes its FileDesc with it, which is why the descriptors are detached
    // first and input and output are only set to null afterwards.
    delete input_stream;
    delete output_stream;
    input_stream = output_stream = nullptr;
    input = output = nullptr;
    if (theConfigurator == this) theConfigurator = nullptr;
}

// config() calls this too, so a function installed before config() is replaced by the one it
// installs.
void Configurator::setRefresh(std::function<int(Configurator&)> f) { refreshFunction() = std::move(f); }

const char* Configurator::myName() { return "Quarv_configurator"; }

void Configurator::usage() {
    dprintfx(D_ALWAYS | D_DISPLAY, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", program_name.data());
    dprintfx(D_ALWAYS | D_DISPLAY, "This binary should only ever be invoked from a Quarvel process. \n");
    fflush(nullptr);
    std::exit(2);
}

// Options add bits to config_flags, which starts as CFG_REFRESH: "-r -s" gives 1 | 2 | 8 = 11.
int Configurator::initialize(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        program_path = argv[0];
        const char* slash = std::strrchr(argv[0], '/');
        program_name = slash ? slash + 1 : argv[0];
    }
    QvGetOpt opts(argc, argv, "crdpsvu:D:");
    char opt = 0;
    while (opts.next(&opt) == 0) {
        switch (opt) {
        case 'c': config_flags |= CFG_REFRESH; break;
        case 'r': config_flags |= CFG_PARENT; break;
        case 'd': config_flags |= CFG_DELETE; break;
        case 's': config_flags |= CFG_REGISTER; break;
        case 'p': config_flags |= CFG_PROCESS; break;
        case 'u': {
            char** words = opts.list();
            if (words == nullptr) {
                usage();
                break;
            }
            // This assigns where the other options add. "-r -u stop" therefore ends as 32 alone,
            // while "-u stop -d" ends as 32 | 4 = 36, which mode() takes as a delete.
            config_flags = CFG_UPDATE;
            // The word is copied because the list is given back before the comparisons. Words
            // after the first are not looked at.
            const std::string w = words[0];
            opts.freelist(&words);
            if (w == "reconfig")
                update_option = UPDATE_RECONFIG;
            else if (w == "stop")
                update_option = UPDATE_STOP;
            else if (w == "recycle")
                update_option = UPDATE_RECYCLE;
            else
                update_option = UPDATE_NONE;
            break;
        }
        case 'D': {
            const string w = opts.value();
            if (!w.empty()) {
                const int t = stanzaTypeOf(w.data());
                // With an unknown word the type keeps its value, normally QV_MaxType, and read()
                // then does an ordinary refresh instead of a display.
                if (t >= 0) disp_stanza_type = t;
            }
            break;
        }
        case 'v': {
            VersionLine::print(program_name.data());
            fflush(nullptr);
            std::exit(0);
        }
        default: {
            string line;
            for (int i = 0; i < argc; ++i) {
                line += argv[i];
                line += " ";
            }
            dprintfx(D_ALWAYS | D_DISPLAY, "%s\n", line.data());
            usage();
        }
        }
    }
    return 0;
}

int Configurator::config() {
    // The factory is set before any source is read, so that the machines built from the
    // configuration are QvCfgMachine objects.
    QvMachine::setCreateFunction(QvCfgMachine::allocateQvCfgMachine);
    QvConfigReader::install();
    configuration_ = new QvConfigToShm(*this);
    QvSingleNetProcess::theConfig = configuration_;
    Printer* p = new Printer(new PrinterToStderr, PrinterMask);
    p->catalog("quarv.cat", " Quarv_configurator ");
    Printer::setDefPrinter(p);
    if (config_flags & CFG_PARENT) initStdIO();
    // Without the record the refresh reports it; the other modes do without.
    configuration_->readMasterConfig();
    // A QvError thrown anywhere below read() is printed here and becomes the return value 8, so it
    // does not travel past refreshShm(). Other exceptions are not caught.
    setRefresh([](Configurator& c) {
        try {
            return c.configuration_->read(static_cast<QV_Type>(c.disp_stanza_type));
        } catch (const QvError& e) {
            e.explain(D_ALWAYS);
            return 8;
        }
    });
    return 0;
}

// The input only decodes and the output only encodes. Without this call output_stream stays null
// and sendRawConfigBuffs() throws.
void Configurator::initStdIO() {
    input = new FileDesc(0);
    input_stream = new QvStream(input, 0);
    input_stream->decode();
    input_stream->setCommonVersion(238);
    output = new FileDesc(1);
    output_stream = new QvStream(output, 0);
    output_stream->encode();
    output_stream->setCommonVersion(238);
}

// For three buffers the parent gets a record holding the number 3, then a record holding the three
// byte strings. An empty list still sends both records, the first with 0.
void Configurator::sendRawConfigBuffs(SimpleVector<datum>& buffers) {
    static const char* const op = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
    int count = buffers.size();
    // The null test stands first so that a missing stream ends in the throw and is not
    // dereferenced.
    if (output_stream == nullptr || !xdr_int(output_stream->xdrs(), &count) || !output_stream->endofrecord(TRUE))
        throw QvError(QvError::SEVERROR, "%s: Unable to send count of raw buffers to parent.\n", op);
    for (int i = 0; i < count; ++i)
        if (!output_stream->route(&buffers[i]))
            throw QvError(QvError::SEVERROR,
                          "%s: Error occurred during transmission of raw config buffer to the parent process.\n", op);
    if (!output_stream->endofrecord(TRUE))
        throw QvError(QvError::SEVERROR,
                      "%s: Error occurred during transmission of raw config buffer to the parent process.\n", op);
}

// With SIGPIPE ignored, a write to a parent that has gone away fails with an error that can be
// reported, where the signal would end the process.
void Configurator::set_sigs() { signal(SIGPIPE, SIG_IGN); }

Configurator::Mode Configurator::mode() const {
    if (config_flags & CFG_DELETE) return MODE_DELETE;
    if (config_flags & CFG_UPDATE) return MODE_UPDATE;
    return MODE_REFRESH;
}

int Configurator::refreshShm() {
    // An empty std::function tests false, which is the state until setRefresh() has run.
    if (auto& f = refreshFunction()) return f(*this);
    // The segment writer is not part of this program yet.
    dprintfx(D_ALWAYS, "%s: The configuration cannot be written to shared memory by this program.\n",
             program_name.data());
    return 8;
}

int Configurator::updateShm() {
    MasterSignal::Node node = MasterSignal::nodeFromConfiguration(program_name.data());
    MasterSignal::updateShm(node, update_option);
    return 0;
}

int Configurator::deleteShm() {
    // Deregistering loads the configuration out of the segment, so it has to come before the
    // removal.
    if (configuration_ != nullptr) configuration_->deregisterLocalHost();
    int semaphores = 0, segments = 0;
    ShmRemoval::deleteShm(0, &semaphores, &segments);
    // The buffer is zeroed and its last byte withheld, so the name stays terminated even if
    // gethostname() cuts it short.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    dprintfx(D_CATALOG | D_ALWAYS | D_DISPLAY, 8, 37,
             "%1$s: %2$d Quarvel configuration semaphores and %3$d Quarvel shared memory segments have been removed "
             "from %4$s.\n",
             "qvctl", semaphores, segments, host);
    return 0;
}

// The leading :: reaches the free function; the bare name would find this member, which takes no
// arguments.
void Configurator::dropUntrustedEnvironment() {
    ::dropUntrustedEnvironment({"QUARV_SHM_KEY", "QUARV_CONFIG", "QV_CFGLOC", "ODBCINI", "ODBCSYSINI",
                                "QV_CLUSTER_SECRET_FILE", QvConfigToShm::TestHookVariable});
}

bool Configurator::callerMayAdminister() {
    // The real user is asked for, because in a set-user-id program the effective user is root
    // whoever started it.
    const uid_t uid = getuid();
    if (uid == 0) return true;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // A user id without an entry gives 0 with found left null, and an entry too long for buf gives
    // an error; both mean refusal.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    QvConfigReader::install();
    QvConfig cfg;
    if (NodeConfiguration::read(cfg, "Quarv_configurator") != 1) return false;
    for (const string& admin : QvConfigReader::getList("QUARV_ADMIN"))
        if (admin == pw.pw_name) return true;
    return false;
}
