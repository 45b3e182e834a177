/*
 * Makes the machine objects of the configurator through the factory config() installs.
 */
#include "configurator/QvCfgMachine.h"

QvCfgMachine::QvCfgMachine(const char* name) : QvMachine(name) {}

QvCfgMachine::~QvCfgMachine() = default;

QvMachine* QvCfgMachine::allocateQvCfgMachine(const char* name) { return new QvCfgMachine(name); }
