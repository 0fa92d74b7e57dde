// The command's arguments as the option parser reads them: a copy of the
// client's arguments (the parser consumes its list), the command's long
// options read as its table and its parser codes say, and the positional
// arguments the options leave.
//
//   enum : int { BypassLock = RhLong::Own };
//   static const RhLong longs[] = {
//       {"--change", 'c', RhLong::Letter, true},
//       {"--bypass-exclusive-lock", BypassLock, RhLong::Flag},
//   };
//   static const int codes[] = {'n'};   // "--preview", the program-wide table's
//   RhArgs argList(rh);
//   if (!argList.Parse(longs, codes, "c:n", Options::ONE | Options::MORE, MsgX::Usage, e)) return;
//   ... argList.opts['c'], argList.Taken(BypassLock), argList.argc, argList.argv ...
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/options.h"
#include "support/strbuf.h"

class Rh;

// One long option of a command ("--name", with its dashes) and how the
// command takes it. Each way keeps the answers the command has always
// given for it. The option parser's own long options are not named here:
// the command gives their codes, and their names are the program-wide
// table's (support/options.cc, support/cmdlongoptions.cc).
struct RhLong {
    enum How : unsigned char {
        // Rewritten as its letter (code) wherever it stands, before the
        // parse; with value, "--name=V" is also the letter and V.
        Letter,
        // Taken out wherever it stands, before anything else is read, and
        // answered by Taken(code) (code: Own and up, or an LO_* code):
        // "--name" alone;
        Flag,
        // "--name=V" or "--name V" (one without a value left is dropped and
        // not counted);
        Value,
        // "--name=V" only, V possibly empty;
        Assigned,
        // "--name=V" only, V not empty ("--name=" stays for the parser).
        Filled,
    };
    // The first code a command may give its own taken options.
    static constexpr int Own = 0x1000;

    const char *name;
    int code;
    How how;
    bool value = false;
};

class RhArgs {
public:
    explicit RhArgs(Rh *rh);
    RhArgs(const RhArgs &) = delete;
    RhArgs &operator=(const RhArgs &) = delete;

    // Takes out the first argument (a sub-command word already read).
    void DropFirst();

    // What Parse does with a long option its table does not name.
    enum class OtherLong {
        // Refused with the usage alone, wherever it stands.
        Usage,
        // Left to the parser: before the file arguments it is an invalid
        // option, after them a file argument.
        Parser,
    };

    // A command's whole option handling in one call: its taken long
    // options taken out (in one pass), the letters' long forms
    // rewritten (in one pass: a value is never read as an option again),
    // any other long option answered as `other` says, then the parse
    // (countMask: the argument counts allowed, Options::ONE ...; usage is
    // reported on a bad flag or count). Whether the options parsed.
    bool Parse(std::span<const RhLong> longs, OtherLong other, const char *flags, int countMask, const ErrorId &usage,
               Error *e) {
        return Read(longs, {}, other, flags, countMask, usage, e);
    }
    bool Parse(std::span<const RhLong> longs, const char *flags, int countMask, const ErrorId &usage, Error *e) {
        return Read(longs, {}, OtherLong::Parser, flags, countMask, usage, e);
    }
    // The same with the option parser's own long options: codes, letters
    // or long-only codes (LO_*), each standing for every name the
    // program-wide table gives it. They are read among the leading options
    // only (after the file arguments one is a file argument) and named
    // "-name" in the parser's errors; any other long option is left to the
    // parser.
    bool Parse(std::span<const RhLong> longs, std::span<const int> codes, const char *flags, int countMask,
               const ErrorId &usage, Error *e) {
        return Read(longs, codes, OtherLong::Parser, flags, countMask, usage, e);
    }
    bool Parse(std::span<const int> codes, const char *flags, int countMask, const ErrorId &usage, Error *e) {
        return Read({}, codes, OtherLong::Parser, flags, countMask, usage, e);
    }
    // For a command without long options, or a second parse over what is
    // left: a long option is an invalid option.
    void Parse(const char *flags, int countMask, const ErrorId &usage, Error *e);

    // Takes the taken options out now, for a command whose usage depends
    // on them (Parse then finds none left to take).
    void TakeOut(std::span<const RhLong> longs);

    // After Parse: a taken option's value (empty for a Flag; the last
    // one's when given again), or null when it was not given.
    const StrPtr *Taken(int code) const;

    // Whether the long option name ("--repo") stands among the arguments,
    // alone or with "=V", before a "--" (for a command that hands
    // itself to another by its options before reading them).
    bool Names(const char *name) const;

    // After Parse: every argument it was given, options and all, with the
    // long forms rewritten and the taken ones out (what a schedule keeps
    // to run the command again).
    int GivenCount() const { return (int)list.size(); }
    const StrPtr *Given() const { return list.data(); }

    Options opts;
    // Before the parse every argument left, after it the positional ones.
    int argc = 0;
    StrPtr *argv = nullptr;

private:
    bool Read(std::span<const RhLong> longs, std::span<const int> codes, OtherLong other, const char *flags,
              int countMask, const ErrorId &usage, Error *e);
    void Reset();
    // A taken option's value, the last one's when given again.
    void Keep(int code, const StrPtr &value);
    // Rewrites the letters' long forms among the arguments as their short
    // options.
    void LongToShort(std::span<const RhLong> longs);
    // Whether a long option ("--name", longer than "--") is left.
    bool HasLongOption() const;

    std::vector<StrRef> list;
    std::deque<StrBuf> spelled;   // short options LongToShort spelled out
    std::vector<std::pair<int, StrBuf>> taken;
};
