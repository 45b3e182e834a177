#pragma once
// Mail to the cluster's administrators. One place for the schedd's calls, so
// that they reach the framework's mailer once it is there; until then the
// text goes to the log. Tests install a sender of their own.
#include <functional>
#include <string>
#include <vector>

namespace AdminMail {

typedef std::function<void(const std::string& subject, const std::vector<std::string>& lines)> Sender;

void send(const std::string& subject, const std::vector<std::string>& lines);
// Null restores the default.
void setSender(Sender s);

}  // namespace AdminMail
