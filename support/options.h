// Options: the flags of a command line or of a command's arguments.
//
// Short-option string: each letter is a flag; after a letter
//   ":"  the flag takes a value (rest of the word, else the next word)
//   "#"  the same, and the value must be a non-negative integer
//   "."  an optional value, only attached ("-m2"; "-m" alone is empty)
//   "+"  the next single character is the value, recorded as the
//        sub-flag too ("m+" reads "-m1"); "+:" then also takes a value
//        ("I+:" reads "-Id text" as I, sub-flag d, value "text")
// Flags without a value may be grouped ("-af").
//
// Long options ("--name", "--name=value") come from one program-wide table
// that later layers extend at start-up, and a long option is accepted only
// when the command lists its code (every name the table gives the code).
// A code below 128 is the short letter the long option stands for
// ("--preview" is 'n', code 110) and its value follows the short-option
// string; other codes are long-only.
//
// Count mask (remaining arguments after the flags): 0x01 one, 0x02 two,
// 0x04 three, 0x08 more than three, 0x10 none; 0x20 turns no argument into
// one absent argument (count 1, argv[0] null). A count outside the mask
// reports "Unexpected arguments." when the mask allows none (0x10), else
// "Missing/wrong number of arguments."; every failure then adds the usage
// message.
#pragma once

#include <span>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

struct LongOption {
    const char *name;
    int code;
    int kind;   // LongOption::Kind, for long-only codes
    enum Kind { NONE = 0, VALUE = 1, OPTIONAL = 2 };
};

// Long-only codes of the built-in table.
enum LongOptionCode {
    LO_NO_REJOURNAL = 2001,
    LO_DURABLE_ONLY = 2010,
    LO_NON_ACKNOWLEDGING = 2011,
    LO_BATCH = 2015,
    LO_TRIGGER = 2033,
    LO_MIN_SIZE = 2036,
    LO_MAX_SIZE = 2037,
    LO_EXISTS = 2100,
    LO_ME = 2101,
    LO_CLIENT_TYPE = 2102,
    LO_PID_FILE = 2103,
    LO_DAEMONSAFE = 2104,
    LO_FROM = 2105,
    LO_TO = 2106,
    LO_SHOW_FILES = 2107,
    LO_IGNORE_CHANGEVIEW = 2108,
    LO_REMOTE_USER = 2109,
};

class Options {
public:
    static constexpr int MaxOpts = 256;
    enum CountBits { ONE = 0x01, TWO = 0x02, THREE = 0x04, MORE = 0x08, NONE = 0x10, NONE_AS_ONE = 0x20 };
    static constexpr int ANY = NONE | ONE | TWO | THREE | MORE;   // any number of arguments

    // longOpts: accepted codes ending with 0 (null: none).
    void Parse(int &argc, char **&argv, const char *opts, const int *longOpts, int countMask, const ErrorId &usage,
               Error *e);
    void Parse(int &argc, char **&argv, const char *opts, int countMask, const ErrorId &usage, Error *e) {
        Parse(argc, argv, opts, nullptr, countMask, usage, e);
    }
    void Parse(int &argc, StrPtr *&argv, const char *opts, const int *longOpts, int countMask, const ErrorId &usage,
               Error *e);
    void Parse(int &argc, StrPtr *&argv, const char *opts, int countMask, const ErrorId &usage, Error *e) {
        Parse(argc, argv, opts, nullptr, countMask, usage, e);
    }
    // The same with the accepted codes as a list (no 0 at its end).
    void Parse(int &argc, StrPtr *&argv, const char *opts, std::span<const int> codes, int countMask,
               const ErrorId &usage, Error *e);
    // Records the leading flags it knows and skips the rest; reports
    // nothing (the Error of the second forms is left alone).
    void PreScan(int argc, char **argv, const char *opts, const int *longOpts);
    void PreScan(int argc, char **argv, const char *opts, const int *longOpts, Error *) {
        PreScan(argc, argv, opts, longOpts);
    }
    void PreScan(int argc, StrPtr *argv, const char *opts, const int *longOpts, Error *e = nullptr);

    // The value of an occurrence of a flag letter or long code (sub-flag 0:
    // any); an empty text for a flag without value; null when absent.
    const StrPtr *GetValue(int opt, int subopt = 0, int occurrence = 0) const;
    const StrPtr *operator[](int opt) const { return GetValue(opt); }
    int Count() const { return (int)flags.size(); }

    // The i-th flag parsed, in order; false past the last.
    // "-", the letter, the sub-flag letter, a blank and the value
    // ("--name" for a long-only code); false past the last.
    bool GetOption(int i, StrBuf &text) const;
    // The i-th flag's letters ("p", "In"; "-pid-file" for a long-only
    // code) and value; false past the last.
    bool GetFlag(int i, StrBuf &letters, const StrPtr *&value) const;

    // The program-wide long options: built-in ones, then those added.
    static void AddLongOptions(const LongOption *table);   // ends with a null name; start-up only
    static const LongOption *FindLong(const StrPtr &name);
    static const LongOption *FindLong(int code);

private:
    struct Flag {
        int opt;
        int sub;
        StrBuf value;
    };
    template <class Args>
    void Run(Args &a, const char *opts, std::span<const int> codes, int countMask, const ErrorId &usage, Error *e,
             bool lenient);

    std::vector<Flag> flags;
};
