#include "fwork/Mailer.h"

Mailer::~Mailer() = default;
