/*
 * Routes debug text for the calling thread. DebugPrintf formats through DebugWrite, which hands
 * the text to the thread's installed configuration or, without one, straight to standard output. A
 * configuration collects text in Append until a newline completes a line, and Output then picks
 * the destination; Flush and the destructor pass on what is left.
 */
#include "support/debug.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/datetime.h"
#include "support/errorlog.h"

static thread_local Q9DebugConfig *current = nullptr;

Q9DebugConfig::~Q9DebugConfig() {
    // Inside this destructor the virtual call reaches the base class's Output, even for a subclass
    // that overrides it.
    Flush();
    if (current == this) current = nullptr;
}

void Q9DebugConfig::Install() { current = this; }

void Q9DebugConfig::Uninstall() { current = nullptr; }

Q9DebugConfig *Q9DebugConfig::Current() { return current; }

void Q9DebugConfig::Append(const char *text, int len) {
    buf.Append(text, len);
    const char *p = buf.Text();
    const char *end = buf.End();
    const char *nl;
    while (p < end && (nl = (const char *)memchr(p, '\n', (size_t)(end - p)))) {
        Output(StrRef(p, (int)(nl + 1 - p)));
        p = nl + 1;
    }
    if (p == buf.Text()) return;
    // The tail lies inside buf, so it is copied out before buf is overwritten: "ab\ncd" hands on
    // "ab\n" and keeps "cd".
    StrBuf rest(p, (int)(end - p));
    buf = rest;
}

void Q9DebugConfig::Flush() {
    if (!buf.Length()) return;
    StrBuf line(buf);
    buf.Clear();
    Output(line);
}

void Q9DebugConfig::Output(const StrPtr &line) {
    if (log) {
        log->LogWrite(line);
    } else if (outFn) {
        outFn(outUser, line);
    } else {
        fwrite(line.Text(), 1, (size_t)line.Length(), stdout);
        fflush(stdout);
    }
}

static void DebugWrite(const char *fmt, va_list ap) {
    char small[512];
    va_list copy;
    // The first vsnprintf uses up its list, and a text of 512 characters or more needs a second
    // pass over the arguments.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return;
    StrBuf big;
    const char *text = small;
    if (n >= (int)sizeof(small)) {
        char *p = big.Alloc(n + 1);
        vsnprintf(p, (size_t)n + 1, fmt, ap);
        big.SetLength(n);
        text = big.Text();
    }
    if (Q9DebugConfig *c = current) {
        c->Append(text, n);
    } else {
        fwrite(text, 1, (size_t)n, stdout);
        fflush(stdout);
    }
}

void DebugPrintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    DebugWrite(fmt, ap);
    va_end(ap);
}

void DebugPrintf(int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    DebugWrite(fmt, ap);
    va_end(ap);
}

void DebugPrintPrefix(StrBuf &out) {
    DateTimeHighPrecision now;
    now.Now();
    char buf[40];
    now.Fmt(buf);
    out << buf << " pid " << (int64_t)getpid() << ": ";
}
