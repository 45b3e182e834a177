#pragma once
// The process's RAS event logger. Messages are formatted by the caller's
// thread and queued; a writer thread appends them to the RAS log, one line
// per event. The log is opened for appending whatever the mode says ("w"
// does not truncate it), and rolls over to "<log>.old" after max_log_cnt
// lines.
//
// The environment is ready when the log could be opened; output is switched
// on separately (setEnable). printMsg writes only while output is on;
// printVARDMsg writes whenever the environment is ready.
//
// The process has one default module (setDefRASModule); each reconfiguration
// installs a new one. The one replaced is finalized: its queue is written
// and its writer stopped. Threads that still hold it may go on using it: it
// stays alive as long as they hold it, and writes their messages at once.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "fwork/RASMsg.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/UiList.h"

class RASModule {
public:
    enum RASModuleFlag_t { DISPATCHING_CYCLE = 1, JOBLIFE_CYCLE = 2 };

    RASModule(const char* log_path, int max_queue_size, int max_log_cnt, const char* loading_prog,
              const char* interpreter_prog, const char* mode);
    ~RASModule();
    RASModule(const RASModule&) = delete;
    RASModule& operator=(const RASModule&) = delete;

    static std::shared_ptr<RASModule> getDefRASModule();
    // Installs m (null: none) and finalizes the module it replaces.
    static void setDefRASModule(std::shared_ptr<RASModule> m);

    bool isEnvEnabled();
    bool getEnable();
    void setEnable(bool e);
    bool isEnabledJL();
    int enableFlag();
    // Event classes from a text of class names (DISPATCHING_CYCLE,
    // JOBLIFE_CYCLE, ALL), separated by blanks or commas, any case.
    void processTraceFlags(const char* text);

    // The queued text's length, or -1 when nothing was queued.
    int printMsg(RASMsg* m, const char* function, int line);
    int printVARDMsg(RASMsg* m);
    // Takes the new string over.
    void queueMsg(string* s);

    // Writes what is queued and stops the writer; later messages are
    // written by their callers.
    void finalize();

    const string& logPath() const { return _log_path; }

private:
    void writerLoop();
    void writeLine(const string& line);
    void openLog();

    string _log_path;
    FILE* _fp = nullptr;
    string _mode;
    string _loading_prog;
    string _interpreter_prog;
    int _max_queue_size;
    int _max_log_cnt;
    int _curr_queue_cnt = 0;
    int _curr_log_cnt = 0;
    bool _is_env_ready = false;
    bool _is_enable = false;
    int _enable_flag = 0;
    time_t _start_time;
    UiList<string> _msg_queue;
    bool _writer_stopped = false;

    std::mutex _ras_file_mtx;
    std::mutex _ras_msg_queue_mtx;
    std::condition_variable _ras_msg_queue_cnd;
    Semaphore _ras_flag_sem{1, 0};
    std::mutex _ras_join_mtx;
    std::thread _writer;
};
