// Debug output: each thread writes its debug lines to its own destination.
//
// Without an installed Q9DebugConfig, DebugPrintf writes to standard
// output. A thread that installs one gets its text buffered there and each
// completed line handed to Output: to an ErrorLog when one is set, else to
// an output callback when one is set, else to standard output.
//
// DebugPrintf tests no level: callers test their category first, e.g.
//     if (Tunables::Get(DT_HANDLE) > 0) DebugPrintf("set handle %s\n", n);
#pragma once

#include "support/strbuf.h"

class ErrorLog;

class Q9DebugConfig {
public:
    using OutputFn = void (*)(void *user, const StrPtr &line);

    Q9DebugConfig() = default;
    Q9DebugConfig(const Q9DebugConfig &) = delete;
    Q9DebugConfig &operator=(const Q9DebugConfig &) = delete;
    // Hands on an unfinished last line and uninstalls itself when current
    // (destroy it on the thread that installed it).
    virtual ~Q9DebugConfig();

    // Makes this the calling thread's debug output.
    void Install();
    // The calling thread goes back to standard output.
    static void Uninstall();
    static Q9DebugConfig *Current();

    void SetErrorLog(ErrorLog *l) { log = l; }
    void SetOutput(OutputFn fn, void *user) {
        outFn = fn;
        outUser = user;
    }

    // Buffers text and hands each completed line (with its newline) on.
    void Append(const char *text, int len);
    // Hands on what is buffered even without a final newline.
    void Flush();
    // Writes one line through this configuration.
    virtual void Output(const StrPtr &line);

private:
    StrBuf buf;
    ErrorLog *log = nullptr;
    OutputFn outFn = nullptr;
    void *outUser = nullptr;
};

void DebugPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The category form names the caller's debug category; the caller has
// tested its level already, so the text is written the same way.
void DebugPrintf(int category, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "2026/12/21 05:44:27 123456789 pid 4711: " (local date and time,
// nanoseconds in nine digits, the process id).
void DebugPrintPrefix(StrBuf &out);
