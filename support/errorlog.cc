/*
 * Turns Error objects into text and delivers it to the one destination a log has: syslog, stdout,
 * stderr or a file. SetLog picks the destination; Report formats through FmtReport, passes the
 * text to LogWrite and then runs the hook if asked to. File output goes through AppendLocked,
 * which opens the path afresh for each text, so no descriptor is held between reports. LogWrite's
 * output to stdout and stderr is serialised by one mutex that all logs share.
 */
#include "support/errorlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

ErrorLog::ErrorLog() : tag("Error") {}

ErrorLog::ErrorLog(const char *t) : tag(t) {}

ErrorLog::ErrorLog(const ErrorLog &o) { *this = o; }

ErrorLog &ErrorLog::operator=(const ErrorLog &o) {
    if (this == &o) return *this;
    tag = o.tag;
    kind = o.kind;
    path = o.path;
    hook = o.hook;
    hookContext = o.hookContext;
    return *this;
}

ErrorLog::~ErrorLog() = default;

ErrorLog &ErrorLog::Process() {
    static ErrorLog log;
    return log;
}

// One Error per thread, so no locking is needed; messages stay in it until that thread clears it.
Error &DiagnosticError() {
    thread_local Error e;
    return e;
}

// Creates the file if it is missing. On false the reason is in e, and after a failed write the
// first part of the text may already be in the file.
bool AppendLocked(const char *p, const char *text, int len, Error *e) {
    int fd = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        e->Sys("open", p);
        return false;
    }
    bool ok = true;
    while (flock(fd, LOCK_EX) < 0) {
        if (errno == EINTR) continue;
        e->Sys("flock", p);
        ok = false;
        break;
    }
    // One write() keeps the text whole; a short write (disk full) continues
    // under the same lock.
    int done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, text + done, (size_t)(len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            e->Sys("write", p);
            ok = false;
            break;
        }
        done += (int)n;
    }
    close(fd);   // releases the lock
    return ok;
}

void ErrorLog::SetLog(const char *name) {
    path.Clear();
    if (!strcmp(name, "syslog")) {
        kind = TO_SYSLOG;
        return;
    }
    if (!strcmp(name, "stdout")) {
        kind = TO_STDOUT;
        return;
    }
    if (!strcmp(name, "stderr")) {
        kind = TO_STDERR;
        return;
    }
    kind = TO_FILE;
    path.Set(name);
    // Opened only to find out now whether the file can be written; the log keeps this destination
    // even when the open fails.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        return;
    }
    Error e;
    e.Sys("open", name);
    // Reported through a separate log with the same tag, because this one already points at the
    // file that would not open.
    ErrorLog err(tag.Text());
    err.Report(&e, REPORT_FULL);
}

void ErrorLog::UnsetLogFile() {
    if (kind == TO_FILE) kind = TO_STDERR;
    path.Clear();
}

void ErrorLog::FmtReport(const Error *e, int flags, StrBuf &out) const {
    if (flags & REPORT_FULL) {
        out << tag << " " << e->FmtSeverity() << ":\n";
        e->Fmt(out, Error::EF_INDENT | Error::EF_NEWLINE);
    } else {
        e->Fmt(out, Error::EF_NEWLINE);
    }
}

void ErrorLog::Report(const Error *e, int flags) {
    if (!e || e->GetSeverity() == E_EMPTY) return;
    StrBuf text;
    FmtReport(e, flags, text);
    LogWrite(text);
    // The hook gets the Error itself, not the text, and runs only after the text has been written.
    if ((flags & REPORT_HOOK) && hook) hook(hookContext, e);
}

static std::mutex stdMutex;   // one writer at a time on stdout/stderr

static void WriteFd(int fd, const StrPtr &text) {
    int done = 0;
    while (done < text.Length()) {
        ssize_t n = write(fd, text.Text() + done, (size_t)(text.Length() - done));
        if (n < 0 && errno == EINTR) continue;
        // Gives up silently: a failure to write here has nowhere else to be reported.
        if (n <= 0) return;
        done += (int)n;
    }
}

void ErrorLog::LogWrite(const StrPtr &text) {
    switch (kind) {
    case TO_SYSLOG: syslog(LOG_WARNING, "%.*s", text.Length(), text.Text()); return;
    case TO_STDOUT:
    case TO_STDERR: {
        std::lock_guard<std::mutex> g(stdMutex);
        FILE *f = kind == TO_STDOUT ? stdout : stderr;
        fflush(f);   // keep order with what stdio buffered before us
        // Forked workers share the descriptor: a lock on it (where the
        // descriptor takes one) keeps their texts apart too.
        int fd = fileno(f);
        bool locked = flock(fd, LOCK_EX) == 0;
        WriteFd(fd, text);
        // The descriptor stays open, so the lock has to be dropped explicitly, unlike in
        // AppendLocked where close does it.
        if (locked) flock(fd, LOCK_UN);
        return;
    }
    case TO_FILE: {
        Error e;
        if (AppendLocked(path.Text(), text.Text(), text.Length(), &e)) return;
        StrBuf why;
        e.Fmt(why, Error::EF_PLAIN);
        // When the file can't be written, syslog gets both the text and the reason, while stderr
        // gets the reason alone.
        syslog(LOG_WARNING, "%.*s", text.Length(), text.Text());
        syslog(LOG_WARNING, "%s", why.Text());
        why.Extend('\n');
        std::lock_guard<std::mutex> g(stdMutex);
        WriteFd(2, why);
        return;
    }
    }
}

// The path stays as it was, so the next report creates a new file under the old name. Does nothing
// for other destinations.
void ErrorLog::Rename(const char *newName, Error *e) {
    if (kind != TO_FILE) return;
    if (rename(path.Text(), newName) < 0) e->Sys("rename", path.Text());
}

// 0 can mean an empty file, one that can't be opened, or a destination that is not a file.
int64_t ErrorLog::Size() {
    if (kind != TO_FILE) return 0;
    int fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    int64_t n = fstat(fd, &st) == 0 ? (int64_t)st.st_size : 0;
    close(fd);
    return n;
}

void ErrorLog::Abort(const Error *e) {
    // Warnings (2) end the process too, although Error::Test() is false for them; only empty (0)
    // and info (1) return.
    if (!e || e->GetSeverity() <= E_INFO) return;
    Report(e, REPORT_FULL);
    exit(-1);
}

void ErrorLog::Console(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}
