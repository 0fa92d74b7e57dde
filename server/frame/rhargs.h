// The command's arguments as the option parser reads them: a copy of the
// client's arguments (the parser consumes its list), the long-only options
// taken out before the parse, and the positional arguments the options
// leave.
//
//   RhArgs argList(rh);
//   bool bypass = argList.TakeFlag("--bypass-exclusive-lock");
//   argList.Parse("c:n", longOpts, Options::ONE | Options::MORE, MsgX::Usage, e);
//   if (e->Test()) return;
//   ... argList.opts['c'], argList.argc, argList.argv ...
#pragma once

#include <deque>
#include <vector>

#include "support/error.h"
#include "support/options.h"
#include "support/strbuf.h"

class Rh;

class RhArgs {
public:
    explicit RhArgs(Rh *rh);
    RhArgs(const RhArgs &) = delete;
    RhArgs &operator=(const RhArgs &) = delete;

    // Takes out every argument equal to name; whether there was one.
    bool TakeFlag(const char *name);
    // Takes out every argument that begins with prefix ("--remote=") and is
    // longer than minLength; the text after the prefix of the last one, or
    // null when there was none. Shorter ones stay for the parser to refuse.
    const StrPtr *TakeValue(const char *prefix, int minLength = 0);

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
};
