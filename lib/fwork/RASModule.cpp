#include "fwork/RASModule.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "thread/LockTrace.h"
#include "util/dprintf.h"

namespace {

std::mutex def_lock;
std::shared_ptr<RASModule>& def_module() {
    static std::shared_ptr<RASModule>* m = new std::shared_ptr<RASModule>;
    return *m;
}

}  // namespace

RASModule::RASModule(const char* log_path, int max_queue_size, int max_log_cnt, const char* loading_prog,
                     const char* interpreter_prog, const char* mode)
    : _log_path(log_path),
      _mode(mode),
      _loading_prog(loading_prog),
      _interpreter_prog(interpreter_prog),
      _max_queue_size(max_queue_size > 0 ? max_queue_size : 1),
      _max_log_cnt(max_log_cnt),
      _start_time(std::time(nullptr)) {
    openLog();
    _is_env_ready = _fp != nullptr;
    if (_is_env_ready)
        _writer = std::thread([this] { writerLoop(); });
    else
        _writer_stopped = true;
}

RASModule::~RASModule() {
    finalize();
    if (_fp) std::fclose(_fp);
}

void RASModule::openLog() {
    // Every mode appends: a restarted daemon must not wipe the events of
    // its earlier run.
    int fd = ::open(_log_path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        char buf[128];
        dprintfx(D_ALWAYS, "%s: Cannot open the RAS log %s: %s\n", dprintf_command(), _log_path.data(),
                 strerror_r(errno, buf, sizeof buf));
        return;
    }
    _curr_log_cnt = 0;
    if (FILE* in = std::fopen(_log_path.data(), "re")) {
        for (int c; (c = std::fgetc(in)) != EOF;)
            if (c == '\n') ++_curr_log_cnt;
        std::fclose(in);
    }
    _fp = ::fdopen(fd, "a");
    if (_fp == nullptr) ::close(fd);
}

std::shared_ptr<RASModule> RASModule::getDefRASModule() {
    std::lock_guard<std::mutex> g(def_lock);
    return def_module();
}

void RASModule::setDefRASModule(std::shared_ptr<RASModule> m) {
    std::shared_ptr<RASModule> old;
    {
        std::lock_guard<std::mutex> g(def_lock);
        old = def_module();
        def_module() = std::move(m);
    }
    if (old) old->finalize();
}

bool RASModule::isEnvEnabled() {
    READ_LOCK(_ras_flag_sem, "Check ENV");
    bool r = _is_env_ready;
    RELEASE_LOCK(_ras_flag_sem, "Check ENV");
    return r;
}

bool RASModule::getEnable() {
    READ_LOCK(_ras_flag_sem, "Get Enable");
    bool r = _is_env_ready && _is_enable;
    RELEASE_LOCK(_ras_flag_sem, "Get Enable");
    return r;
}

void RASModule::setEnable(bool e) {
    WRITE_LOCK(_ras_flag_sem, "Set Enable");
    _is_enable = e;
    RELEASE_LOCK(_ras_flag_sem, "Set Enable");
}

bool RASModule::isEnabledJL() {
    READ_LOCK(_ras_flag_sem, "Check JL");
    bool r = _is_env_ready && _is_enable && (_enable_flag & JOBLIFE_CYCLE) != 0;
    RELEASE_LOCK(_ras_flag_sem, "Check JL");
    return r;
}

int RASModule::enableFlag() {
    READ_LOCK(_ras_flag_sem, "Get Flag");
    int r = _enable_flag;
    RELEASE_LOCK(_ras_flag_sem, "Get Flag");
    return r;
}

void RASModule::processTraceFlags(const char* text) {
    int flags = 0;
    string rest(text ? text : "");
    while (!rest.empty()) {
        int cut = rest.length();
        for (const char* sep = " \t,"; *sep; ++sep) {
            int at = rest.find(*sep);
            if (at >= 0 && at < cut) cut = at;
        }
        string word = rest.substr(0, cut);
        rest = rest.substr(cut + 1);
        if (word.empty()) continue;
        if (strcasecmp(word.data(), "DISPATCHING_CYCLE") == 0)
            flags |= DISPATCHING_CYCLE;
        else if (strcasecmp(word.data(), "JOBLIFE_CYCLE") == 0)
            flags |= JOBLIFE_CYCLE;
        else if (strcasecmp(word.data(), "ALL") == 0)
            flags |= DISPATCHING_CYCLE | JOBLIFE_CYCLE;
        else
            dprintfx(D_ALWAYS, "%s: Unknown RAS trace flag %s is ignored.\n", dprintf_command(), word.data());
    }
    WRITE_LOCK(_ras_flag_sem, "Set Flag");
    _enable_flag = flags;
    RELEASE_LOCK(_ras_flag_sem, "Set Flag");
}

int RASModule::printMsg(RASMsg* m, const char* function, int line) {
    if (function != nullptr || line != 0) m->setFuncInfo(function, line);
    const string& text = m->toString();
    if (!getEnable()) return -1;
    queueMsg(new string(text));
    return text.length();
}

// Written whenever the environment allows, without touching the output
// switch that other threads read.
int RASModule::printVARDMsg(RASMsg* m) {
    if (!isEnvEnabled()) return -1;
    const string& text = m->toString();
    queueMsg(new string(text));
    return text.length();
}

void RASModule::queueMsg(string* s) {
    {
        std::lock_guard<std::mutex> g(_ras_msg_queue_mtx);
        if (!_writer_stopped) {
            _msg_queue.insert_last(s);
            ++_curr_queue_cnt;
            _ras_msg_queue_cnd.notify_one();
            return;
        }
    }
    writeLine(*s);
    delete s;
}

void RASModule::writerLoop() {
    std::unique_lock<std::mutex> lk(_ras_msg_queue_mtx);
    for (;;) {
        _ras_msg_queue_cnd.wait(lk, [this] { return _writer_stopped || _msg_queue.count() > 0; });
        while (_msg_queue.count() > 0) {
            // A batch at a time, so callers are not held up by the file.
            UiList<string> batch;
            for (int i = 0; i < _max_queue_size && _msg_queue.count() > 0; ++i)
                batch.insert_last(_msg_queue.delete_first());
            _curr_queue_cnt = _msg_queue.count();
            lk.unlock();
            while (string* s = batch.delete_first()) {
                writeLine(*s);
                delete s;
            }
            lk.lock();
        }
        if (_writer_stopped) return;
    }
}

void RASModule::writeLine(const string& line) {
    std::lock_guard<std::mutex> g(_ras_file_mtx);
    if (_fp == nullptr) return;
    if (_max_log_cnt > 0 && _curr_log_cnt >= _max_log_cnt) {
        std::fclose(_fp);
        _fp = nullptr;
        string old = _log_path + ".old";
        std::rename(_log_path.data(), old.data());
        openLog();
        if (_fp == nullptr) return;
    }
    std::fputs(line.data(), _fp);
    std::fputc('\n', _fp);
    std::fflush(_fp);
    ++_curr_log_cnt;
}

void RASModule::finalize() {
    {
        std::lock_guard<std::mutex> g(_ras_msg_queue_mtx);
        _writer_stopped = true;
        _ras_msg_queue_cnd.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(_ras_join_mtx);
        if (_writer.joinable() && _writer.get_id() != std::this_thread::get_id()) _writer.join();
    }
    // Anything queued after the writer's last look goes out here.
    for (;;) {
        string* s;
        {
            std::lock_guard<std::mutex> g(_ras_msg_queue_mtx);
            s = _msg_queue.delete_first();
            _curr_queue_cnt = _msg_queue.count();
        }
        if (s == nullptr) break;
        writeLine(*s);
        delete s;
    }
}
