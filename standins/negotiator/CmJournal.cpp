#include "CmJournal.h"

#include <ctime>

namespace {

std::string clean(const std::string& v) {
    std::string out = v.empty() ? std::string("-") : v;
    for (char& c : out)
        if (c == ' ' || c == '\n' || c == '\t') c = '_';
    return out;
}

}  // namespace

CmJournal& CmJournal::the() {
    static CmJournal journal;
    return journal;
}

bool CmJournal::open(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
}

void CmJournal::close() {
    std::lock_guard<std::mutex> g(lock_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void CmJournal::write(const char* dir, int command, const std::string& peer, const std::string& id,
                      const Fields& fields, int answer) {
    std::string line = "time=" + std::to_string(static_cast<long long>(std::time(nullptr))) + " dir=" + dir +
                       " cmd=" + std::to_string(command) + " peer=" + clean(peer);
    if (!id.empty()) line += " id=" + clean(id);
    for (const auto& f : fields) line += " " + f.first + "=" + clean(f.second);
    if (answer != NoAnswer) line += " answer=" + std::to_string(answer);
    line += "\n";
    std::lock_guard<std::mutex> g(lock_);
    if (file_ == nullptr) return;
    std::fputs(line.c_str(), file_);
    std::fflush(file_);
}
