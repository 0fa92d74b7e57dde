// ErrorId and Error: the error object passed last to nearly every operation.
//
// An ErrorId is one message: a 32-bit code and a format text with
// "%name%" placeholders. The code packs
//     severity << 28 | argument count << 24 | generic << 16 | group << 10 | unique
// Severities: 0 empty, 1 info, 2 warning, 3 failed, 4 fatal. A severity
// above warning is a failure.
//
// The one early-return idiom over Error:
//     DoStep(..., e);
//     if (e->Test()) return;
// e->Clear() is the only way to discard an error.
//
// An Error keeps at most 20 messages. Once it holds 20, a further message
// replaces the 20th (the newest), so the first 19 and the latest survive.
// Arguments are appended with << to the last message added, in the order
// of its distinct placeholders, and copied: a temporary text may be passed.
// An ErrorId's format is referenced (declare messages with literal texts);
// a message built on the spot with Set(severity, text) copies its text.
//
// Formatting (Fmt, FormatText). Placeholders:
//   "%name%"   the argument's value, nothing when unset
//   "%%"       one "%"
//   "%'text'%" the text itself (a literal that translators leave alone)
//   "[prefix%name%suffix|alternative]"  prefix, value and suffix when the
//              value is set and not empty, else the alternative (which may
//              hold placeholders of its own)
//
// Marshalled forms. Byte layouts are fixed: clients and stored rows
// (archive and proxy tables, checkpoint history) read them. All integers
// are 4-byte little-endian; a "string" is a 4-byte little-endian length
// followed by that many bytes (no NUL).
//
//   Marshall2 (stored rows; clients of protocol level 54 and above):
//       int32 severity, int32 generic, int32 count (0..20)
//       count x { int32 code, string format }
//       count x { int32 nargs, nargs x { string name, string value } }
//     Formats go as they are ("%'...'%" quoting kept).
//
//   Marshall0 (clients of protocol levels 7 to 53):
//       int32 severity, int32 generic, int32 count (0..20)
//       count x { int32 code, string format,
//                 int32 nargs, nargs x { string name, string value } }
//     Formats lose their "%'...'%" quoting, as old clients cannot read it.
//
//   MarshallText (the old text form): NUL-terminated decimal fields
//       severity, generic, count, then per message its code with the
//       argument-count bits cleared and the byte offset of its text in the
//       text block; then the text block: each message formatted with its
//       arguments, every "%" doubled, each text followed by a NUL.
//
//   Marshall1 (message variables): "code"N (decimal code) and "fmt"N per
//       message from N = 0, plus one variable per argument named by its
//       placeholder (arguments named "func" or beginning "code"/"fmt" are
//       not sent). Without the new-form flag formats lose their "%'...'%"
//       quoting (clients up to protocol level 76).
//
// The readers accept at most 20 messages and refuse a truncated or
// malformed text with MsgSupport::BadErrorData (the Error then holds only
// that message).
#pragma once

#include <cstdint>

#include "support/msggroups.h"
#include "support/strbuf.h"

enum ErrorSeverity {
    E_EMPTY = 0,
    E_INFO = 1,
    E_WARN = 2,
    E_FAILED = 3,
    E_FATAL = 4,
};

// Generic codes: the kind of a message.
enum ErrorGeneric {
    EV_NONE = 0,
    EV_USAGE = 1,     // usage errors
    EV_UNKNOWN = 2,   // unknown objects
    EV_CONTEXT = 3,   // wrong context
    EV_ILLEGAL = 4,   // illegal request
    EV_NOTYET = 5,    // not yet done
    EV_PROTECT = 6,   // protections
    EV_EMPTY = 17,    // empty results
    EV_FAULT = 33,    // internal fault
    EV_CLIENT = 34,   // client-side failures
    EV_ADMIN = 35,    // administrative limits and cancellation
    EV_UPGRADE = 37,
    EV_COMM = 38,   // communication
    EV_TOOBIG = 39,
};

struct ErrorId {
    uint32_t code;
    const char *fmt;

    int Severity() const { return (int)(code >> 28); }
    int ArgCount() const { return (int)((code >> 24) & 0xf); }
    int Generic() const { return (int)((code >> 16) & 0xff); }
    int Group() const { return (int)((code >> 10) & 0x3f); }
    int Unique() const { return (int)(code & 0x3ff); }
    // Group and unique: what callers compare to recognise a message.
    int UniqueCode() const { return (int)(code & 0xffff); }
    bool Is(const ErrorId &o) const { return UniqueCode() == o.UniqueCode(); }
};

// Not constexpr: a message declared with a field out of range (a unique
// number above 1023 would spill into the group) does not compile.
void ErrorCodeOutOfRange();

constexpr uint32_t ErrorCode(int sev, int argc, int generic, int group, int unique) {
    if (sev < 0 || sev > 4 || argc < 0 || argc > 15 || generic < 0 || generic > 255 || group < 0 ||
        group > MsgGroup::Max || unique < 0 || unique > 1023)
        ErrorCodeOutOfRange();
    return ((uint32_t)sev & 0xf) << 28 | ((uint32_t)argc & 0xf) << 24 | ((uint32_t)generic & 0xff) << 16 |
           ((uint32_t)group & 0x3f) << 10 | ((uint32_t)unique & 0x3ff);
}

// Declares a message: ErrorOf(group, unique, severity, generic, argc), the
// group one of support/msggroups.h.
#define ErrorOf(grp, uniq, sev, gen, argc) ErrorCode((sev), (argc), (gen), (grp), (uniq))

// One entry of a MapId table; the table ends with an entry whose match
// code is 0.
struct ErrorIdMap {
    ErrorId match;
    ErrorId replacement;
};

class StrDict;
class ErrorPrivate;

class Error {
public:
    static constexpr int MaxIds = 20;

    Error() = default;
    Error(const Error &o);
    Error &operator=(const Error &o);
    ~Error();

    // Adds a message; severity and generic rise to the id's when it is at
    // least as severe. On an empty Error, old messages are dropped first.
    Error &Set(const ErrorId &id);
    Error &Set(ErrorSeverity s, const char *fmt);   // message built on the spot
    Error &operator<<(const StrPtr &arg);
    Error &operator<<(const StrPtr *arg) { return *this << *arg; }
    Error &operator<<(const char *arg);
    Error &operator<<(int64_t arg);
    Error &operator<<(int arg) { return *this << (int64_t)arg; }
    Error &operator<<(unsigned arg) { return *this << (int64_t)arg; }
    Error &operator<<(long long arg) { return *this << (int64_t)arg; }
    Error &operator<<(unsigned long arg);
    Error &operator<<(unsigned long long arg) { return *this << (unsigned long)arg; }

    // The operating system's error text for an operation on an argument:
    // "%operation%: %arg%: %errmsg%", from errno.
    void Sys(const char *op, const char *arg);
    void Sys(const char *op, const char *arg, int err);
    // The network variant uses the same form.
    void Net(const char *op, const char *arg) { Sys(op, arg); }

    void Clear();
    bool Test() const { return severity > E_WARN; }
    bool IsError() const { return severity >= E_FAILED; }
    bool IsFatal() const { return severity == E_FATAL; }
    bool IsWarning() const { return severity == E_WARN; }
    bool IsInfo() const { return severity == E_INFO; }
    int GetSeverity() const { return severity; }
    void SetSeverity(int s) {
        if (s == E_EMPTY) Clear();
        else severity = s;
    }
    int GetGeneric() const { return generic; }
    void SetGeneric(int g) { generic = g; }
    const char *FmtSeverity() const;
    static const char *SeverityText(int s);

    int GetErrorCount() const { return count; }
    const ErrorId *GetId(int i) const { return i >= 0 && i < count ? &ids[i] : nullptr; }
    // Is the id among the messages held?
    bool CheckId(const ErrorId &id) const;
    bool CheckIds(const ErrorId &id) const { return CheckId(id); }
    // The replacement of the first table entry whose match code is the
    // code of one of the messages held, or null.
    const ErrorId *MapId(const ErrorIdMap *table) const;
    // Keeps only the first n messages (clients up to protocol level 75
    // read at most 8).
    void LimitMessages(int n = 8);

    // Arguments of all messages, as one dictionary (names from placeholders;
    // where two messages use one name, the first message's value).
    StrDict *GetDict();
    // Arguments of message i as name/value pairs, in placeholder order.
    int ArgCount(int i) const;
    const StrPtr *ArgName(int i, int j) const;
    const StrPtr *ArgValue(int i, int j) const;
    // The value of the named argument of any message, or null.
    const StrPtr *FindArg(const StrPtr &name) const;
    // Adds a named argument to message i that is no placeholder of its
    // format, such as "lfmt" i, the message's format in another language.
    void AddNamedArg(int i, const StrPtr &name, const StrPtr &value) { AppendArg(i, name, value); }

    // Formats every message, newest first. Options:
    //   EF_PLAIN 0x00 no indent, messages separated by newlines
    //   EF_INDENT 0x01 a tab before each line of each message
    //   EF_NEWLINE 0x02 newline after the last message too (else none)
    //   EF_NOXLATE 0x04 keep "%'text'%" literals quoted
    void Fmt(StrBuf &out, int opts = EF_NEWLINE) const;
    void Fmt(StrBuf *out, int opts = EF_NEWLINE) const { Fmt(*out, opts); }
    void Fmt(int i, StrBuf &out, int opts = 0) const;   // one message
    // Message i counted from 1, with the format in the argument "lfmt"
    // followed by i-1 when the arguments hold one (localised text).
    void FmtIds(int i, StrBuf &out, int opts = 0) const;
    // Formats one format text with arguments looked up by name.
    static void FormatText(const char *fmt, const StrDict *args, StrBuf &out, int opts = 0);
    // The format with every "%'text'%" turned into its plain text.
    static void StripLiterals(const char *fmt, StrBuf &out);

    // Marshalled forms (layouts in the comment at the head of this file).
    void Marshall0(StrBuf &out) const;
    bool UnMarshall0(const StrPtr &in);
    void Marshall1(StrDict &out, bool newForm = true) const;
    bool UnMarshall1(StrDict &in);
    // The severity UnMarshall1 would give, read from the codes alone (a
    // relay that only judges a message, without copying its arguments).
    static int MarshalledSeverity(StrDict &in);
    void Marshall2(StrBuf &out) const;
    bool UnMarshall2(const StrPtr &in);
    void MarshallText(StrBuf &out) const;
    bool UnMarshallText(const StrPtr &in);

    enum FmtOpts { EF_PLAIN = 0x00, EF_INDENT = 0x01, EF_NEWLINE = 0x02, EF_NOXLATE = 0x04 };

private:
    friend class ErrorPrivate;
    void Append(const StrPtr &v);
    void AppendArg(int msg, const StrPtr &name, const StrPtr &value);
    // Adds a message whose format the Error owns.
    void SetOwned(uint32_t code, const StrPtr &fmt);
    bool ReadBinary(const StrPtr &in, bool interleaved);
    void WriteBinary(StrBuf &out, bool interleaved) const;
    void Corrupt();

    int severity = E_EMPTY;
    int generic = 0;
    int count = 0;
    ErrorId ids[MaxIds] = {};
    ErrorPrivate *priv = nullptr;   // arguments, owned texts, dictionary
};
