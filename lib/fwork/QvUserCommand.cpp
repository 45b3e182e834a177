#include "fwork/QvUserCommand.h"

QvUserCommand::~QvUserCommand() = default;
