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
// An Error keeps at most 20 messages; the 20th and later replace the last.
// Arguments are appended with << to the last message added, in the order
// of its placeholders; they are referenced, not copied, until Snap() (or
// copy assignment, which snaps) makes the Error own them, so pass texts that
// outlive the Error or call Snap().
#pragma once

#include <cstdint>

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
    EV_USAGE = 1,      // usage errors
    EV_UNKNOWN = 2,    // unknown objects
    EV_CONTEXT = 3,    // wrong context
    EV_ILLEGAL = 4,    // illegal request
    EV_NOTYET = 5,     // not yet done
    EV_PROTECT = 6,    // protections
    EV_EMPTY = 17,     // empty results
    EV_FAULT = 33,     // internal fault
    EV_CLIENT = 34,    // client-side failures
    EV_ADMIN = 35,     // administrative limits and cancellation
    EV_UPGRADE = 37,
    EV_COMM = 38,      // communication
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

constexpr uint32_t ErrorCode(int sev, int argc, int generic, int group, int unique) {
    return (uint32_t)sev << 28 | (uint32_t)argc << 24 | (uint32_t)generic << 16 |
           (uint32_t)group << 10 | (uint32_t)unique;
}

// Declares a message: ErrorOf(group, unique, severity, generic, argc).
#define ErrorOf(grp, uniq, sev, gen, argc) ErrorCode((sev), (argc), (gen), (grp), (uniq))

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
    void SetSeverity(int s) { if (s == E_EMPTY) Clear(); else severity = s; }
    int GetGeneric() const { return generic; }
    void SetGeneric(int g) { generic = g; }
    const char *FmtSeverity() const;
    static const char *SeverityText(int s);

    int GetErrorCount() const { return count; }
    const ErrorId *GetId(int i) const { return i >= 0 && i < count ? &ids[i] : nullptr; }
    // Is the id among the messages held?
    bool CheckId(const ErrorId &id) const;
    bool CheckIds(const ErrorId &id) const { return CheckId(id); }

    // Arguments of all messages, as one dictionary (names from placeholders).
    StrDict *GetDict();
    // Arguments of message i as name/value pairs, in placeholder order.
    int ArgCount(int i) const;
    const StrPtr *ArgName(int i, int j) const;
    const StrPtr *ArgValue(int i, int j) const;

    // Makes the error own copies of its argument texts.
    void Snap();

    // Formats every message, newest first. Options:
    //   EF_PLAIN 0x00 no indent, a newline after each message
    //   EF_INDENT 0x01 a tab before each line of each message
    //   EF_NEWLINE 0x02 newline after the last message too (else none)
    //   EF_NOXLATE 0x04 keep "%'text'%" literals quoted
    void Fmt(StrBuf &out, int opts = EF_NEWLINE) const;
    void Fmt(StrBuf *out, int opts = EF_NEWLINE) const { Fmt(*out, opts); }
    void Fmt(int i, StrBuf &out, int opts = 0) const;   // one message
    // Formats one format text with arguments looked up by name.
    static void FormatText(const char *fmt, const StrDict *args, StrBuf &out, int opts = 0);

    void Dump(const char *label, StrBuf &out) const;

    enum FmtOpts { EF_PLAIN = 0x00, EF_INDENT = 0x01, EF_NEWLINE = 0x02, EF_NOXLATE = 0x04 };

private:
    friend class ErrorPrivate;
    void Append(const StrPtr &v, bool copy);

    int severity = E_EMPTY;
    int generic = 0;
    int count = 0;
    ErrorId ids[MaxIds] = {};
    ErrorPrivate *priv = nullptr;   // arguments, owned texts, dictionary
};
