/*
 * Runs an external command for each operation on an archive revision and talks to it through
 * pipes. Run fills in the operation's variables and either settles the outcome from the command
 * line itself ("pass", "fail") or starts a child. Writes feed that child's input, reads take its
 * output, and a short output with a non-zero exit status becomes the error text. Each started
 * command replaces the previous child, so one operation has to be finished before the next begins.
 */
#include "lbr/lbrscript.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "lbr/msglbr.h"
#include "lbr/msglbrsvc.h"
#include "net/netsigpipe.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/childcmd.h"

namespace {
int LbrDebug() { return Tunables::Get(StrRef("lbr")); }
}   // namespace

// One run of the trigger's command: its input and output pipes and the
// output collected so far.
class LbrScriptChild {
public:
    // Serves both as the room for output taken up early and as the dividing line between an error
    // message and real content.
    static constexpr int FailureMax = 4096;

    // When the command cannot be run, started stays false: Write then fails with EPIPE, Read
    // returns 0 and FailureText returns false.
    bool Start(int argc, char *const argv[], const StrPtr &shown, Error *e) {
        shownText.Set(shown);
        if (!child.Run(argc, argv, shown, ChildCommand::CHILD_PIPES, nullptr, e)) return false;
        started = true;
        return true;
    }

    // Feeds the child's input. Output the child writes meanwhile is taken
    // up (the first FailureMax bytes kept), so a command that answers while
    // it reads cannot block us both.
    void Write(const char *data, int n, Error *e) {
        if (!started || inputClosed) {
            e->Sys("write", "command", EPIPE);
            return;
        }
        NetNoSigPipe guard;
        int in = child.WriteFd(), out = child.ReadFd();
        while (n > 0) {
            struct pollfd p[2] = {{in, POLLOUT, 0}, {out, POLLIN, 0}};
            // Once the output has ended its pipe stays ready for good, so polling it further would
            // make poll return at once, over and over, while the input is still full.
            int np = outputEnded ? 1 : 2;
            if (poll(p, (nfds_t)np, -1) < 0) {
                if (errno == EINTR) continue;
                e->Sys("write", "command");
                return;
            }
            if (np == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) TakeOutput();
            if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
                ssize_t w = write(in, data, (size_t)n);
                if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (w < 0) {
                    e->Sys("write", "command");
                    return;
                }
                data += w;
                n -= (int)w;
            }
        }
    }

    // Bytes collected first, then the pipe; 0 at the end.
    int Read(char *buf, int n, Error *e) {
        if (pos < collected.Length()) {
            int k = collected.Length() - pos < n ? collected.Length() - pos : n;
            memcpy(buf, collected.Text() + pos, (size_t)k);
            pos += k;
            return k;
        }
        if (!started || outputEnded) return 0;
        // A command that reads to the end of its input would otherwise never finish its output.
        // From here on Write fails with EPIPE.
        CloseInput();
        ssize_t r;
        do r = read(child.ReadFd(), buf, (size_t)n);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            e->Sys("read", shownText.Text());
            return 0;
        }
        if (r == 0) outputEnded = true;
        return (int)r;
    }

    // Closes the child's input and reads its output up to FailureMax bytes
    // in all. When the output ended within that and the child exited
    // non-zero, text is the output without its line end: true. Otherwise
    // the output stays for Read.
    bool FailureText(StrBuf &text) {
        text.Clear();
        if (!started) return false;
        CloseInput();
        // What Read already handed out is cut off the front, so the limit counts unread bytes
        // only: with 300 collected and pos at 100, 200 remain. The copy in rest keeps Set from
        // reading the buffer it is changing.
        if (pos > 0) {
            StrBuf rest(StrRef(collected.Text() + pos, collected.Length() - pos));
            collected.Set(rest);
            pos = 0;
        }
        while (!outputEnded && !overflow && collected.Length() < FailureMax) {
            char buf[1024];
            ssize_t r;
            do r = read(child.ReadFd(), buf, sizeof(buf));
            while (r < 0 && errno == EINTR);
            if (r <= 0) outputEnded = true;
            else collected.Append(buf, (int)r);
        }
        // Exactly 4096 bytes already count as content, even when the output ended there; 4095 can
        // still be a failure message. The exit status is not asked for in these cases, as the
        // child may still be writing.
        if (!outputEnded || overflow || collected.Length() >= FailureMax) return false;
        // Waiting comes only after the end of the output, since a child blocked on a full pipe
        // would never exit.
        if (child.Wait() == 0) return false;
        text.Set(collected);
        text.TruncateEol();
        return true;
    }

private:
    void CloseInput() {
        if (!inputClosed) child.CloseInput();
        inputClosed = true;
    }
    // Reads what the child has written while we feed it.
    void TakeOutput() {
        char buf[4096];
        ssize_t r;
        do r = read(child.ReadFd(), buf, sizeof(buf));
        while (r < 0 && errno == EINTR);
        if (r <= 0) {
            outputEnded = true;
            return;
        }
        // With 4000 bytes collected and 300 just read, 96 are kept, 204 dropped and overflow is
        // set. Reading goes on past the limit so that the child's pipe keeps draining.
        int keep = FailureMax - collected.Length();
        if (keep > (int)r) keep = (int)r;
        if (keep > 0) collected.Append(buf, keep);
        if (keep < (int)r) overflow = true;
    }

    ChildCommand child;
    StrBuf shownText;
    StrBuf collected;
    // How much of collected Read has already handed out.
    int pos = 0;
    bool started = false, inputClosed = false, outputEnded = false;
    bool overflow = false;   // output beyond FailureMax was dropped while writing
};

LbrScript::LbrScript(const StrPtr &f, const StrPtr &r) : Lbr(f, r) {}

LbrScript::~LbrScript() {
    child.reset();
    delete vars;
}

// Takes ownership of v, which must come from new and must not be the dictionary already held, as
// that one is deleted first.
void LbrScript::SetScript(const StrPtr &n, const StrPtr &c, StrDict *v) {
    trigger.Set(n);
    command.Set(c);
    delete vars;
    vars = v;
}

StrDict *LbrScript::Vars() {
    if (!vars) vars = new StrBufDict;
    return vars;
}

// True means the command passed or was started, not that it succeeded; its exit status is seen
// only through ReportFailure. The expanded line decides pass or fail and is what messages show,
// while the arguments are built separately from the unexpanded command.
bool LbrScript::Run(const char *op, Error *e) {
    StrDict *d = Vars();
    d->SetVar("file", file);
    d->SetVar("rev", rev);
    d->SetVar("op", op);
    StrBuf line;
    StrOps::Expand(line, command, *d);
    mode = RUN;
    if (!strncmp(line.Text(), "pass", 4)) {
        mode = PASS;
        return true;
    }
    if (!strncmp(line.Text(), "fail", 4)) {
        mode = FAIL;
        e->Set(MsgLbrSvc::TriggerFailed) << trigger << op << line;
        return false;
    }
    if (LbrDebug() >= 1) DebugPrintf("Running %s\n", line.Text());

    // Split first, then fill in each word: the values of the variables
    // never become words or quotes of their own.
    StrBuf words;
    std::vector<char *> w((size_t)ChildCommand::MaxWords + 1);
    int argc = StrOps::Words(words, command, w.data(), ChildCommand::MaxWords);
    // Sized once before the loop, because argv points into these strings and a vector that grew
    // would move them. The extra slot in argv stays null and ends the list.
    std::vector<StrBuf> args((size_t)argc);
    std::vector<char *> argv((size_t)argc + 1, nullptr);
    for (int i = 0; i < argc; ++i) {
        StrOps::Expand(args[(size_t)i], StrRef(w[(size_t)i]), *d);
        argv[(size_t)i] = args[(size_t)i].Text();
    }
    child = std::make_unique<LbrScriptChild>();
    return child->Start(argc, argv.data(), line, e);
}

// False also covers a missing child and output too long to be a message, so it is no proof that
// the command succeeded.
bool LbrScript::ReportFailure(const char *op, Error *e) {
    StrBuf text;
    if (!child || !child->FailureText(text)) return false;
    e->Set(MsgLbrSvc::TriggerFailed) << trigger << op << text;
    return true;
}

int LbrScript::Open(int m, Error *e) {
    if (LbrDebug() >= 1) DebugPrintf("LbrFile Open: %s %s\n", file.Text(), rev.Text());
    if (!Run(m ? "write" : "read", e)) {
        e->Set(MsgLbr::OpenFail) << file << rev;
        return 0;
    }
    // A write returns before its result is looked at: ReportFailure would close the input before
    // any data was sent. Checkin looks at it instead.
    if (m || mode == PASS) return !e->Test();
    // Up to 4096 bytes are read ahead here to tell a failure from content; they stay collected,
    // and Read returns them first.
    ReportFailure("read", e);
    isOpen = !e->Test();
    return isOpen;
}

void LbrScript::Write(const char *data, int length, Error *e) {
    if (mode == PASS || length <= 0) return;
    if (!child) {
        e->Sys("write", "command", EPIPE);
        return;
    }
    child->Write(data, length, e);
}

int LbrScript::Read(char *buf, int size, Error *e) {
    if (mode == PASSED) return 0;
    if (mode == PASS) {
        StrBuf line;
        // A passed revision's text is the expanded command line and a newline, given in one piece.
        // A buffer too small for it gets 0 and leaves the mode at PASS, so a larger one can still
        // fetch it.
        StrOps::Expand(line, command, *Vars());
        line.Extend('\n');
        if (line.Length() > size) return 0;
        memcpy(buf, line.Text(), (size_t)line.Length());
        mode = PASSED;
        return line.Length();
    }
    if (!child) return 0;
    return child->Read(buf, size, e);
}

// Failures are dropped, and the command's exit status is not looked at. The time variable stays
// set for later runs.
void LbrScript::SetModTime(int t) {
    Vars()->SetVar("time", t);
    Error e;
    Run("modtime", &e);
    e.Clear();
}

void LbrScript::Checkin(Error *e) {
    if (mode == PASS) return;
    // This closes the command's input, which tells it that the text is complete, and then collects
    // its verdict.
    ReportFailure("write", e);
}

int LbrScript::ModTime(Error *e) {
    if (!Run("modtime", e) || mode == PASS) return 0;
    if (ReportFailure("modtime", e)) return 0;
    char buf[1024];
    int got = 0, n;
    while (got < 1023 && (n = child->Read(buf + got, 1023 - got, e)) > 0) got += n;
    // The loop stops at 1023 bytes to leave room for this terminator. Output of "1700000000" and a
    // newline gives 1700000000; output that does not start with a number gives 0, the same as a
    // failure or a pass.
    buf[got] = 0;
    return atoi(buf);
}

void LbrScript::Delete(Error *e) {
    if (!Run("delete", e) || mode == PASS) return;
    ReportFailure("delete", e);
}
