#include "fwork/RASMsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "thread/Thread.h"

namespace {

void replace(char*& field, const char* text) {
    std::free(field);
    field = strdupx(text);
}

const char* type_text(RASMessageType_t t) {
    switch (t) {
    case RAS_ERROR: return "ERROR";
    case RAS_WARN: return "WARN";
    case RAS_INFO: return "INFO";
    case RAS_TRACE: return "TRACE";
    }
    return "UNKNOWN";
}

// The text on one line: breaks become blanks, trailing blanks go.
string one_line(const char* text) {
    string out;
    for (const char* p = text ? text : ""; *p; ++p) out += (*p == '\n' || *p == '\r') ? ' ' : *p;
    int n = out.length();
    while (n > 0 && out[n - 1] == ' ') --n;
    return out.substr(0, n);
}

void part(string& line, const char* sep, const char* text) {
    string t = one_line(text);
    if (t.empty()) return;
    line += sep;
    line += t;
}

}  // namespace

char* strdupx(const char* text) { return text ? strdup(text) : nullptr; }

RASMsg::RASMsg(RASMessageType_t type, const char* subject, const char* reporter, const char* message,
               const char* detail) {
    _msg.msgtype = type;
    _msg.subject = strdupx(subject);
    _msg.reporter = strdupx(reporter);
    _msg.message = strdupx(message);
    _msg.detail = strdupx(detail);
    _msg.time_occurred = std::time(nullptr);
    Thread* t = Thread::getThread();
    _msg.tid = t ? t->thread_id() : -1;
}

RASMsg::~RASMsg() {
    for (char* p : {_msg.subject, _msg.reporter, _msg.node, _msg.message, _msg.detail, _msg.raw_data,
                    _msg.jobStepID, _msg.tag1, _msg.tag2, _msg.functionName, _msg.eventID})
        std::free(p);
}

void RASMsg::setEventID(const char* id) { replace(_msg.eventID, id); }
void RASMsg::setSubject(const char* text) { replace(_msg.subject, text); }
void RASMsg::setNode(const char* text) { replace(_msg.node, text); }
void RASMsg::setMessage(const char* text) { replace(_msg.message, text); }
void RASMsg::setDetail(const char* text) { replace(_msg.detail, text); }
void RASMsg::setRawData(const char* text) { replace(_msg.raw_data, text); }
void RASMsg::setJobStepID(const char* text) { replace(_msg.jobStepID, text); }

void RASMsg::setTags(const char* tag1, const char* tag2) {
    replace(_msg.tag1, tag1);
    replace(_msg.tag2, tag2);
}

void RASMsg::addDetail(const char* text) {
    if (text == nullptr) return;
    if (_msg.detail == nullptr) {
        _msg.detail = strdupx(text);
        return;
    }
    size_t a = std::strlen(_msg.detail), b = std::strlen(text);
    char* joined = static_cast<char*>(std::malloc(a + b + 2));
    std::memcpy(joined, _msg.detail, a);
    joined[a] = '\n';
    std::memcpy(joined + a + 1, text, b + 1);
    std::free(_msg.detail);
    _msg.detail = joined;
}

void RASMsg::setReporter(const char* format, ...) {
    std::free(_msg.reporter);
    _msg.reporter = nullptr;
    if (format == nullptr) return;
    va_list first, second;
    va_start(first, format);
    va_copy(second, first);
    char* text = formatString(format, first, second);
    va_end(second);
    va_end(first);
    _msg.reporter = strdupx(text);
    std::free(text);
}

void RASMsg::setFuncInfo(const char* function, int line) {
    replace(_msg.functionName, function);
    _msg.lineNumber = line;
}

char* RASMsg::formatString(const char* format, va_list first, va_list second) {
    int n = std::vsnprintf(nullptr, 0, format, first);
    if (n < 0) return strdupx("");
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    std::vsnprintf(text, static_cast<size_t>(n) + 1, format, second);
    return text;
}

const string& RASMsg::toString() {
    _msg.time_logged = std::time(nullptr);
    char when[32];
    tm t;
    localtime_r(&_msg.time_occurred, &t);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    string line(when);
    string id = one_line(_msg.eventID);
    line += " ";
    line += id.empty() ? string("-") : id;
    line += " ";
    line += type_text(_msg.msgtype);
    part(line, " ", _msg.subject);
    if (!one_line(_msg.subject).empty() && !one_line(_msg.message).empty()) line += ":";
    part(line, " ", _msg.message);
    part(line, " | ", _msg.detail);
    string where;
    part(where, " reporter ", _msg.reporter);
    part(where, " node ", _msg.node);
    part(where, " step ", _msg.jobStepID);
    part(where, " tags ", _msg.tag1);
    part(where, " ", _msg.tag2);
    part(where, " data ", _msg.raw_data);
    if (_msg.functionName != nullptr || _msg.lineNumber != 0) {
        part(where, " at ", _msg.functionName);
        where += ":";
        where += _msg.lineNumber;
    }
    if (!where.empty()) {
        line += " [";
        line += where.substr(1);
        line += "]";
    }
    str_fmt_ras_msg = line;
    return str_fmt_ras_msg;
}
