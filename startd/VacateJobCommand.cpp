#include "startd/VacateJobCommand.h"

VacateJobCommand::~VacateJobCommand() = default;

void VacateJobCommand::do_command() {}
