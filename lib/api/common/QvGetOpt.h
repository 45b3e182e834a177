#pragma once
// The commands' option parser.
//
// The option string lists the letters a command takes:
//
//   "x"    a flag: next delivers 'x'
//   "x:"   takes one value word: list gives it as a one-word list, value as
//          a string
//   "x^"   takes the words after it up to the next word that begins with
//          "-" (or the end of the line)
//   "x!%"  takes the category words after it, each beginning with "%"
//
// Words that follow no option are delivered under '@', with their words in
// list (they run up to the next word that begins with "-").
//
// Where the grammar leaves it open, this parser does as follows:
//   - flag letters may be grouped: "-lW" is "-l -W";
//   - a value-taking letter takes the rest of its word when there is one:
//     "-uroot" is "-u root" (concat_arg is then 1); for "^" and "!%" that
//     rest is the first of the words;
//   - a ":" letter takes the next word only when it does not begin with
//     "-": "-u -d" gives 'u' with no value (list is null) and then 'd';
//   - a lone "-" is a bare word, delivered under '@';
//   - a letter outside the option string comes back as '?' (the commands
//     treat it as "any other letter"); the letters grouped after it are
//     still delivered.
// An option string that is not of these forms is reported and parses
// nothing: next returns -1 at once.
#include "util/String.h"
#include "util/Vector.h"

class QvGetOpt {
public:
    QvGetOpt(int argc, char** argv, const char* optlist)
        : input_argc(argc), input_argv(argv), valid_optlist(optlist), current_opt(' '), arglist(0, 5),
          concat_arg(0), arg_index(1), chr_index(1) {
        check_valid_optlist();
    }
    QvGetOpt(const QvGetOpt&) = delete;
    QvGetOpt& operator=(const QvGetOpt&) = delete;

    // Stores the next option letter in *opt (and current_opt): 0, or -1
    // when the command line is exhausted.
    int next(char* opt);
    // The current option's words as a newly allocated null-terminated array
    // of newly allocated strings; null when it has none. Give it back with
    // freelist.
    char** list();
    // The current option's first word; empty when it has none.
    string value();
    // Frees a list from list() and nulls the caller's pointer.
    void freelist(char*** l);
    // 0 when the option string is of the forms above, else -1 (reported).
    int check_valid_optlist();

    char currentOpt() const { return current_opt; }
    // The letter as the command line wrote it (current_opt is '?' for a
    // letter outside the option string); '@' for bare words.
    char letter() const { return letter_; }
    // Leaves the rest of the current word unread (a pass that does not know
    // a letter cannot tell whether the rest is its value).
    void skipWord();
    // Whether the current option's value came from the rest of its word.
    int concatArg() const { return concat_arg; }
    // The word the parser reads next (null at the end of the line): after
    // an option without words, tells "at the end" from "another option".
    const char* nextWord() const { return arg_index < input_argc ? input_argv[arg_index] : nullptr; }

private:
    enum Kind { Unknown, Flag, OneWord, Words, Categories };
    Kind kindOf(char letter) const;

    int input_argc;
    char** input_argv;
    const char* valid_optlist;
    char current_opt;
    Vector<string> arglist;
    int concat_arg;
    int arg_index;
    int chr_index;
    bool valid_ = true;
    char letter_ = ' ';
};
