#include "startd/ResumeClassInboundTransaction.h"

ResumeClassInboundTransaction::~ResumeClassInboundTransaction() = default;

void ResumeClassInboundTransaction::do_command() {}
