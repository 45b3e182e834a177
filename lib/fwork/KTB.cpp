#include "fwork/KTB.h"

KTB::~KTB() = default;

KTB* KTB::create() { return nullptr; }

unsigned int KTB::getCommandVersion() { return 0; }
