// The command's arguments as the option parser reads them: a copy of the
// client's arguments (the parser consumes its list), the long-only options
// taken out before the parse, and the positional arguments the options
// leave.
//
//   RhArgs argList(rh);
//   bool bypass = argList.TakeFlag("--bypass-exclusive-lock");
//   static const RhLongForm forms[] = {{"--change", "-c", true}};
//   if (!argList.ParseLong(forms, "c:n", Options::ONE | Options::MORE, MsgX::Usage, e)) return;
//   (or ParseLong(forms, RhArgs::OtherLong::Parser, ...) to leave other
//   long options to the parser)
//   ... argList.opts['c'], argList.argc, argList.argv ...
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "support/error.h"
#include "support/options.h"
#include "support/strbuf.h"

class Rh;

// A long form of a short option: "--name" stands for flag ("-x", or "x"
// for the same); for an option with a value, "--name=VALUE" also stands
// for flag and VALUE.
struct RhLongForm {
    const char *name;
    const char *flag;
    bool value;
};

class RhArgs {
public:
    explicit RhArgs(Rh *rh);
    RhArgs(const RhArgs &) = delete;
    RhArgs &operator=(const RhArgs &) = delete;

    // Takes out the first argument (a sub-command word already read).
    void DropFirst();
    // Takes out every argument equal to name; whether there was one.
    bool TakeFlag(const char *name);
    // Takes out every argument that begins with prefix ("--remote=") and is
    // longer than minLength; the text after the prefix of the last one, or
    // null when there was none. Shorter ones stay for the parser to refuse.
    const StrPtr *TakeValue(const char *prefix, int minLength = 0);
    // Takes out every "--name" (name given with its dashes) and whether
    // there was one. With value, each takes its value as "--name=V" or as
    // the next argument; one without a value left is dropped and not
    // counted. value gets the last one's.
    bool TakeLong(const char *name, StrBuf *value);

    // What ParseLong does with a long option ("--name") its forms do not
    // name.
    enum class OtherLong {
        // Refused with the usage alone, wherever it stands.
        Usage,
        // Left to the parser: before the file arguments it is an invalid
        // option, after them a file argument.
        Parser,
    };

    // A command's whole option handling in one call: the long forms
    // rewritten (in one pass: a value is never read as an option again),
    // any other long option answered as `other` says, then the parse.
    // Whether the options parsed.
    bool ParseLong(const RhLongForm *forms, int count, OtherLong other, const char *flags, const int *longOpts,
                   int countMask, const ErrorId &usage, Error *e);
    // The same for a command with no long forms left to rewrite (its own
    // long options already taken out).
    bool ParseLong(const char *flags, int countMask, const ErrorId &usage, Error *e) {
        return ParseLong(nullptr, 0, OtherLong::Usage, flags, nullptr, countMask, usage, e);
    }
    template <size_t N>
    bool ParseLong(const RhLongForm (&forms)[N], const char *flags, int countMask, const ErrorId &usage, Error *e) {
        return ParseLong(forms, (int)N, OtherLong::Usage, flags, nullptr, countMask, usage, e);
    }
    template <size_t N>
    bool ParseLong(const RhLongForm (&forms)[N], OtherLong other, const char *flags, int countMask,
                   const ErrorId &usage, Error *e) {
        return ParseLong(forms, (int)N, other, flags, nullptr, countMask, usage, e);
    }
    // A parser given long options of its own is left every long option.
    template <size_t N>
    bool ParseLong(const RhLongForm (&forms)[N], const char *flags, const int *longOpts, int countMask,
                   const ErrorId &usage, Error *e) {
        return ParseLong(forms, (int)N, OtherLong::Parser, flags, longOpts, countMask, usage, e);
    }

    // After ParseLong: every argument it was given, options and all, with
    // the long forms rewritten (what a schedule keeps to run the command
    // again).
    int GivenCount() const { return (int)list.size(); }
    const StrPtr *Given() const { return list.data(); }

    // Parses the options (countMask: the argument counts allowed,
    // Options::ONE ...); usage is reported on a bad flag or count. For a
    // command without long forms, or a second parse over what is left.
    void Parse(const char *flags, const int *longOpts, int countMask, const ErrorId &usage, Error *e);
    void Parse(const char *flags, int countMask, const ErrorId &usage, Error *e) {
        Parse(flags, nullptr, countMask, usage, e);
    }

    Options opts;
    // Before the parse every argument left, after it the positional ones.
    int argc = 0;
    StrPtr *argv = nullptr;

private:
    void Reset();
    // Rewrites the long forms among the arguments as their short options.
    void LongToShort(const RhLongForm *forms, int count);
    // Whether a long option ("--name", longer than "--") is left.
    bool HasLongOption() const;

    std::vector<StrRef> list;
    std::deque<StrRef> values;   // what TakeValue returned, at stable addresses
    std::deque<StrBuf> spelled;   // short options LongToShort spelled out
};
