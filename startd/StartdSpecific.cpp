/*
 * Allocates a fresh StartdSpecific at each call, behind its base type.
 */
#include "startd/StartdSpecific.h"

StartdSpecific::~StartdSpecific() = default;

QvNetProcessSpecific* StartdSpecific::allocStartdSpecific() { return new StartdSpecific; }
