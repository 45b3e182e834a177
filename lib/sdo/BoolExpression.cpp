/*
 * Evaluates a textual condition to 0 or 1, reading names in it from up to two contexts. A
 * recursive descent parser computes values while it parses, with no tree in between: each level
 * calls the next tighter one, from || through &&, !, comparison, + and -, * and /, unary minus,
 * down to literals, names and parentheses. The levels share one read position that only moves
 * forward, and a false return from any of them ends the whole evaluation.
 */
#include "sdo/BoolExpression.h"

#include "sdo/AttributeTable.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Either a number or a string. Truth values are the numbers 1 and 0, so the result of a comparison
// can be used in arithmetic.
struct Value {
    bool is_string = false;
    double num = 0.0;
    std::string text;
};

class Parser {
public:
    Parser(const char* text, Context* a, Context* b) : p_(text), ctx_{a, b} {}

    // Succeeds only when the whole text is consumed: "1 2" parses 1 and then fails on the leftover
    // 2.
    bool run(Value& out) {
        if (!orExpr(out)) return false;
        skip();
        return *p_ == '\0';
    }

private:
    void skip() {
        while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
    }
    // Skips blanks, then consumes the token only on a match; a failed attempt leaves the position
    // at the next nonblank character, so callers can try another token.
    bool take(const char* tok) {
        skip();
        size_t n = std::strlen(tok);
        if (std::strncmp(p_, tok, n) != 0) return false;
        p_ += n;
        return true;
    }
    // A string has no truth value, so using one with !, && or || fails the expression.
    static bool truth(const Value& v, bool& out) {
        if (v.is_string) return false;
        out = v.num != 0.0;
        return true;
    }
    static Value num(double d) {
        Value v;
        v.num = d;
        return v;
    }

    bool orExpr(Value& out) {
        if (!andExpr(out)) return false;
        while (take("||")) {
            Value rhs;
            bool l, r;
            // The right side is parsed and evaluated even when the left already decides, so "1 ||
            // x" fails when x cannot be resolved.
            if (!andExpr(rhs) || !truth(out, l) || !truth(rhs, r)) return false;
            out = num((l || r) ? 1 : 0);
        }
        return true;
    }
    bool andExpr(Value& out) {
        if (!notExpr(out)) return false;
        while (take("&&")) {
            Value rhs;
            bool l, r;
            if (!notExpr(rhs) || !truth(out, l) || !truth(rhs, r)) return false;
            out = num((l && r) ? 1 : 0);
        }
        return true;
    }
    // Binds looser than comparison: "!1 == 2" is !(1 == 2), which gives 1. The test for '=' keeps
    // "!=" from being taken as a negation.
    bool notExpr(Value& out) {
        skip();
        if (p_[0] == '!' && p_[1] != '=') {
            ++p_;
            Value v;
            bool t;
            if (!notExpr(v) || !truth(v, t)) return false;
            out = num(t ? 0 : 1);
            return true;
        }
        return compare(out);
    }
    // Takes at most one operator, so "1 < 2 < 3" fails on the leftover "< 3". Without an operator
    // the operand passes through unchanged, strings included.
    bool compare(Value& out) {
        if (!sum(out)) return false;
        // The two-character operators come first; otherwise "<" would match the start of "<=" and
        // leave "=" as a bad operand.
        static const char* const ops[] = {"==", "!=", "<=", ">=", "<", ">"};
        for (const char* op : ops) {
            if (!take(op)) continue;
            Value rhs;
            // A number and a string never compare, not even with == or !=; the expression fails
            // instead.
            if (!sum(rhs) || rhs.is_string != out.is_string) return false;
            int c;
            if (out.is_string) c = out.text.compare(rhs.text);
            else c = out.num < rhs.num ? -1 : (out.num > rhs.num ? 1 : 0);
            bool r = false;
            if (!std::strcmp(op, "==")) r = c == 0;
            else if (!std::strcmp(op, "!=")) r = c != 0;
            else if (!std::strcmp(op, "<=")) r = c <= 0;
            else if (!std::strcmp(op, ">=")) r = c >= 0;
            else if (!std::strcmp(op, "<")) r = c < 0;
            else r = c > 0;
            out = num(r ? 1 : 0);
            return true;
        }
        return true;
    }
    // Looping rather than recursing on the right makes it left associative: 10 - 4 - 3 is 6 - 3 =
    // 3.
    bool sum(Value& out) {
        if (!product(out)) return false;
        for (;;) {
            skip();
            char op = *p_;
            if (op != '+' && op != '-') return true;
            ++p_;
            Value rhs;
            if (!product(rhs) || out.is_string || rhs.is_string) return false;
            out = num(op == '+' ? out.num + rhs.num : out.num - rhs.num);
        }
    }
    bool product(Value& out) {
        if (!unary(out)) return false;
        for (;;) {
            skip();
            char op = *p_;
            if (op != '*' && op != '/' && op != '%') return true;
            ++p_;
            Value rhs;
            if (!unary(rhs) || out.is_string || rhs.is_string) return false;
            if (op == '*') {
                out = num(out.num * rhs.num);
            } else {
                // A zero divisor fails the expression for both / and %.
                if (rhs.num == 0.0) return false;
                // The remainder works on fractions and takes the sign of the left operand: 7.5 % 2
                // is 1.5 and -7 % 3 is -1.
                out = num(op == '/' ? out.num / rhs.num : std::fmod(out.num, rhs.num));
            }
        }
    }
    bool unary(Value& out) {
        skip();
        if (*p_ == '-') {
            ++p_;
            if (!unary(out) || out.is_string) return false;
            out.num = -out.num;
            return true;
        }
        return primary(out);
    }
    bool primary(Value& out) {
        skip();
        const char c = *p_;
        if (c == '(') {
            ++p_;
            if (!orExpr(out)) return false;
            return take(")");
        }
        if (c == '"') {
            // The string runs to the next double quote; there are no escapes, so it cannot contain
            // one.
            const char* end = std::strchr(p_ + 1, '"');
            if (end == nullptr) return false;
            out = Value();
            out.is_string = true;
            out.text.assign(p_ + 1, end);
            p_ = end + 1;
            return true;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(p_[1])))) {
            char* end = nullptr;
            double d = std::strtod(p_, &end);
            if (end == p_) return false;
            p_ = end;
            out = num(d);
            return true;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            const char* start = p_;
            while (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '_') ++p_;
            std::string name(start, p_);
            // Tested before the contexts, so an attribute named T or F cannot be reached from an
            // expression.
            if (name == "T") {
                out = num(1);
                return true;
            }
            if (name == "F") {
                out = num(0);
                return true;
            }
            return lookup(name, out);
        }
        return false;
    }
    // The first context whose table lists the name decides. If its fetch or conversion then fails,
    // the lookup fails without trying the second.
    bool lookup(const std::string& name, Value& out) {
        for (Context* c : ctx_) {
            if (c == nullptr || c->attributeTable().find(name.c_str()) == nullptr) continue;
            Element* e = c->fetch(name.c_str());
            if (e == nullptr) return false;
            bool ok = true;
            if (e->sub_type() == QV_StringType) {
                String s;
                e->to_string(s);
                out = Value();
                out.is_string = true;
                out.text = s.data();
            } else {
                double d = 0.0;
                ok = e->to_float(d) != 0;
                out = num(d);
            }
            // The text or number has been copied into out by now, so the fetched element can go,
            // also when the conversion failed.
            e->deallocate();
            return ok;
        }
        return false;
    }

    const char* p_;
    Context* ctx_[2];
};

}  // namespace

// Returns 0 when the condition could be evaluated, with its truth in *result, and -1 otherwise,
// leaving *result untouched. A condition that is merely false therefore returns 0 too. A final
// value that is a string counts as a failure.
int BoolExpression::evaluate(const char* text, int* result, Context* first, Context* second) {
    if (text == nullptr || result == nullptr) return -1;
    Parser parser(text, first, second);
    Value v;
    if (!parser.run(v) || v.is_string) return -1;
    *result = v.num != 0.0 ? 1 : 0;
    return 0;
}

int evaluate_bool(const char* text, int* result, Context* first, Context* second) {
    return BoolExpression::evaluate(text, result, first, second);
}
