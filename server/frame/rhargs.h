// The command's arguments as the option parser reads them: a copy of the
// client's arguments (the parser consumes its list), the long-only options
// taken out before the parse, and the positional arguments the options
// leave.
//
//   RhArgs argList(rh);
//   bool bypass = argList.TakeFlag("--bypass-exclusive-lock");
//   static const RhLongForm forms[] = {{"--change", "-c", true}};
//   if (!argList.ParseLong(forms, "c:n", Options::ONE | Options::MORE, MsgX::Usage, e)) return;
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

    // Rewrites the long forms among the arguments as their short options,
    // in one pass (a value is never read as an option again).
    void LongToShort(const RhLongForm *forms, int count);
    template <size_t N>
    void LongToShort(const RhLongForm (&forms)[N]) {
        LongToShort(forms, (int)N);
    }

    // Whether a long option ("--name", longer than "--") is left: commands
    // that know their long options answer the rest with their usage.
    bool HasLongOption() const;

    // A command's whole option handling in one call: the long forms
    // rewritten, any other long option refused with the usage (unless the
    // parser is given long options of its own), then the parse. Whether
    // the options parsed.
    bool ParseLong(const RhLongForm *forms, int count, const char *flags, const int *longOpts, int countMask,
                   const ErrorId &usage, Error *e);
    // The same for a command with no long forms left to rewrite (its own
    // long options already taken out).
    bool ParseLong(const char *flags, int countMask, const ErrorId &usage, Error *e) {
        return ParseLong(nullptr, 0, flags, nullptr, countMask, usage, e);
    }
    template <size_t N>
    bool ParseLong(const RhLongForm (&forms)[N], const char *flags, int countMask, const ErrorId &usage, Error *e) {
        return ParseLong(forms, (int)N, flags, nullptr, countMask, usage, e);
    }
    template <size_t N>
    bool ParseLong(const RhLongForm (&forms)[N], const char *flags, const int *longOpts, int countMask,
                   const ErrorId &usage, Error *e) {
        return ParseLong(forms, (int)N, flags, longOpts, countMask, usage, e);
    }

    // Parses the options (countMask: the argument counts allowed,
    // Options::ONE ...); usage is reported on a bad flag or count.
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

    std::vector<StrRef> list;
    std::deque<StrRef> values;   // what TakeValue returned, at stable addresses
    std::deque<StrBuf> spelled;   // short options LongToShort spelled out
};
