#pragma once
// A startd test's set-up for the objects it builds in process: the startd's
// step kind installed, a communication directory of the test's own, and
// queues that retry and time out quickly. end() puts back what begin()
// changed and removes the directory.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fwork/MachineQueue.h"
#include "fwork/QvNetProcess.h"
#include "sdo/stream/NetRecordStream.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/String.h"

namespace startdtest {

class QuickQueues {
public:
    // tmpl is mkdtemp's template; the directory made from it.
    const std::string& begin(const std::string& tmpl) {
        Thread::init_origin_thread();
        StartdStep::install();
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        const char* made = mkdtemp(name.data());
        dir_ = made ? made : "";
        saved_source_ = QvNetProcess::communicationDirectorySource;
        QvNetProcess::communicationDirectorySource = [] { return string(dir_.c_str()); };
        saved_base_ = MachineQueue::retry_base_ms.load();
        saved_max_ = MachineQueue::retry_max_ms.load();
        MachineQueue::retry_base_ms = 5;
        MachineQueue::retry_max_ms = 20;
        saved_timeout_ = NetRecordStream::timeout_interval;
        NetRecordStream::timeout_interval = 5;
        return dir_;
    }
    void end() {
        MachineQueue::retry_base_ms = saved_base_;
        MachineQueue::retry_max_ms = saved_max_;
        NetRecordStream::timeout_interval = saved_timeout_;
        QvNetProcess::communicationDirectorySource = saved_source_;
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

private:
    // The directory source is a plain function: it reads this.
    static inline std::string dir_;
    string (*saved_source_)() = nullptr;
    int saved_base_ = 0, saved_max_ = 0, saved_timeout_ = 0;
};

}  // namespace startdtest
