#include "fwork/ClusterMailer.h"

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
    if (format == nullptr) return;
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n > 0) {
        std::string piece(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(piece.data(), piece.size(), format, again);
        piece.resize(static_cast<size_t>(n));
        body_ += piece;
    }
    va_end(again);
}
