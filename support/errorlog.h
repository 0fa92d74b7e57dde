// ErrorLog: where reported errors go (standard output, standard error,
// syslog or a file appended to under a lock).
//
// Full form (Report flag REPORT_FULL): one line with the tag, a blank, the
// severity word and ":", then each message on its own line, indented by a
// tab, newest first:
//     Varnholt server error:
//     \tsecond message
//     \tfirst message
// Without the flag the messages are written one per line, unindented.
//
// A file log opens its file for each write (O_APPEND), takes an exclusive
// flock, writes the whole text with one write() and closes it again, so
// whole lines from several processes never interleave and a renamed log is
// recreated under its old name by the next write.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

class ErrorLog {
public:
    enum Flags { REPORT_FULL = 0x01, REPORT_HOOK = 0x02, REPORT_ALL = 0x03 };
    enum Kind { TO_STDERR, TO_STDOUT, TO_SYSLOG, TO_FILE };
    using Hook = void (*)(void *context, const Error *e);

    ErrorLog();   // tag "Error", standard error
    explicit ErrorLog(const char *tag);
    // Same tag, destination and hook; a file log gets its own file object.
    ErrorLog(const ErrorLog &o);
    ErrorLog &operator=(const ErrorLog &o);
    ~ErrorLog();

    void SetTag(const char *t) { tag.Set(t); }
    const StrPtr &GetTag() const { return tag; }

    // "syslog", "stdout", "stderr" or a file path. A file is opened for
    // appending once and closed again to test it; a failure is reported in
    // full form on standard error and the path is kept all the same.
    void SetLog(const char *name);
    // Back to standard error.
    void UnsetLogFile();
    Kind GetKind() const { return kind; }
    const StrPtr &GetPath() const { return path; }

    void SetHook(Hook fn, void *context) {
        hook = fn;
        hookContext = context;
    }

    // Writes an Error whose severity is above empty.
    void Report(const Error *e, int flags = REPORT_ALL);
    void Report(const Error &e, int flags = REPORT_ALL) { Report(&e, flags); }
    // The text Report writes.
    void FmtReport(const Error *e, int flags, StrBuf &out) const;

    // Writes one text as it stands. Failures of a file log go to syslog
    // (with the text) and to standard error; nothing is retried.
    void LogWrite(const StrPtr &text);

    // Renames the log's file; the next write recreates the old name.
    void Rename(const char *newName, Error *e);
    // Size of the log's file; 0 when the log is not a file.
    int64_t Size();

    // For programming errors: an Error above info is written in full form
    // and the process ends with exit status -1 (255). Otherwise returns.
    void Abort(const Error *e);

    // The process error log (set up once at start-up).
    static ErrorLog &Process();

    // A console line of the offline modes (checkpoints, repairs, checks):
    // standard error, never standard output, which may be a connection.
    static void Console(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    StrBuf tag;
    Kind kind = TO_STDERR;
    StrBuf path;
    Hook hook = nullptr;
    void *hookContext = nullptr;
};

// Appends text to a file as one locked write: open(O_APPEND|O_CREAT),
// flock(LOCK_EX), write() of the whole text, close. False on failure,
// with the failing operation and errno in e.
bool AppendLocked(const char *path, const char *text, int len, Error *e);

// One diagnostic Error per thread for programming errors handed to Abort.
Error &DiagnosticError();
