#include "fwork/ClusterMailer.h"

#include "util/AppendFormatted.h"

#include <cstdarg>
#include <cstdio>

ClusterMailer::~ClusterMailer() = default;

void ClusterMailer::initialize(string recipients, string host, string subject) {
    recipients_ = recipients;
    host_ = host;
    subject_ = subject;
    body_.clear();
    sent = 0;
}

void ClusterMailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    appendFormatted(body_, format, ap);
    va_end(ap);
}
