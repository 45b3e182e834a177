#pragma once
// The route word of a transaction: source daemon kind << 28, destination kind
// << 24 (four bits), command number in the low 24 bits. Object routing chooses
// the fields it writes by it.
#include <cstdint>

typedef uint32_t RouteFlag_t;
