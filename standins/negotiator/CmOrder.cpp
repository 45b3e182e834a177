/*
 * Turns one text line into a transaction to a schedd and sends its words as typed fields. fromLine
 * checks the command number and splits the rest; do_command later routes the words in order, reads
 * an integer answer where one is expected and journals the outcome. A failed exchange is
 * journalled with NoAnswer, and reInit drops the order instead of trying again.
 */
#include "CmOrder.h"

#include <cstdlib>
#include <sstream>

#include "CmJournal.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"

namespace {
bool number(const std::string& w) {
    // A lone "-" stays a string, since a sign is skipped only when more follows. At most nine
    // digits keep atoi within a 32-bit int, so 1234567890 travels as a string.
    size_t i = w.size() > 1 && w[0] == '-' ? 1 : 0;
    if (i == w.size() || w.size() - i > 9) return false;
    for (; i < w.size(); ++i)
        if (w[i] < '0' || w[i] > '9') return false;
    return true;
}
}  // namespace

CmOrder* CmOrder::fromLine(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    std::vector<std::string> words;
    if (!(in >> cmd) || !number(cmd)) return nullptr;
    for (std::string w; in >> w;) words.push_back(w == "''" ? std::string() : w);
    const int command = std::atoi(cmd.c_str());
    if (words.empty() || command <= 0) return nullptr;
    CmOrder* o = new CmOrder(command, std::move(words));
    o->origin(QV_XactCM);
    o->destination(QV_XactSchedd);
    return o;
}

CmOrder::~CmOrder() = default;

void CmOrder::set_thread_control() { Thread::loseControl(); }

void CmOrder::do_command() {
    stream->encode();
    status_ = 1;
    for (std::string& w : words_) {
        if (number(w)) {
            int v = std::atoi(w.c_str());
            status_ = stream->route(v);
        } else {
            status_ = stream->route(w);
        }
        if (!status_) break;
    }
    if (status_) status_ = stream->endofrecord(TRUE);
    int answer = CmJournal::NoAnswer;
    if (status_ && getCommand() != JobEligibleCmd && getCommand() != JobModifyCmd) {
        stream->decode();
        int a = 0;
        if (stream->route(a)) answer = a;
        stream->skiprecord();
    }
    CmJournal::the().write("out", getCommand(), peer_, stepId(), {}, answer);
}

int CmOrder::reInit(int) { return DEQUEUE; }
