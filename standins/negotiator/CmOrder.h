#pragma once
// An order a test drops into the stand-in's order directory: one line, the
// command number and its fields in wire order, sent to the step's schedd on
// the next pass. A word of digits (with an optional "-") goes as an XDR
// int, any other word as a string, "''" as the empty string. The schedd's
// answer is read and journalled, except for 235, which has none.
#include <string>
#include <vector>

#include "fwork/OutboundTransAction.h"

class CmOrder : public OutboundTransAction {
public:
    // The order of a line; null for a line that names no command or step.
    static CmOrder* fromLine(const std::string& line);
    ~CmOrder() override;

    const std::string& stepId() const { return words_.size() > 0 ? words_[0] : empty_; }
    void peer(const std::string& p) { peer_ = p; }
    void do_command() override;
    int reInit(int attempt) override;
    void set_thread_control() override;

private:
    CmOrder(int command, std::vector<std::string> words) : OutboundTransAction(command, SockStream), words_(std::move(words)) {}
    std::vector<std::string> words_;
    std::string peer_;
    std::string empty_;
};
