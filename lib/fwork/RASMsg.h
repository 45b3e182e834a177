#pragma once
// One RAS event message. Its texts are C strings the message owns; toString
// gives the one line that goes into a RAS log:
//
//   YYYY-MM-DD HH:MM:SS EVENTID TYPE subject: message | detail [reporter ... node ... step ...]
//
// with line breaks inside the texts turned into blanks ("-" for a missing
// identifier; empty parts left out).
#include <cstdarg>
#include <ctime>

#include "util/String.h"

enum RASMessageType_t { RAS_ERROR = 0, RAS_WARN = 1, RAS_INFO = 2, RAS_TRACE = 3 };

class RASMsg {
public:
    struct Fields {
        char* subject = nullptr;
        char* reporter = nullptr;
        time_t time_occurred = 0;
        time_t time_logged = 0;
        char* node = nullptr;
        RASMessageType_t msgtype = RAS_INFO;
        char* message = nullptr;
        char* detail = nullptr;
        char* raw_data = nullptr;
        char* jobStepID = nullptr;
        char* tag1 = nullptr;
        char* tag2 = nullptr;
        int tid = -1;
        char* functionName = nullptr;
        int lineNumber = 0;
        char* eventID = nullptr;
    };

    // The event happens now, on the calling thread.
    explicit RASMsg(RASMessageType_t type = RAS_INFO, const char* subject = nullptr, const char* reporter = nullptr,
                    const char* message = nullptr, const char* detail = nullptr);
    ~RASMsg();
    RASMsg(const RASMsg&) = delete;
    RASMsg& operator=(const RASMsg&) = delete;

    void setType(RASMessageType_t t) { _msg.msgtype = t; }
    void setEventID(const char* id);
    void setSubject(const char* text);
    void setNode(const char* text);
    void setMessage(const char* text);
    void setDetail(const char* text);
    // Adds one more line to the detail.
    void addDetail(const char* text);
    void setRawData(const char* text);
    void setJobStepID(const char* text);
    void setTags(const char* tag1, const char* tag2);
    // Replaces the reporter with the formatted text.
    void setReporter(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Where the event was raised.
    void setFuncInfo(const char* function, int line);

    const Fields& fields() const { return _msg; }
    // Formats the message into its line (kept in the message) and stamps the
    // time it was logged.
    const string& toString();

    // A new text (free it with free) formatted from two copies of one
    // argument list: the first measures, the second fills.
    static char* formatString(const char* format, va_list first, va_list second);

private:
    Fields _msg;
    string str_fmt_ras_msg;
};

// A copy of text made with malloc (null for null).
char* strdupx(const char* text);
