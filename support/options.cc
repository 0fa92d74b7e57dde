/*
 * Turns the leading flag words of an argument list into recorded entries of code, sub-flag and
 * value. The Parse and PreScan forms wrap their list in CharArgs or PtrArgs and hand it to one
 * parser, Run. Parse moves the caller's argc and argv past the flags, reports the first problem
 * and checks how many arguments remain; PreScan does neither and works on its own cursor. Long
 * names come from the built-in table and then from the process-wide added tables, so those must be
 * registered before parsing. Entries pile up in flags, which Run does not clear, and the getters
 * read them back.
 */
#include "support/options.h"

#include <cstring>

#include "support/msgsupport.h"

// Long names the commands use; codes below 128 are the short letter.
static const LongOption builtinLong[] = {
    // clang-format off
    {"all", 'a', LongOption::NONE},
    {"accept-flags", 'a', LongOption::NONE},
    {"active", 'A', LongOption::NONE},
    {"create", 'c', LongOption::NONE},
    {"delete", 'd', LongOption::NONE},
    {"depot-type", 't', LongOption::NONE},
    {"expression", 'e', LongOption::NONE},
    {"filter", 'F', LongOption::NONE},
    {"force", 'f', LongOption::NONE},
    {"groups", 'g', LongOption::NONE},
    {"host", 'h', LongOption::NONE},
    {"input", 'i', LongOption::NONE},
    {"increment", 'i', LongOption::NONE},
    {"max", 'm', LongOption::NONE},
    {"no-case-expression", 'E', LongOption::NONE},
    {"output", 'o', LongOption::NONE},
    {"output-base", 'o', LongOption::NONE},
    {"parent", 'P', LongOption::NONE},
    {"preview", 'n', LongOption::NONE},
    {"print", 'p', LongOption::NONE},
    {"quiet", 'q', LongOption::NONE},
    {"serverid", 's', LongOption::NONE},
    {"short", 's', LongOption::NONE},
    {"show-time", 't', LongOption::NONE},
    {"status", 's', LongOption::NONE},
    {"stream", 'S', LongOption::NONE},
    {"tags", 'T', LongOption::NONE},
    {"test", 't', LongOption::NONE},
    {"type", 't', LongOption::NONE},
    {"unload", 'U', LongOption::NONE},
    {"update", 'U', LongOption::NONE},
    {"user", 'u', LongOption::NONE},
    {"users", 'u', LongOption::NONE},
    {"virtual", 'v', LongOption::NONE},
    {"verbose", 'v', LongOption::NONE},
    {"no-rejournal", LO_NO_REJOURNAL, LongOption::NONE},
    {"durable-only", LO_DURABLE_ONLY, LongOption::NONE},
    {"non-acknowledging", LO_NON_ACKNOWLEDGING, LongOption::NONE},
    {"batch", LO_BATCH, LongOption::VALUE},
    {"trigger", LO_TRIGGER, LongOption::VALUE},
    {"min-size", LO_MIN_SIZE, LongOption::VALUE},
    {"max-size", LO_MAX_SIZE, LongOption::VALUE},
    {"exists", LO_EXISTS, LongOption::NONE},
    {"me", LO_ME, LongOption::NONE},
    {"client-type", LO_CLIENT_TYPE, LongOption::VALUE},
    {"pid-file", LO_PID_FILE, LongOption::OPTIONAL},
    {"daemonsafe", LO_DAEMONSAFE, LongOption::NONE},
    {"from", LO_FROM, LongOption::VALUE},
    {"to", LO_TO, LongOption::VALUE},
    {"show-files", LO_SHOW_FILES, LongOption::NONE},
    {"ignore-changeview", LO_IGNORE_CHANGEVIEW, LongOption::NONE},
    {"remote-user", LO_REMOTE_USER, LongOption::VALUE},
    {nullptr, 0, 0},
    // clang-format on
};

// A function-local static is built on first use, so a table can be registered from another file's
// static initialiser whatever the initialisation order.
static std::vector<const LongOption *> &AddedTables() {
    static std::vector<const LongOption *> t;
    return t;
}

// Only the pointer is kept, so the table must stay alive for as long as options are parsed or
// looked up.
void Options::AddLongOptions(const LongOption *table) { AddedTables().push_back(table); }

// Returns the first entry that satisfies match, or null. Built-in entries come before added ones,
// and added tables follow in order of registration, so an earlier entry hides a later one with the
// same name or code.
template <class F>
static const LongOption *EachLong(F match) {
    for (const LongOption *o = builtinLong; o->name; ++o)
        if (match(*o)) return o;
    for (const LongOption *t : AddedTables())
        for (const LongOption *o = t; o->name; ++o)
            if (match(*o)) return o;
    return nullptr;
}

// Ignores which codes a command accepts; Run does its own search for that reason.
const LongOption *Options::FindLong(const StrPtr &name) {
    return EachLong([&](const LongOption &o) { return name == o.name; });
}

// For a letter, the first long name that stands for it.
const LongOption *Options::FindLong(int code) {
    // Several names can share a code: 's' yields "serverid", not "short" or "status", because it
    // stands first in the table.
    return EachLong([&](const LongOption &o) { return o.code == code; });
}

namespace {

// The argument list of either form, with a cursor.
struct CharArgs {
    // References to the caller's variables, so Next also moves the caller's list.
    int &argc;
    char **&argv;
    int Left() const { return argc; }
    // A null word reads as empty text, which ends the flag loop in Run.
    StrRef Word() const { return StrRef(argv[0] ? argv[0] : ""); }
    void Next() {
        --argc;
        ++argv;
    }
    void Absent() {
        // Static because the caller keeps using argv after the parse. The second null serves as
        // argv[argc], as in the list main receives.
        static char *absent[2] = {nullptr, nullptr};
        argc = 1;
        argv = absent;
    }
};

struct PtrArgs {
    int &argc;
    StrPtr *&argv;
    int Left() const { return argc; }
    StrRef Word() const { return StrRef(argv[0].Text() ? argv[0] : StrRef("")); }
    void Next() {
        --argc;
        ++argv;
    }
    void Absent() {
        static StrPtr absent[1];
        argc = 1;
        argv = absent;
    }
};

// The codes of a list ending with 0 (null: none).
std::span<const int> Codes(const int *longOpts) {
    // The null test comes first, so a null list gives an empty span. A list of 'a', 2103, 0 gives
    // a length of 2.
    size_t n = 0;
    while (longOpts && longOpts[n]) ++n;
    return {longOpts, n};
}

bool Accepted(std::span<const int> codes, int code) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

// Empty text fails, and so does a sign, so "-5" is refused as a value.
bool AllDigits(const StrPtr &v) {
    if (!v.Length()) return false;
    for (int i = 0; i < v.Length(); ++i)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

}   // namespace

// Each flag word is consumed before it is examined, so after a failure the caller's list already
// stands past the offending word. Entries recorded before the failure stay in flags.
template <class Args>
void Options::Run(Args &a, const char *opts, std::span<const int> codes, int countMask, const ErrorId &usage, Error *e,
                  bool lenient) {
    // Sets the specific message first and the usage message second. It does not stop the parse:
    // each call site decides whether to return or, in lenient mode, go on.
    auto fail = [&](const ErrorId &id, const StrPtr &option) {
        if (lenient) return;
        e->Set(id) << option;
        e->Set(usage);
    };
    // Returns false once MaxOpts entries exist, and the call sites then end the parse.
    auto record = [&](int opt, int sub, const StrPtr &value) {
        if ((int)flags.size() >= MaxOpts) {
            if (!lenient) e->Set(usage);
            return false;
        }
        flags.push_back(Flag{opt, sub, StrBuf(value)});
        return true;
    };
    // A command that takes no flags at all keeps words such as "-x" as plain arguments.
    bool parseFlags = (opts && *opts) || !codes.empty();
    while (parseFlags && a.Left() > 0) {
        StrRef w = a.Word();
        // A lone "-" is an argument and ends the flags, like the first word without a dash.
        if (w.Length() < 2 || w[0] != '-') break;
        a.Next();
        if (w[1] == '-') {
            // --name or --name=value
            StrRef body(w.Text() + 2, w.Length() - 2);
            // Splits at the first '=', so "--trigger=a=b" gives the name "trigger" and the value
            // "a=b".
            const char *eq = (const char *)memchr(body.Text(), '=', (size_t)body.Length());
            StrRef name(body.Text(), eq ? (int)(eq - body.Text()) : body.Length());
            StrBuf shown("-");
            shown.Append(name);
            // A name may stand for different letters in different
            // commands ("--owner"): the one this command takes wins.
            const LongOption *lo =
                EachLong([&](const LongOption &o) { return name == o.name && Accepted(codes, o.code); });
            if (!lo) {
                fail(MsgSupport::OptionInvalid, shown);
                if (lenient) continue;
                return;
            }
            int kind = lo->kind;
            bool isInt = false;
            // For a letter code the table's kind is ignored and the marker after the letter in
            // opts decides: with "m#", "--max" needs a value made of digits.
            if (lo->code < 128) {
                const char *s = opts ? strchr(opts, lo->code) : nullptr;
                kind = LongOption::NONE;
                if (s && (s[1] == ':' || s[1] == '#')) kind = LongOption::VALUE, isInt = s[1] == '#';
            }
            // Stays empty for an OPTIONAL option without '=', so "--pid-file x" leaves x in the
            // list as an argument.
            StrBuf value;
            if (eq) {
                if (kind == LongOption::NONE) {
                    fail(MsgSupport::OptionInvalid, shown);
                    if (lenient) continue;
                    return;
                }
                value.Set(eq + 1, (int)(body.End() - eq - 1));
            } else if (kind == LongOption::VALUE) {
                if (!a.Left()) {
                    fail(MsgSupport::OptionNeedsArg, shown);
                    return;
                }
                // The next word is taken whatever it begins with: "--from -5" yields "-5".
                value.Set(a.Word());
                a.Next();
            }
            if (isInt && !AllDigits(value)) {
                fail(MsgSupport::OptionNeedsInt, shown);
                if (lenient) continue;
                return;
            }
            // Records the code and not the name, so "--preview" and "-n" look the same to
            // GetValue.
            if (!record(lo->code, 0, value)) return;
            continue;
        }
        // One word of short flags.
        const char *p = w.Text() + 1, *end = w.End();
        while (p < end) {
            char c = *p++;
            StrRef letter(p - 1, 1);
            // The marker characters occur in opts without being flags, and strchr would match a
            // zero byte at the terminator, making s[1] read past the string.
            const char *s =
                (c == ':' || c == '#' || c == '+' || c == '.' || c == 0 || !opts) ? nullptr : strchr(opts, c);
            if (!s) {
                fail(MsgSupport::OptionInvalid, letter);
                // Lenient mode drops only this letter: "-xf" with x unknown still records f.
                if (lenient) continue;
                return;
            }
            char k = s[1];
            if (k == '.') {
                // An optional value, only attached: the rest of the word.
                if (!record(c, 0, StrRef(p, (int)(end - p)))) return;
                p = end;
                continue;
            }
            if (k != ':' && k != '#' && k != '+') {
                if (!record(c, 0, StrRef("", 0))) return;
                continue;
            }
            int sub = 0;
            if (k == '+') {
                // The sub-flag must sit in the same word; the next word is not used for it.
                if (p == end) {
                    fail(MsgSupport::OptionNeedsArg, letter);
                    return;
                }
                sub = (unsigned char)*p++;
                // Without the ':' the character is also the value and the word goes on: with
                // "m+f", "-m1f" records m with sub-flag and value "1", then f.
                if (s[2] != ':') {
                    if (!record(c, sub, StrRef(p - 1, 1))) return;
                    continue;
                }
            }
            StrBuf value;
            // "-Idtext" and "-Id text" both give the value "text".
            if (p < end) {
                value.Set(p, (int)(end - p));
                p = end;
            } else if (a.Left()) {
                value.Set(a.Word());
                a.Next();
            } else {
                fail(MsgSupport::OptionNeedsArg, letter);
                return;
            }
            if (k == '#' && !AllDigits(value)) {
                fail(MsgSupport::OptionNeedsInt, letter);
                if (lenient) continue;
                return;
            }
            if (!record(c, sub, value)) return;
        }
    }
    // PreScan passes an empty count mask, so the check below must not run for it.
    if (lenient) return;
    int n = a.Left();
    // NONE here is Options::NONE, 0x10, and not LongOption::NONE, which is 0.
    int bit = n == 0 ? NONE : n == 1 ? ONE : n == 2 ? TWO : n == 3 ? THREE : MORE;
    // Tested before the mask, so the absent argument is accepted even when ONE is not set.
    if (n == 0 && (countMask & NONE_AS_ONE)) {
        a.Absent();
        return;
    }
    if (countMask & bit) return;
    e->Set((countMask & NONE) ? MsgSupport::OptionUnexpected : MsgSupport::OptionWrongCount);
    e->Set(usage);
}

void Options::Parse(int &argc, char **&argv, const char *opts, const int *longOpts, int countMask, const ErrorId &usage,
                    Error *e) {
    CharArgs a{argc, argv};
    Run(a, opts, Codes(longOpts), countMask, usage, e, false);
}

void Options::Parse(int &argc, StrPtr *&argv, const char *opts, const int *longOpts, int countMask,
                    const ErrorId &usage, Error *e) {
    Parse(argc, argv, opts, Codes(longOpts), countMask, usage, e);
}

void Options::Parse(int &argc, StrPtr *&argv, const char *opts, std::span<const int> codes, int countMask,
                    const ErrorId &usage, Error *e) {
    PtrArgs a{argc, argv};
    Run(a, opts, codes, countMask, usage, e, false);
}

void Options::PreScan(int argc, char **argv, const char *opts, const int *longOpts) {
    CharArgs a{argc, argv};
    Error ignored;
    // Needed only to fill the parameter; a lenient run does not report it.
    ErrorId none = {0, ""};
    Run(a, opts, Codes(longOpts), 0, none, &ignored, true);
}

void Options::PreScan(int argc, StrPtr *argv, const char *opts, const int *longOpts, Error *) {
    PtrArgs a{argc, argv};
    Error ignored;
    ErrorId none = {0, ""};
    Run(a, opts, Codes(longOpts), 0, none, &ignored, true);
}

// Only matching entries count down occurrence: after "-u a -u b", occurrence 1 gives "b". The
// pointer leads into flags, so a further parse on this object can invalidate it.
const StrPtr *Options::GetValue(int opt, int subopt, int occurrence) const {
    for (const Flag &f : flags) {
        if (f.opt != opt || (subopt && f.sub != subopt)) continue;
        if (occurrence-- == 0) return &f.value;
    }
    return nullptr;
}

// On false, letters and value are left untouched.
bool Options::GetFlag(int i, StrBuf &letters, const StrPtr *&value) const {
    if (i < 0 || i >= (int)flags.size()) return false;
    const Flag &f = flags[(size_t)i];
    letters.Clear();
    if (f.opt < 128) {
        letters.Extend((char)f.opt);
    } else if (const LongOption *lo = FindLong(f.opt)) {
        letters << "-" << lo->name;
    }
    if (f.sub) letters.Extend((char)f.sub);
    value = &f.value;
    return true;
}

// Appends to text without clearing it, unlike GetFlag. A blank follows even when the value is
// empty, and a long-only code shows the first table name for it, as in "--batch 20".
bool Options::GetOption(int i, StrBuf &text) const {
    if (i < 0 || i >= (int)flags.size()) return false;
    const Flag &f = flags[(size_t)i];
    text.Extend('-');
    if (f.opt < 128) {
        text.Extend((char)f.opt);
    } else if (const LongOption *lo = FindLong(f.opt)) {
        text << "-" << lo->name;
    }
    if (f.sub) text.Extend((char)f.sub);
    text << " " << f.value;
    return true;
}
