#pragma once
// What a startd transaction answers its queue after a failed attempt
// (OutboundTransAction::_reinit_rc). Each class picks one rule:
//
//   never      drop it at once
//   bounded    retry up to retry_max times; drop it once the startd shuts down
//   countdown  retry while retries were left
//   giveUp     run the recovery action on the step once, then drop it
//   handOver   queue the same content elsewhere, then unlink it (REMOVE)
//   always     retry (the framework's rule)
#include <functional>

class StartdReInit {
public:
    static int never();
    static int bounded(int& retry_count, int retry_max, const char* who);
    static int countdown(int& retries_left);
    static int giveUp(const std::function<void()>& recovery);
    static int handOver(const std::function<void()>& resend);
    static int always();
};
