#include "api/common/QvGetOpt.h"

#include <cstdlib>
#include <cstring>

#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// A word that starts an option: "-" and at least one letter.
bool optionWord(const char* w) { return w && w[0] == '-' && w[1] != '\0'; }

// Characters that mark a letter's kind and so cannot be letters themselves.
bool marker(char c) { return c == ':' || c == '^' || c == '!' || c == '%' || c == '@' || c == '-'; }

}  // namespace

int QvGetOpt::check_valid_optlist() {
    valid_ = true;
    const char* p = valid_optlist ? valid_optlist : "";
    while (*p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (marker(*p) || c <= ' ' || c >= 0x7f) {
            valid_ = false;
            break;
        }
        ++p;
        if (*p == ':' || *p == '^') {
            ++p;
        } else if (*p == '!') {
            if (p[1] != '%') {
                valid_ = false;
                break;
            }
            p += 2;
        }
    }
    if (!valid_)
        dprintfx(D_ALWAYS, "%s: The option string \"%s\" is not valid.\n", dprintf_command(),
                 valid_optlist ? valid_optlist : "");
    return valid_ ? 0 : -1;
}

QvGetOpt::Kind QvGetOpt::kindOf(char letter) const {
    if (marker(letter) || letter == '\0') return Unknown;
    for (const char* p = valid_optlist; p && *p; ++p) {
        if (*p == letter) {
            if (p[1] == ':') return OneWord;
            if (p[1] == '^') return Words;
            if (p[1] == '!' && p[2] == '%') return Categories;
            return Flag;
        }
        if (p[1] == ':' || p[1] == '^') ++p;
        else if (p[1] == '!') p += 2;
    }
    return Unknown;
}

int QvGetOpt::next(char* opt) {
    arglist.clear();
    concat_arg = 0;
    if (!valid_ || input_argv == nullptr || arg_index >= input_argc || input_argv[arg_index] == nullptr) return -1;

    const char* word = input_argv[arg_index];
    if (chr_index == 1 && !optionWord(word)) {
        while (arg_index < input_argc && input_argv[arg_index] && !optionWord(input_argv[arg_index]))
            arglist.insert(string(input_argv[arg_index++]));
        current_opt = letter_ = '@';
        if (opt) *opt = current_opt;
        return 0;
    }

    const char letter = word[chr_index++];
    const char* rest = word + chr_index;
    const Kind kind = kindOf(letter);
    letter_ = letter;
    current_opt = kind == Unknown ? '?' : letter;
    if (opt) *opt = current_opt;

    if (kind == Unknown || kind == Flag) {
        if (*rest == '\0') {
            ++arg_index;
            chr_index = 1;
        }
        return 0;
    }

    // A value-taking letter ends its word.
    ++arg_index;
    chr_index = 1;
    if (*rest != '\0') {
        arglist.insert(string(rest));
        concat_arg = 1;
    }
    auto more = [this] { return arg_index < input_argc && input_argv[arg_index] != nullptr; };
    switch (kind) {
    case OneWord:
        if (!concat_arg && more() && !optionWord(input_argv[arg_index])) arglist.insert(string(input_argv[arg_index++]));
        break;
    case Words:
        while (more() && !optionWord(input_argv[arg_index])) arglist.insert(string(input_argv[arg_index++]));
        break;
    case Categories:
        while (more() && input_argv[arg_index][0] == '%') arglist.insert(string(input_argv[arg_index++]));
        break;
    default:
        break;
    }
    return 0;
}

void QvGetOpt::skipWord() {
    if (chr_index > 1) {
        ++arg_index;
        chr_index = 1;
    }
}

char** QvGetOpt::list() {
    const int n = arglist.size();
    if (n == 0) return nullptr;
    auto** out = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    if (out == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) out[i] = strdup(arglist[i].data());
    return out;
}

string QvGetOpt::value() { return arglist.size() > 0 ? arglist[0] : string(); }

void QvGetOpt::freelist(char*** l) {
    if (l == nullptr || *l == nullptr) return;
    for (char** p = *l; *p; ++p) std::free(*p);
    std::free(*l);
    *l = nullptr;
}
