#pragma once
// The expression language of the run policy's START (and the other machine
// expressions): a small language of our own, parsed and evaluated in one
// pass over the text.
//
//   expr    := or
//   or      := and { "||" and }
//   and     := not { "&&" not }
//   not     := "!" not | compare
//   compare := sum [ ("==" | "!=" | "<" | "<=" | ">" | ">=") sum ]
//   sum     := product { ("+" | "-") product }
//   product := unary { ("*" | "/" | "%") unary }
//   unary   := "-" unary | primary
//   primary := number | "text" | T | F | name | "(" expr ")"
//
// Numbers are decimal (with an optional fraction); T and F are 1 and 0. A
// name is an attribute name of the data objects given (their tables' names,
// e.g. free_real_memory), looked up in the order the objects are given.
// Strings compare with each other (== != < <= > >=, byte order); a string
// mixed with a number, a division by zero, an unknown name or a syntax
// error make the whole expression fail. The value is true when it is a
// nonzero number.
#include "sdo/Context.h"

class BoolExpression {
public:
    // 0 with *result 1 or 0; -1 when the expression cannot be evaluated
    // (*result untouched). Null contexts are skipped.
    static int evaluate(const char* text, int* result, Context* first = nullptr, Context* second = nullptr);
};

// The framework's name for it.
int evaluate_bool(const char* text, int* result, Context* first = nullptr, Context* second = nullptr);
