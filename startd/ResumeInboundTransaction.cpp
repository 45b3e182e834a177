#include "startd/ResumeInboundTransaction.h"

ResumeInboundTransaction::~ResumeInboundTransaction() = default;

void ResumeInboundTransaction::do_command() {}
