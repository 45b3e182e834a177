#include "commands/qvuserproxy/QvUserProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "api/common/ApiProcess.h"
#include "api/common/JobCommandFile.h"
#include "commands/qvuserproxy/UserProxyMessages.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "fwork/PipeFileDesc.h"
#include "fwork/PipedNetFile.h"
#include "fwork/QvSetPenv.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "sdo/Element.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/Catalog.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/PrinterToStderr.h"
#include "util/PrinterToStdout.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

namespace M = UserProxyMsg;

QvUserProxy* QvUserProxy::theQvUserProxy = nullptr;

std::string (*QvUserProxy::uniqueSuffix)() = [] {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937 gen(std::random_device{}());
    std::string s(6, 'X');
    for (char& c : s) c = letters[gen() % (sizeof letters - 1)];
    return s;
};
int (*QvUserProxy::openLog)(const char*, int, mode_t) = [](const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
};

namespace {

constexpr size_t WordRoom = 1024;
constexpr size_t DirRoom = 10240;
// The cluster configuration's user-proxy debug flags.
constexpr const char* DebugKeyword = "USERPROXY_DEBUG";
constexpr const char* UsageLine = "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n";
constexpr const char* UsageNote = "This binary should only ever be invoked by the Quarv_schedd daemon.\n";

char* wordBuffer() { return static_cast<char*>(std::calloc(WordRoom, 1)); }

// A blank or "%" inside a word travels as "%20" or "%25".
std::string decodeWord(const std::string& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == '%' && w.compare(i, 3, "%20") == 0) {
            out += ' ';
            i += 2;
        } else if (w[i] == '%' && w.compare(i, 3, "%25") == 0) {
            out += '%';
            i += 2;
        } else {
            out += w[i];
        }
    }
    return out;
}

std::string encodeWord(const char* w) {
    std::string out;
    for (const char* p = w; *p; ++p) {
        if (*p == ' ')
            out += "%20";
        else if (*p == '%')
            out += "%25";
        else
            out += *p;
    }
    return out;
}

bool decimal(const std::string& w, int& v) {
    if (w.empty() || w.size() > 9) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    v = std::atoi(w.c_str());
    return true;
}

std::string directoryOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string localHost() { return std::string(HostResolver::localName().data()); }

}  // namespace

QvUserProxy::QvUserProxy() {
    theQvUserProxy = this;
    schedd_host = wordBuffer();
    submit_cwd = wordBuffer();
    executable_name = wordBuffer();
}

QvUserProxy::~QvUserProxy() {
    removeTmpFile();
    std::free(users_jcf);
    users_jcf = nullptr;
    std::free(users_log);
    users_log = nullptr;
    std::free(schedd_host);
    std::free(submit_cwd);
    std::free(executable_name);
    source_file_list.clear();
    dest_file_list.clear();
    delete_file_list.clear();
    delete input_stream;
    delete output_stream;
    if (configuration != nullptr) {
        if (theConfig == configuration) theConfig = nullptr;
        configuration->rel_ref("QvUserProxy::config");
    }
    if (theQvUserProxy == this) theQvUserProxy = nullptr;
}

void QvUserProxy::usage() {
    dprintfx(D_ALWAYS | D_DISPLAY, UsageLine, programName.c_str());
    dprintfx(D_ALWAYS | D_DISPLAY, UsageNote);
    std::fflush(stderr);
    std::exit(2);
}

int QvUserProxy::parseReparseWords(const char* line) {
    // "-p" and six words, then an optional copy flag; single blanks.
    std::vector<std::string> w;
    std::string cur;
    for (const char* p = line;; ++p) {
        if (*p == ' ' || *p == '\0') {
            w.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    if (w.size() < 7 || w.size() > 8 || w[0].compare(0, 2, "-p") != 0) return -1;
    for (const std::string& x : w)
        if (x.empty() || x.size() >= WordRoom) return -1;
    const std::string cwd = decodeWord(w[1]), host = decodeWord(w[3]), exe = decodeWord(w[5]);
    if (cwd.size() >= WordRoom || host.size() >= WordRoom || exe.size() >= WordRoom) return -1;
    if (!decimal(w[2], jobid) || !decimal(w[4], step_count) || !decimal(w[6], filter_tx_code)) return -1;
    if (filter_tx_code != 100 && filter_tx_code != 140) return -1;
    std::strcpy(submit_cwd, cwd.c_str());
    std::strcpy(schedd_host, host.c_str());
    std::strcpy(executable_name, exe.c_str());
    if (w.size() == 8) {
        if (w[7] == "-w") {
            if (up_flags & (delete_files | copy_file_read)) return -1;
            up_flags |= copy_file_write;
        } else if (w[7] == "-rw") {
            if (up_flags & delete_files) return -1;
            up_flags |= copy_file_read | copy_file_write;
        } else {
            return -1;
        }
    }
    return 0;
}

int QvUserProxy::initialize(int argc, char** argv) {
    const char* arg0 = argc > 0 ? argv[0] : "qvuserproxy";
    const char* base = std::strrchr(arg0, '/');
    programName = base ? base + 1 : arg0;
    prefix = programName + ": ";
    dprintf_set_command(programName.c_str());
    ::setsid();
    ::umask(0);
    if (argc < 2) usage();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        dprintfx(D_MULTICLUSTER, "%s: argv[%d] = %s.\n", programName.c_str(), i, a);
        if (a[0] != '-') continue;
        // Every word is bounded: the line's words go into 1,024-byte buffers.
        if (std::strlen(a) >= 16 * WordRoom) usage();
        switch (a[1]) {
            case 'i':
                if (up_flags & copy_file_function) usage();
                up_flags |= copy_file_init;
                break;
            case 'f':
                if (up_flags & copy_file_init) usage();
                up_flags |= copy_file_function;
                break;
            case 'd':
                if (up_flags & (copy_file_write | copy_file_read)) usage();
                up_flags |= delete_files;
                break;
            case 'r':
                if (std::strlen(a) == 3) {
                    if (a[2] != 'w' || (up_flags & delete_files)) usage();
                    up_flags |= copy_file_read | copy_file_write;
                } else {
                    if (up_flags & (delete_files | copy_file_write)) usage();
                    up_flags |= copy_file_read;
                }
                break;
            case 'w':
                if (up_flags & (delete_files | copy_file_read)) usage();
                up_flags |= copy_file_write;
                break;
            case 'p':
                if (up_flags & (delete_files | copy_file_read)) usage();
                up_flags |= parse;
                // The words always come from the argument after the stage option.
                if (argc < 3 || parseReparseWords(argv[2]) != 0) usage();
                break;
            case 'v': {
                Printer* out = new Printer(new PrinterToStdout, D_ALWAYS);
                out->catalog("quarv.cat", programName.c_str(), 0);
                Printer::setDefPrinter(out);
                VersionLine::printHere(programName.c_str());
                std::fflush(stdout);
                std::exit(0);
            }
            default:
                usage();
        }
    }
    if ((up_flags & (copy_file_init | copy_file_function)) == 0) usage();
    return 0;
}

void QvUserProxy::initStdIO() {
    input = new PipeFileDesc(0);
    input_stream = new QvStream(input, 0, NetRecordStream::xdrSendBlockSize(), NetRecordStream::xdrRecvBlockSize());
    input_stream->decode();
    input_stream->setCommonVersion(238);
    output = new PipeFileDesc(1);
    output_stream = new QvStream(output, 0, NetRecordStream::xdrSendBlockSize(), NetRecordStream::xdrRecvBlockSize());
    output_stream->encode();
    output_stream->setCommonVersion(238);
}

int QvUserProxy::createUnique(const std::string& prefix_, int flags, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = prefix_ + uniqueSuffix();
        const int fd = ::open(name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int QvUserProxy::config() {
    QvConfigReader::install();
    configuration = new QvConfigApi;
    configuration->get_ref("QvUserProxy::config");
    CONFIG_WRITE_LOCK(QvConfigReadLock::processLock());
    if (QvConfigReader::read(*configuration)) theConfig = configuration;
    CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    const string debug = QvConfigReader::getString(DebugKeyword);
    auto* p = new QvPrinter(new PrinterToStderr, D_ALWAYS | QvPrinter::flagsFromNames(debug.data()));
    p->catalog("quarv.cat", (up_flags & copy_file_init) ? " qvuserproxy(-i) " : " qvuserproxy(-f) ", 0);
    Printer::setDefPrinter(p);
    initStdIO();
    if (init_params() != 0) return 1;
    if ((up_flags & copy_file_function) == 0) return 0;
    // The second stage's standard error goes to a log of its own, handed to
    // the schedd at exit.
    std::string name;
    int fd = -1;
    const std::string log_prefix = "/tmp/qv_proxy_log." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        name = log_prefix + uniqueSuffix();
        fd = openLog(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Unable to open log file \" %s \" to re-direct stderr. errno=%d [%s]\n",
                 programName.c_str(), name.c_str(), e, std::strerror(e));
        name = "/dev/null";
        fd = openLog(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Unable to open \" %s \" to re-direct stderr. errno=%d [%s]\n", programName.c_str(),
                 name.c_str(), e, std::strerror(e));
        std::free(users_log);
        users_log = nullptr;
        saved_stderr_pipe = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        FILE* fp = saved_stderr_pipe >= 0 ? ::fdopen(::dup(saved_stderr_pipe), "w") : nullptr;
        if (fp != nullptr) {
            auto* q = new QvPrinter(new PrinterToFile(fp, "stderr pipe"), p->debugFlags());
            q->catalog("quarv.cat", "qvuserproxy", 0);
            Printer::setDefPrinter(q);
        }
        return 0;
    }
    std::free(users_log);
    users_log = ::strdup(name.c_str());
    saved_stderr_pipe = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    std::fflush(stderr);
    ::close(2);
    ::dup2(fd, 2);
    ::close(fd);
    return 0;
}

namespace {

// What the handler may touch: plain descriptors and fixed buffers.
char signalTmpName[DirRoom + 64];
volatile sig_atomic_t inExit = 0;

void rawWrite(int fd, const char* text) {
    for (size_t left = std::strlen(text); left > 0;) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void QvUserProxy::setTmpName(const std::string& name) {
    signalTmpName[0] = '\0';
    if (name.size() < sizeof signalTmpName) std::memcpy(signalTmpName, name.c_str(), name.size() + 1);
    tmp_name = string(name.c_str());
}

// The end on SIGTERM. The signal may come while the process holds a lock of
// the printer or the allocator, so the handler does only what is safe there:
// the log goes back to the schedd's pipe with read and write, the temporary
// files are unlinked, and the process ends with _exit.
void QvUserProxy::sigtermSignalHandler(int) {
    QvUserProxy* p = theQvUserProxy;
    rawWrite(2, "Received SIGTERM ...\n");
    if (p == nullptr) ::_exit(15);
    if (p->exit_status == 1 || inExit) {
        rawWrite(2, "qvuserproxy: Exit processing was already started, no further action taken now.\n");
        return;
    }
    inExit = 1;
    p->exit_status = 1;
    rawWrite(2, "qvuserproxy: Proceeding with exit processing.\n");
    if (p->users_log != nullptr) {
        if (p->saved_stderr_pipe >= 0) ::dup2(p->saved_stderr_pipe, 2);
        if (std::strcmp(p->users_log, "/dev/null") != 0) {
            const int fd = ::open(p->users_log, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[8192];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf - 1)) > 0;) {
                    buf[n] = '\0';
                    rawWrite(2, buf);
                }
                ::close(fd);
            }
            ::unlink(p->users_log);
        }
    }
    if (signalTmpName[0] != '\0') ::unlink(signalTmpName);
    if (p->users_jcf != nullptr) ::unlink(p->users_jcf);
    ::_exit(15);
}

void QvUserProxy::set_sigs() {
    struct sigaction sa{};
    sigprocmask(SIG_SETMASK, nullptr, &sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTRAP);
    sa.sa_handler = sigtermSignalHandler;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a schedd that went away fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

void QvUserProxy::exit(int rc) {
    if (exit_status == 1 || inExit) {
        dprintfx(D_ALWAYS, "%s: Exit processing was already started, no further action taken now.\n",
                 programName.c_str());
        return;
    }
    exit_status = 1;
    inExit = 1;
    dprintfx(D_FULLDEBUG, "%s: Proceeding with exit processing.\n", programName.c_str());
    std::exit(rc);
}

void QvUserProxy::atExit() {
    if (theQvUserProxy == nullptr) return;
    theQvUserProxy->transferLogMsgs();
    theQvUserProxy->removeTmpFile();
}

void QvUserProxy::transferLogMsgs() {
    if (users_log == nullptr) return;
    std::fflush(stderr);
    ::close(2);
    if (saved_stderr_pipe >= 0) {
        ::dup2(saved_stderr_pipe, 2);
        ::close(saved_stderr_pipe);
        saved_stderr_pipe = -1;
    }
    if (std::strcmp(users_log, "/dev/null") != 0) {
        FILE* in = std::fopen(users_log, "re");
        if (in == nullptr) {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s: Unable to open log file \" %s \" to transfer content to schedd. errno=%d [%s]\n",
                     programName.c_str(), users_log, e, std::strerror(e));
        } else {
            dprintfx(D_FULLDEBUG, "%s: Transferring messages from temporary file to stderr pipe.\n",
                     programName.c_str());
            std::vector<char> piece(8192);
            while (std::fgets(piece.data(), static_cast<int>(piece.size()), in) != nullptr)
                dprintfx(D_ALWAYS | D_DISPLAY, "%s", piece.data());
            std::fclose(in);
        }
        ::unlink(users_log);
    }
    std::fflush(stderr);
    std::free(users_log);
    users_log = nullptr;
}

void QvUserProxy::removeTmpFile() {
    if (tmp_name.length() > 0) {
        ::unlink(tmp_name.data());
        setTmpName("");
    }
    if (users_jcf != nullptr) ::unlink(users_jcf);
}

std::string QvUserProxy::rebuiltArguments() const {
    std::string line;
    if (up_flags & parse) {
        line = "-p ";
        line += encodeWord(submit_cwd);
        line += ' ';
        line += std::to_string(jobid);
        line += ' ';
        line += encodeWord(schedd_host);
        line += ' ';
        line += std::to_string(step_count);
        line += ' ';
        line += encodeWord(executable_name);
        line += ' ';
        line += std::to_string(filter_tx_code);
    }
    const char* op = nullptr;
    if ((up_flags & copy_file_read) && (up_flags & copy_file_write))
        op = "-rw";
    else if (up_flags & copy_file_read)
        op = "-r";
    else if (up_flags & copy_file_write)
        op = "-w";
    else if (up_flags & delete_files)
        op = "-d";
    if (op != nullptr) {
        if (!line.empty()) line += ' ';
        line += op;
    }
    return line;
}

void QvUserProxy::becomeUser(string& message) {
    const std::string host = localHost();
    if (::getuid() != 0) {
        dprintfToBuf(message, M::Flags, M::NoUid.set, M::NoUid.number, M::NoUid.text, prefix.c_str(), host.c_str(),
                     "The first stage runs only when started by root.");
        return;
    }
    dprintfx(D_FULLDEBUG, "Reading user credential from stdin.\n");
    Element* e = nullptr;
    input_stream->decode();
    if (!Element::route_decode(*input_stream, e) || e == nullptr || e->sub_type() != QV_CredentialType) {
        if (e != nullptr) Element::discard(e);
        dprintfToBuf(message, M::Flags, M::NoCredential.set, M::NoCredential.number, M::NoCredential.text,
                     prefix.c_str());
        return;
    }
    auto* cred = static_cast<Credential*>(e);
    if (cred->setUserEuid() != 0) {
        dprintfToBuf(message, M::Flags, M::NoUid.set, M::NoUid.number, M::NoUid.text, prefix.c_str(), host.c_str(),
                     cred->errorMsg().data());
        Element::discard(e);
        return;
    }
    if (cred->setCredentials() != 0) {
        dprintfToBuf(message, M::Flags, M::NoCredentials.set, M::NoCredentials.number, M::NoCredentials.text,
                     prefix.c_str(), cred->errorMsg().data());
        Element::discard(e);
        return;
    }
    const string debug = QvConfigReader::getString(DebugKeyword);
    std::vector<std::string> env{"USRENVIRON:"};
    if (debug.length() > 0) env.push_back(std::string("QV_COMMAND_DEBUG=") + debug.data());
    // The second stage reads the same configuration.
    for (const char* v : {"QV_MASTER_CFG", "QV_CATALOG"})
        if (const char* val = std::getenv(v)) env.push_back(std::string(v) + "=" + val);
    ::setpgid(0, ::getpid());
    if (cred->setGroups() != 0) {
        dprintfToBuf(message, M::Flags, M::NoGroups.set, M::NoGroups.number, M::NoGroups.text, prefix.c_str(),
                     host.c_str(), cred->errorMsg().data());
        Element::discard(e);
        return;
    }
    if (cred->setProcessCredentials(Credential::SetAllIds) != 0) {
        dprintfToBuf(message, M::Flags, M::NoProcessCredentials.set, M::NoProcessCredentials.number,
                     M::NoProcessCredentials.text, prefix.c_str(), host.c_str(), cred->errorMsg().data());
        Element::discard(e);
        return;
    }
    if (cred->mailMsg().length() > 0) dprintfx(D_ALWAYS, "%s\n", cred->mailMsg().data());
    const string bin = QvConfigReader::getString("BIN");
    std::string path = bin.data();
    path += "/qvuserproxy";
    std::string stage = "-f", line = rebuiltArguments();
    std::vector<char*> argv{path.data(), stage.data(), line.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    dprintfx(D_FULLDEBUG, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n",
             programName.c_str(), argv[0], argv[1], argv[2]);
    std::fflush(stderr);
    std::fflush(stdout);
    qvsetpenv(cred->userName().data(), nullptr, 9, envp.data(), argv.data());
    const int err = errno;
    dprintfToBuf(message, M::Flags, M::ExecFailed.set, M::ExecFailed.number, M::ExecFailed.text, prefix.c_str(),
                 path.c_str(), static_cast<long>(err), std::strerror(err));
    dprintfx(D_ALWAYS, "%s: %s\n", programName.c_str(), message.data());
    Element::discard(e);
}

void QvUserProxy::sendAck(int value, const string& message) {
    output_stream->encode();
    dprintfx(D_FULLDEBUG, "Sending acknowledgement(%d).\n", value);
    int ok = output_stream->route(value);
    if (ok && value == 0) {
        dprintfx(D_FULLDEBUG, "Sending acknowledgement message (%s).\n", message.data());
        string m = message;
        ok = output_stream->route(m);
    }
    if (ok) ok = output_stream->endofrecord(TRUE);
    if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", programName.c_str());
    errorCode &= ok ? 1 : 0;
}

int QvUserProxy::getFileLists(string& message) {
    errorCode = 1;
    input_stream->decode();
    input_stream->skiprecord();
    if (up_flags & copy_file_read) {
        dprintfx(D_FULLDEBUG, "Reading names of files to read.\n");
        errorCode &= route_vector(*input_stream, source_file_list) ? 1 : 0;
    }
    if (errorCode && (up_flags & copy_file_write)) {
        dprintfx(D_FULLDEBUG, "%s: Reading names of files to write.\n", programName.c_str());
        errorCode &= route_vector(*input_stream, dest_file_list) ? 1 : 0;
    }
    if (errorCode && (up_flags & delete_files)) {
        dprintfx(D_FULLDEBUG, "Reading names of files to delete.\n");
        errorCode &= route_vector(*input_stream, delete_file_list) ? 1 : 0;
    }
    if (!errorCode) {
        dprintfToBuf(message, M::Flags, M::NoFileLists.set, M::NoFileLists.number, M::NoFileLists.text,
                     prefix.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", programName.c_str(), message.data());
    }
    return errorCode;
}

namespace {

void append(string& message, const CmdMsg::Catalogued& m, ...) {
    va_list ap;
    va_start(ap, m);
    char buf[16384];
    std::vsnprintf(buf, sizeof buf, Catalog::text(m.set, m.number, m.text), ap);
    va_end(ap);
    message += buf;
}

}  // namespace

int QvUserProxy::receiveUsersJCF(char* file) {
    dprintfx(D_FULLDEBUG, "%s: Creating/opening temp file %s.\n", programName.c_str(), file);
    // The name was made and the file created exclusively by parseUsersJCF.
    const int fd = ::open(file, O_RDWR | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return 1;
    int rc = 0;
    dprintfx(D_FULLDEBUG, "%s: Writing ready to receive flag %d to Schedd.\n", programName.c_str(), 1);
    output_stream->encode();
    int ready = 1;
    if (!output_stream->route(ready) || !output_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", programName.c_str(),
                 file);
        rc = 1;
    } else {
        dprintfx(D_FULLDEBUG, "%s: Calling receiveFile.\n", programName.c_str());
        try {
            input_stream->decode();
            PipedNetFile f(string(file), fd, input_stream, output_stream);
            f.receiveFile();
        } catch (const QvError& err) {
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", programName.c_str(), file, errno);
            err.explain(D_ALWAYS);
            rc = 1;
        }
    }
    ::close(fd);
    input_stream->decode();
    input_stream->skiprecord();
    return rc;
}

int QvUserProxy::parseUsersJCF(string& /*message*/) {
    int result = 0, flag = 1;
    Job* job = nullptr;
    std::string name;
    const int fd = createUnique("/tmp/qv_proxy_UJCF." + std::to_string(::getpid()) + ".", O_RDWR, 0700, name);
    if (fd >= 0) {
        ::close(fd);
        std::free(users_jcf);
        users_jcf = strdup(name.c_str());
    }
    if (fd < 0 || users_jcf == nullptr || receiveUsersJCF(users_jcf) != 0) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
        flag = 2;
        result = -2;
    } else {
        dprintfx(D_ALWAYS,
                 "(MUSTER) parseUsersJCF: Calling qvparseM with submit_cwd %s, jobid %d, schedd_host %s, "
                 "executable_name %s, remote_submission %d\n",
                 submit_cwd, jobid, schedd_host, executable_name, 1);
        QvError* error = nullptr;
        const int rc = qvparseM(users_jcf, &job, 210, jobid, schedd_host, &error, submit_cwd, executable_name, 1);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: Error occurred during the parsing of the job.\n");
            flag = 2;
            result = rc;
        } else if (qvparseV(job, &error) != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
            flag = 2;
            result = -1;
        } else if (job->stepCount() != step_count) {
            dprintfx(D_ALWAYS,
                     "(MUSTER) parseUsersJCF: The step count %d of the new job object does not match the original "
                     "step count %d\n",
                     job->stepCount(), step_count);
            flag = 3;
            result = -1;
        }
        if (error != nullptr) {
            error->explain(D_ALWAYS);
            delete error;
        }
    }
    if (users_jcf != nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Removing temporary JCF file %s\n", programName.c_str(), users_jcf);
        if (::unlink(users_jcf) != 0) {
            const int e = errno;
            dprintfx(D_ALWAYS, "%s: Cannot remove temporary JCF file %s, errno = %d (%s)\n", programName.c_str(),
                     users_jcf, e, std::strerror(e));
        }
        std::free(users_jcf);
        users_jcf = nullptr;
    }
    dprintfx(D_FULLDEBUG, "%s: Writing ready to send job flag %d to Schedd.\n", programName.c_str(), flag);
    output_stream->encode();
    if (!output_stream->route(flag) || !output_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n",
                 programName.c_str());
        result = -3;
    } else if (flag == 1) {
        output_stream->routeFlag(Job::ReparseRoute | (static_cast<RouteFlag_t>(filter_tx_code) & 0xFFFFFFu));
        dprintfx(D_ALWAYS, "(MUSTER) Routing job object for job %s back to schedd\n", job->id().data());
        if (job->routeFastPath(*output_stream) && output_stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "(MUSTER) Done routing job object for job %s back to schedd\n", job->id().data());
        } else {
            dprintfx(D_ALWAYS, "%s: Unable to send the job object for job %s to Schedd.\n", programName.c_str(),
                     job->id().data());
            result = -3;
        }
    }
    if (job != nullptr) job->rel_ref("QvUserProxy::parseUsersJCF");
    return result;
}

int QvUserProxy::writeFilesToPipe(string& message) {
    int result = 1;
    for (int i = 0; i < source_file_list.size() && result == 1; ++i) {
        const string& name = source_file_list[i];
        const int fd = ::open(name.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        int ready = 1;
        if (fd < 0) {
            const int e = errno;
            append(message, M::NoInputFile, prefix.c_str(), name.data(), static_cast<long>(e), std::strerror(e));
            ready = 0;
        }
        dprintfx(D_FULLDEBUG, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name.data());
        output_stream->encode();
        if (!output_stream->route(ready) || !output_stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", programName.c_str(),
                     name.data());
            result = 0;
        } else if (fd >= 0) {
            dprintfx(D_FULLDEBUG, "%s: Step 3: Writing file %s.\n", programName.c_str(), name.data());
            input_stream->decode();
            input_stream->skiprecord();
            try {
                PipedNetFile f(name, fd, input_stream, output_stream);
                f.sendFile();
            } catch (const QvError& err) {
                err.explain(message);
                result = err.severity() == QvError::SEVERROR ? -1 : 0;
            }
        } else {
            result = 0;
        }
        if (fd >= 0) ::close(fd);
    }
    return result;
}

int QvUserProxy::readFilesFromPipe(string& message) {
    int result = 1;
    for (int i = 0; i < dest_file_list.size() && result == 1; ++i) {
        const string& dest = dest_file_list[i];
        int ack = 1;
        string ack_message;
        std::string dir = directoryOf(dest.data());
        int fd = -1, open_errno = ENAMETOOLONG;
        std::string temp;
        if (dir.size() + 1 < DirRoom) {
            fd = createUnique(dir + "/" + std::to_string(::getpid()) + ".", O_RDWR, 0700, temp);
            open_errno = errno;
            if (fd >= 0) setTmpName(temp);
        }
        int ready = 1;
        if (fd >= 0) {
            dprintfx(D_FULLDEBUG, "%s: Writing temp file %s for dest file %s.\n", programName.c_str(), temp.c_str(),
                     dest.data());
            input_stream->decode();
            input_stream->skiprecord();
        } else {
            append(ack_message, M::NoOutputFile, prefix.c_str(), temp.c_str(), dest.data(),
                   static_cast<long>(open_errno), std::strerror(open_errno));
            message += ack_message;
            ready = 0;
        }
        dprintfx(D_FULLDEBUG, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest.data());
        output_stream->encode();
        if (!output_stream->route(ready) || !output_stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n",
                     programName.c_str(), dest.data());
            result = 0;
        } else if (ready == 1) {
            try {
                PipedNetFile f(dest, fd, input_stream, output_stream);
                f.receiveFile();
                if (::rename(temp.c_str(), dest.data()) != 0) {
                    const int e = errno;
                    char buf[16384];
                    std::snprintf(buf, sizeof buf, "%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n",
                                  programName.c_str(), temp.c_str(), dest.data(), e, std::strerror(e));
                    ack_message += buf;
                    message += buf;
                    result = 0;
                    ack = 0;
                } else {
                    setTmpName("");
                }
            } catch (const QvError& err) {
                err.explain(message);
                result = err.severity() == QvError::SEVERROR ? -1 : 0;
            }
        } else {
            result = 0;
            ack = 0;
        }
        if (fd >= 0) ::close(fd);
        removeTmpFile();
        sendAck(ack, ack_message);
    }
    return result;
}

void QvUserProxy::directCopy(const string& source, const string& dest) {
    const char* n = programName.c_str();
    dprintfx(D_FULLDEBUG, "%s: Copying source file, %s, to destination file, %s.\n", n, source.data(), dest.data());
    const std::string dir = directoryOf(dest.data());
    if (dir.size() + 1 >= DirRoom)
        throw QvError(QvError::SEVERROR, QvError::FileFailed, "%1$s cannot copy to %2$s: its directory name is too long.\n",
                      n, dest.data());
    struct stat st{};
    const mode_t mode = ::stat(source.data(), &st) == 0 ? (st.st_mode & 06777) : 06777;
    const int in = ::open(source.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        const int e = errno;
        throw QvError(QvError::SEVERROR, QvError::FileFailed,
                      "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", n, source.data(),
                      static_cast<long>(e), std::strerror(e));
    }
    std::string temp;
    const int out = createUnique(dir + "/" + std::to_string(::getpid()) + ".", O_RDWR, mode, temp);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        throw QvError(QvError::SEVERROR, QvError::FileFailed,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", n,
                      temp.c_str(), dest.data(), static_cast<long>(e), std::strerror(e));
    }
    dprintfx(D_FULLDEBUG, "%s: Created temporary file, %s, for initial output.\n", n, temp.c_str());
    ::lseek(in, 0, SEEK_SET);
    std::vector<char> buf(4096);
    std::string error;
    for (;;) {
        const ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int e = errno;
            char text[16384];
            std::snprintf(text, sizeof text,
                          "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n", n,
                          source.data(), static_cast<int>(r), static_cast<long>(e), std::strerror(e));
            error = text;
            break;
        }
        if (r == 0) break;
        const ssize_t w = ::write(out, buf.data(), static_cast<size_t>(r));
        if (w != r) {
            const int e = errno;
            char text[16384];
            std::snprintf(text, sizeof text,
                          "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno "
                          "= %5$ld (%6$s).\n",
                          n, temp.c_str(), dest.data(), static_cast<int>(w), static_cast<long>(e), std::strerror(e));
            error = text;
            break;
        }
    }
    if (error.empty()) {
        dprintfx(D_FULLDEBUG, "%s: Renaming temporary file, %s, to destination file, %s.\n", n, temp.c_str(),
                 dest.data());
        if (::rename(temp.c_str(), dest.data()) != 0) {
            const int e = errno;
            char text[16384];
            std::snprintf(text, sizeof text, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", n, temp.c_str(),
                          dest.data(), e);
            error = text;
        }
    }
    if (!error.empty()) ::unlink(temp.c_str());
    ::close(in);
    ::close(out);
    if (!error.empty()) throw QvError(QvError::SEVERROR, QvError::FileFailed, "%s", error.c_str());
}

int QvUserProxy::localFileCopy(string& message) {
    const int ns = source_file_list.size(), nd = dest_file_list.size();
    if (ns != nd) {
        append(message, M::CountsDiffer, "", ns, nd);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", programName.c_str(), message.data());
        return 0;
    }
    int last_failed = -1;
    for (int i = 0; i < ns; ++i) {
        if (source_file_list[i] == dest_file_list[i]) continue;
        try {
            directCopy(source_file_list[i], dest_file_list[i]);
        } catch (const QvError& err) {
            err.explain(message);
            last_failed = i;
        }
    }
    if (last_failed < 0) return 1;
    // No partial set of copies stays up to the failure.
    for (int i = 0; i <= last_failed; ++i)
        if (source_file_list[i] != dest_file_list[i]) ::unlink(dest_file_list[i].data());
    return 0;
}

int QvUserProxy::deleteFiles(string& message) {
    int result = 1;
    for (int i = 0; i < delete_file_list.size(); ++i) {
        if (::unlink(delete_file_list[i].data()) != 0) {
            const int e = errno;
            append(message, M::UnlinkFailed, "", delete_file_list[i].data(), e, std::strerror(e));
            result = 0;
        }
    }
    return result;
}

void QvUserProxy::note(const char* text) { dprintfx(D_FULLDEBUG, "%s", text); }

int QvUserProxy::startThreads() {
    if (up_flags & copy_file_init) {
        string message;
        becomeUser(message);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", programName.c_str(), message.data());
        output_stream->encode();
        int ready = 0;
        if (!output_stream->route(ready) || !output_stream->route(message) || !output_stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", programName.c_str());
        exit(1);
        return 1;
    }
    std::atexit(atExit);
    dprintfx(D_ALWAYS, "(MUSTER) %s: Writing ready flag to Schedd.\n", programName.c_str());
    output_stream->encode();
    int ready = 1;
    if (!output_stream->route(ready) || !output_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", programName.c_str());
        exit(4);
        return 4;
    }
    int rc = 0;
    if (up_flags & parse) {
        string message;
        rc = parseUsersJCF(message);
        if (rc != 0) {
            dprintfx(D_ALWAYS, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", programName.c_str(), rc);
            exit(rc);
            return rc;
        }
    }
    if (up_flags & (copy_file_read | copy_file_write | delete_files)) {
        string message;
        int ack = 1;
        if (!getFileLists(message)) {
            ack = 0;
            sendAck(ack, message);
            exit(8);
            return 8;
        }
        if ((up_flags & copy_file_read) && (up_flags & copy_file_write)) {
            ack = localFileCopy(message);
            if (ack != 1) rc = 10;
        } else if (up_flags & copy_file_read) {
            ack = writeFilesToPipe(message);
            if (ack != 1) rc = 12;
        } else if (up_flags & copy_file_write) {
            ack = readFilesFromPipe(message);
            if (ack != 1) rc = 14;
        } else {
            ack = deleteFiles(message);
            if (ack != 1) rc = 16;
        }
        if (ack == -1) dprintfx(D_ALWAYS, "%s", message.data());
        sendAck(ack, message);
    }
    note("Calling exit\n");
    exit(rc);
    return rc;
}

int qvuserproxy_main(int argc, char** argv) {
    auto* proxy = new QvUserProxy;
    const int rc = proxy->main(argc, argv);
    if (rc == 0) proxy->startThreads();
    delete proxy;
    return rc;
}
