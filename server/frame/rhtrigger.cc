/*
 * Selects lines of the trigger table, runs their commands and turns each outcome into a pass or a
 * failure, with log entries and a message for the user. The constructors load the table into
 * cached and copy the lines that apply into lines; AddByName and AddForFiles can add more from the
 * same cache. Run then takes one line through setting variables, expanding the command, starting
 * the program and judging its exit status or its parsed answer. A failure sets the caller's Error
 * and returns 0, which ends RunType's loop. Callers that ask Run for the exit status judge it
 * themselves and can log the outcome with ReportResult.
 */
#include "server/frame/rhtrigger.h"
#include "server/frame/slogrh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhtriggermsgs.h"
#include "server/frame/serversettings.h"
#include "support/errorlog.h"
#include "support/protolevels.h"
#include "support/regex.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/childcmd.h"

namespace {

// Indexed by the trigger type's number, so the order has to agree with the TRIG_ constants; a name
// put in the middle would shift all those after it.
const char *const typeNames[] = {
    // clang-format off
    "change-submit", "change-content", "change-commit", "form-in", "form-out", "form-save", "form-delete",
    "form-commit", "auth-check", "auth-check-sso", "auth-set", "fix-add", "fix-delete", "archive",
    "shelve-submit", "shelve-commit", "shelve-delete", "service-check", "edge-submit", "edge-content",
    "change-failed", "command", "push-submit", "push-content", "push-commit", "journal-rotate",
    "journal-rotate-lock", "graph-push-start", "graph-push-complete", "graph-push-reference",
    "graph-push-reference-complete", "graph-lfs-push", "graph-fork-repo", "pull-archive", "auth-pre-2fa",
    "auth-init-2fa", "auth-check-2fa", "bgtask",
    // clang-format on
};
constexpr int typeCount = (int)(sizeof typeNames / sizeof typeNames[0]);

// An exclusion line takes paths away from a trigger. The selections by name and for journals skip
// it, while AddForFiles puts it in the trigger's map.
bool IsExclusion(const DmrTrigger &t) { return t.TRmapflag != 0; }

// Types whose programs read a secret on standard input and answer in their
// own form: the variable text never replaces their input.
bool KeepsOwnIo(int type) {
    // For these types Run builds no variable text, takes the output as the message as it stands,
    // and lets the exit status decide.
    return type == TRIG_AUTH_CHECK || type == TRIG_AUTH_CHECK_SSO || type == TRIG_AUTH_SET ||
           type == TRIG_SERVICE_CHECK || type == TRIG_AUTH_PRE_2FA || type == TRIG_AUTH_INIT_2FA ||
           type == TRIG_AUTH_CHECK_2FA;
}

// Tests one line by itself, through a map with the pattern on both sides; the translated path is
// not used. AddForFiles, by contrast, weighs all lines of a trigger together.
bool PatternSelects(const DmrTrigger &t, const StrPtr &path) {
    ViewMap map;
    map.Insert(t.TRdfile, t.TRdfile, (MapType)t.TRmapflag);
    StrBuf out;
    return map.Translate(LHS, path, out);
}

// Runs argv in the trigger environment with input on its standard input;
// standard output and errors together into output. The exit status (128 +
// signal when one ended it), -1 with e set when nothing started.
int RunProgram(std::vector<StrBuf> &words, const StrPtr &shown, const StrPtr &input, StrBuf &output, Error *e) {
    // argv and envp hold pointers into words and vars, which must stay unchanged until the child
    // has been started.
    std::vector<char *> argv;
    for (StrBuf &w : words) argv.push_back(w.Text());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    RhTriggerEnvironment(vars);
    std::vector<char *> envp;
    for (std::string &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    ChildCommand child;
    child.SetEnvironment(envp.data());
    int fds[2] = {-1, -1};
    if (!child.Run((int)words.size(), argv.data(), shown, ChildCommand::CHILD_PIPES, fds, e)) return -1;

    // A program that stops reading early must not end the server.
    sigset_t pipeSet, oldSet;
    // Blocked only after the child has started, because a blocked signal stays blocked across fork
    // and exec. With SIGPIPE blocked, a write to a closed pipe fails with EPIPE instead.
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);

    int in = child.WriteFd(), outFd = child.ReadFd();
    int sent = 0;
    if (input.IsEmpty()) {
        // Closing at once gives a program that reads its input an end of file instead of a wait.
        child.CloseInput();
        in = -1;
    } else {
        // With a blocking write, the server could wait on a full input pipe while the program
        // waits on a full output pipe, and neither would go on.
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    }
    char buf[4096];
    while (outFd >= 0) {
        struct pollfd p[2] = {{outFd, POLLIN, 0}, {in, POLLOUT, 0}};
        int np = in >= 0 ? 2 : 1;
        // There is no time limit: the loop lasts until the output pipe reaches end of file or an
        // error.
        int r = poll(p, (nfds_t)np, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (np == 2 && p[1].revents) {
            ssize_t w = write(in, input.Text() + sent, (size_t)(input.Length() - sent));
            if (w > 0) sent += (int)w;
            // Closed when all is sent, so the program sees the end of its input, or on a real
            // error such as EPIPE. EAGAIN and EINTR just wait for the next poll.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent >= input.Length()) {
                child.CloseInput();
                in = -1;
            }
        }
        if (p[0].revents) {
            ssize_t n = read(outFd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            output.Append(buf, (int)n);
        }
    }
    // The output can end before all the input is taken. Closing the pipe before Wait keeps a
    // program that still reads from holding up both sides.
    if (in >= 0) child.CloseInput();
    int status = child.Wait();

    struct timespec zero = {0, 0};
    // Takes off a SIGPIPE left pending by a failed write. It would otherwise be delivered as soon
    // as the old mask is back, and by default that ends the process.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {}
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

    // Removes one line end at most: "ok\r\n" becomes "ok", and "ok\n\n" keeps one newline.
    if (output.EndsWith("\n", 1)) output.SetLength(output.Length() - 1);
    if (output.EndsWith("\r", 1)) output.SetLength(output.Length() - 1);
    if (status && output.IsEmpty()) output.Set("no error message");
    return status;
}

}   // namespace

// Builds the environment from a short list of names, so other variables of the server do not reach
// the program. Names that are not set are left out, except PATH, which gets a default.
void RhTriggerEnvironment(std::vector<std::string> &vars) {
    static const char *const kept[] = {"PATH",   "HOME", "LANG", "LANGUAGE", "TZ",
                                       "TMPDIR", "TEMP", "TMP",  "USER",     "LOGNAME"};
    vars.clear();
    for (const char *name : kept) {
        const char *v = getenv(name);
        if (v) vars.push_back(std::string(name) + "=" + v);
        else if (!strcmp(name, "PATH")) vars.push_back(std::string(name) + "=/usr/local/bin:/usr/bin:/bin");
    }
    for (char **p = environ; *p; ++p)
        if (!strncmp(*p, "LC_", 3)) vars.push_back(*p);
}

const char *RhTriggerTypeName(int type) { return type >= 0 && type < typeCount ? typeNames[type] : "invalid"; }

// --- Construction and selection -------------------------------------------

void RhTrigger::Init(Rh *r) {
    rh = r;
    // With 1, programs get the variables as text on standard input and answer in lines that
    // ParseOutput reads. With 0, the exit status decides and the output is the message.
    ioMode = Tunables::Get(TN_TRIGGERS_IO) ? 1 : 0;
}

RhTrigger::RhTrigger(Rh *r) { Init(r); }

RhTrigger::RhTrigger(Rh *r, Error *e) {
    Init(r);
    if (!LoadLines(e)) return;
    lines = cached;
    if (!lines.empty()) SetCommandVars();
}

RhTrigger::RhTrigger(Rh *r, const StrPtr &name, Error *e) {
    Init(r);
    if (!LoadLines(e)) return;
    SelectName(cached, name, lines, e);
    if (!lines.empty() && !e->Test()) SetCommandVars();
}

RhTrigger::RhTrigger(Rh *r, ByPath, const StrPtr &path, Error *e) {
    Init(r);
    if (!LoadLines(e)) return;
    for (const DmrTrigger &t : cached)
        if (PatternSelects(t, path)) lines.push_back(t);
    if (!lines.empty()) SetCommandVars();
}

RhTrigger::RhTrigger(Rh *r, const StrPtr &serverId, const StrPtr &clusterId, Error *e) {
    Init(r);
    if (!LoadLines(e)) return;
    SelectJournal(cached, serverId, clusterId, lines);
    if (!lines.empty()) SetCommandVars();
}

RhTrigger::~RhTrigger() = default;

bool RhTrigger::LoadLines(Error *e) {
    if (cachedLoaded) return true;
    // Without a database handle the cache stays empty and is not marked as loaded, so a later call
    // tries again, as it does after a failed read.
    if (!rh || !rh->dm) return !e->Test();
    DbArray rows(*GetSchemas().trigger);
    rh->dm->ListTriggers(rows, e);
    if (e->Test()) return false;
    cached.clear();
    // Copied by value, because rows ends with this call while the cache serves the later
    // selections.
    for (int i = 0; i < rows.Count(); ++i) cached.push_back(*(const DmrTrigger *)rows.Get(i));
    cachedLoaded = true;
    return true;
}

// For command triggers the path field is a regular expression matched against name; for other
// types it must equal name. A bad expression sets e and ends the selection, with the lines found
// so far kept.
void RhTrigger::SelectName(const std::vector<DmrTrigger> &from, const StrPtr &name, std::vector<DmrTrigger> &lines,
                           Error *e) {
    // Callback functions that stand for the user command they finish.
    static const struct {
        const char *alias, *func;
    } aliases[] = {
        // clang-format off
        {"post-user-submit", "post-dm-CommitSubmit"}, {"post-user-login", "post-dm-Login"},
        {"post-user-login2", "post-dm-Login2"},       {"post-user-passwd", "post-dm-Passwd"},
        {"post-user-password", "post-dm-Passwd"},
        // clang-format on
    };
    for (const DmrTrigger &t : from) {
        if (IsExclusion(t)) continue;
        if (t.TRtrigger != TRIG_COMMAND) {
            if (!StrPtr::SCompare(t.TRdfile, name)) lines.push_back(t);
            continue;
        }
        RegexMatcher rx(RegexMatcher::RM_EXTENDED);
        if (!rx.Compile(t.TRdfile, e)) return;
        bool keep = rx.Match(name, e);
        if (e->Test()) return;
        for (const auto &a : aliases) {
            if (keep) break;
            // Aliases are tried only when the name itself did not match. For "post-dm-Passwd" and
            // the pattern "post-user-password", the alias "post-user-passwd" fails and the next
            // one, "post-user-password", keeps the line.
            if (name != a.func) continue;
            keep = rx.Match(a.alias, e);
            if (e->Test()) return;
        }
        if (keep) lines.push_back(t);
    }
}

// Keeps at most one line for each pair of type and trigger name, and prefers a line for this
// cluster or server to one for "any".
void RhTrigger::SelectJournal(const std::vector<DmrTrigger> &from, const StrPtr &serverId, const StrPtr &clusterId,
                              std::vector<DmrTrigger> &lines) {
    for (const DmrTrigger &t : from) {
        if (IsExclusion(t) || (t.TRtrigger != TRIG_JOURNAL_ROTATE && t.TRtrigger != TRIG_JOURNAL_ROTATE_LOCK)) continue;
        int cls;
        if (t.TRdfile == "any") cls = 1;
        else if (!clusterId.IsEmpty() && !StrPtr::SCompare(t.TRdfile, clusterId)) cls = 2;
        else if (!serverId.IsEmpty() && !StrPtr::SCompare(t.TRdfile, serverId)) cls = 3;
        else continue;
        auto kept = lines.begin();
        for (; kept != lines.end(); ++kept)
            if (kept->TRtrigger == t.TRtrigger && !StrPtr::SCompare(kept->TRname, t.TRname)) break;
        if (kept == lines.end()) {
            lines.push_back(t);
            continue;
        }
        // An "any" line only fills a gap; it does not displace a line already kept.
        if (cls == 1) continue;
        const StrPtr &mine = cls == 2 ? clusterId : serverId;
        // A second line for the same id is ignored. If "any" was kept and a line for this server
        // follows, the "any" line is erased and the new one goes to the end, which also moves its
        // turn to run.
        if (StrPtr::SCompare(kept->TRdfile, mine)) {
            lines.erase(kept);
            lines.push_back(t);
        }
    }
}

// Gives the first line of the type, or null, which Run accepts as nothing to do. The pointer goes
// into lines and is good only until lines changes.
const DmrTrigger *RhTrigger::FindType(int type) const {
    for (const DmrTrigger &t : lines)
        if (t.TRtrigger == type) return &t;
    return nullptr;
}

// Adds the first matching line only. Finding none is an error, unlike in AddForFiles, where no
// match just adds nothing.
void RhTrigger::AddByName(int type, const StrPtr &name, Error *e) {
    if (!LoadLines(e)) return;
    for (const DmrTrigger &t : cached) {
        if (!IsExclusion(t) && t.TRtrigger == type && !StrPtr::SCompare(t.TRname, name)) {
            Add(t);
            return;
        }
    }
    e->Set(MsgTrigger::NoTriggerNamed) << RhTriggerTypeName(type) << name;
}

// Builds one map per trigger name from all its lines in table order, so exclusions take effect,
// and adds a trigger once however many files it matches.
void RhTrigger::AddForFiles(int type, const std::vector<StrBuf> &files, Error *e) {
    if (!LoadLines(e)) return;
    struct Named {
        const DmrTrigger *first = nullptr;
        ViewMap map;
    };
    std::vector<Named> named;
    for (const DmrTrigger &t : cached) {
        if (t.TRtrigger != type) continue;
        // Looked up afresh for each line, since emplace_back may move the elements of named.
        Named *n = nullptr;
        for (Named &x : named)
            if (x.first->TRname == t.TRname) n = &x;
        if (!n) {
            named.emplace_back();
            n = &named.back();
            n->first = &t;
        }
        // The line to run has to be a real one, so an exclusion that came first gives way to the
        // first line that is none. A name with exclusions only is skipped below.
        if (!IsExclusion(t) && IsExclusion(*n->first)) n->first = &t;
        n->map.Insert(t.TRdfile, t.TRdfile, (MapType)t.TRmapflag);
    }
    for (Named &n : named) {
        if (IsExclusion(*n.first)) continue;
        StrBuf out;
        for (const StrBuf &f : files)
            if (n.map.Translate(LHS, f, out)) {
                Add(*n.first);
                break;
            }
    }
}

bool RhTrigger::HasTypeForRepo(int type, const StrPtr &repo, Error *e) {
    StrBuf path = StripGitSuffix(repo);
    // The whole tree below the repo is tested as one path, and a path that fails validation gives
    // false with e set.
    path << "/...";
    DmvValidateName(path, 128, e);
    if (e->Test()) return false;
    for (const DmrTrigger &t : lines)
        if (t.TRtrigger == type && PatternSelects(t, path)) return true;
    return false;
}

// Expands each command only to collect the variables it cannot resolve; one whose name starts with
// "//" is a depot path. TRIG_ANY and an empty name each stand for no restriction.
bool RhTrigger::UsesDepotFile(int type, const StrPtr &name) {
    for (const DmrTrigger &t : lines) {
        if (type != TRIG_ANY && t.TRtrigger != type) continue;
        if (!name.IsEmpty() && t.TRname != name) continue;
        StrBuf scratch;
        StrBufDict unknown;
        StrOps::Expand(scratch, t.TRaction, *this, &unknown);
        for (int i = 0; i < unknown.GetCount(); ++i)
            if (unknown.NameAt(i).StartsWith("//", 2)) return true;
    }
    return false;
}

// --- Running ------------------------------------------------------------------

bool RhTrigger::IsBuiltin(const StrPtr &line, const char *word, StrBuf &rest) {
    int n = (int)strlen(word);
    if (line.Length() < n || memcmp(line.Text(), word, (size_t)n)) return false;
    if (line.Length() > n && line.Text()[n] != ' ' && line.Text()[n] != '\t') return false;
    int skip = line.Length() > n ? n + 1 : n;
    rest.Set(line.Text() + skip, line.Length() - skip);
    return true;
}

int RhTrigger::ClientLevel() const {
    if (!rh) return 0;
    // The API level wins when it is set. Without a handler the level is 0.
    return rh->apiLevel ? rh->apiLevel : rh->clientLevel;
}

// Structured-log events of triggers (start 1, success 2, failure 3); the
// journal-rotate-lock trigger must not rotate the logs it writes to.
void RhTrigger::LogEvent(int action, const DmrTrigger &line, const StrPtr &text) {
    if (rh) RhLogTrigger(rh, action, text, StrRef(RhTriggerTypeName(line.TRtrigger)) == StrRef("journal-rotate-lock"));
}

void RhTrigger::SendInfo(const StrPtr &message) {
    if (message.IsEmpty() || !rh || ClientLevel() < ClientLevels::TriggerMessages) return;
    Error info;
    info.Set(MsgTrigger::Result) << message;
    rh->ReportError(&info);
}

// Returns 1 to go on and 0 on failure with e set. When statusOut is given, a nonzero exit is not a
// failure by itself; the caller gets the status and decides. Within, result is 1 for pass, 2 for
// fail, 3 for a program that failed or did not start, and 4 for exit status 0.
int RhTrigger::Run(const DmrTrigger *line, Error *e, StrBuf *messageOut, int *statusOut) {
    if (!line) return 1;
    const DmrTrigger &t = *line;
    SetCommandVars();
    SetRunVars(t);

    std::vector<StrBuf> words;
    std::vector<std::string> temps;
    ExpandCommand(t, words, temps, e);

    bool ownIo = KeepsOwnIo(t.TRtrigger);
    if (!ownIo && ioMode == 1) BuildVarText();
    StrBuf commandLine;
    for (const StrBuf &w : words) commandLine << (commandLine.IsEmpty() ? "" : " ") << w;
    // If the expansion gave no words, the start event shows the command as it stands in the table.
    LogEvent(1, t, words.empty() ? StrRef(t.TRaction) : StrRef(commandLine));

    int result;
    int exitStatus = 0;
    StrBuf output, rest;
    if (IsBuiltin(t.TRaction, "pass", rest)) {
        result = 1;
        output.Set(rest);
    } else if (IsBuiltin(t.TRaction, "fail", rest)) {
        result = 2;
        output.Set(rest);
        exitStatus = 1;
    } else if (e->Test() || words.empty()) {
        // The expansion failed: the program is not started.
        result = 3;
        exitStatus = 1;
    } else {
        exitStatus = RunProgram(words, t.TRaction, input, output, e);
        result = exitStatus == 0 ? 4 : 3;
    }
    // Done only now because the program may read these files while it runs; it also covers the
    // paths on which no program was started.
    for (const std::string &f : temps) unlink(f.c_str());
    // Keeps this trigger's input from reaching the next one that runs on the same object.
    input.Clear();

    int mode = (result == 1 || result == 2 || ownIo) ? 0 : ioMode;
    StrBuf message;
    // In this mode the raw output is not shown to the user. This text stands in until the answer
    // supplies a message, and remains if a failing answer has none.
    if (mode) message.Set("logged by server");
    else message.Set(output);

    // An error along with exit status 0, as when the expansion fails for a "pass" line, is given
    // to the caller as 1.
    if (statusOut) *statusOut = (e->Test() && exitStatus == 0) ? 1 : exitStatus;

    if (mode == 1 && result == 4) {
        StrBufDict answer;
        result = ParseOutput(output, answer, t.TRname, e);
        // An answer that cannot be read counts as a failure; ParseOutput has set e.
        if (!result) result = 2;
        StrPtr *m = answer.GetVar("message");
        if (m && !e->Test()) message.Set(*m);
        else if (result == 1 && !m) message.Clear();
    }

    if (e->Test() || (!statusOut && (result == 2 || result == 3))) {
        StrBuf text(message);
        // The raw output is added to the logged text only, and encoded so that control characters
        // cannot break up the log.
        if (!output.IsEmpty() && (e->Test() || (mode == 1 && result == 3))) {
            StrBuf enc;
            StrOps::EncodeNonPrint(output, enc);
            text << ": " << enc;
        }
        Error logged;
        logged.Set(MsgTrigger::ValidationFailed) << t.TRname << text;
        if (rh && rh->settings) {
            rh->settings->GetErrorLog().Report(&logged, ErrorLog::REPORT_ALL);
            if (e->Test()) rh->settings->GetErrorLog().Report(e, ErrorLog::REPORT_ALL);
        }
        LogEvent(3, t, text);
        // The details in e have just gone to the error log where there is one; the client gets
        // only the trigger's name and the message.
        if (mode == 1) e->Clear();
        e->Set(MsgTrigger::ValidationFailed) << t.TRname << message;
        return 0;
    }

    // A caller that took the status has yet to judge it, so success is not logged here.
    if (!statusOut) LogEvent(2, t, message);
    if (messageOut) messageOut->Set(message);
    else SendInfo(message);
    return 1;
}

void RhTrigger::RunType(int type, Error *e) {
    // Runs by index and reads the size anew each time, because lines added by a run may move the
    // vector and are to be reached too. The first failure ends the loop.
    for (size_t i = 0; i < lines.size(); ++i) {
        DmrTrigger t = lines[i];   // a run may add lines
        if (t.TRtrigger == type && !Run(&t, e)) return;
    }
}

// Logs the verdict for a caller that had Run return the exit status. With toClient 0 a failure is
// only logged and e stays unset, so the caller has to act on it itself.
void RhTrigger::ReportResult(const DmrTrigger &line, int passed, const StrPtr &message, int toClient, Error *e) {
    if (passed) {
        LogEvent(2, line, message);
        if (toClient) SendInfo(message);
        return;
    }
    Error logged;
    logged.Set(MsgTrigger::ValidationFailed) << line.TRname << message;
    if (rh && rh->settings) rh->settings->GetErrorLog().Report(&logged, ErrorLog::REPORT_ALL);
    LogEvent(3, line, message);
    if (toClient) e->Set(MsgTrigger::ValidationFailed) << line.TRname << message;
}

// Reads lines of the form name:value and returns 1 for pass, 2 for fail, or 0 with e set.
// "action:pass" and "message:a:b" on two lines give a pass with the message "a:b", since only the
// first colon splits.
int RhTrigger::ParseOutput(const StrPtr &output, StrBufDict &answer, const StrPtr &trigger, Error *e) {
    if (output.IsEmpty()) {
        e->Set(MsgTrigger::Indecipherable) << trigger << "no buffer";
        return 0;
    }
    // Lines cuts up the text it is given, and the pointers in ls go into this copy, so it has to
    // last as long as they are used.
    StrBuf copy(output);
    constexpr int maxLines = 100;
    char *ls[maxLines];
    int n = StrOps::Lines(copy, ls, maxLines);
    // A full array cannot be told from one that ran out of room, so 99 lines are the most
    // accepted.
    if (n >= maxLines) {
        e->Set(MsgTrigger::Indecipherable) << trigger << "too many lines";
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        const char *colon = strchr(ls[i], ':');
        if (!colon) {
            e->Set(MsgTrigger::Indecipherable) << trigger << "line parse";
            return 0;
        }
        StrRef name(ls[i], (int)(colon - ls[i]));
        // The first of several equal names wins. The value is not trimmed: "action: pass" yields "
        // pass", which is an unknown action.
        if (!answer.GetVar(name)) answer.SetVar(name, StrRef(colon + 1));
    }
    DecodeVar(answer, "message");
    StrPtr *action = answer.GetVar("action");
    if (!action) {
        e->Set(MsgTrigger::Indecipherable) << trigger << "no action";
        return 0;
    }
    if (*action == "pass") return 1;
    if (*action == "fail") return 2;
    StrBuf type("unknown action in dictionary: ");
    type << *action;
    e->Set(MsgTrigger::Indecipherable) << trigger << type;
    return 0;
}

void RhTrigger::DecodeVar(StrBufDict &dict, const char *name) {
    StrPtr *v = dict.GetVar(name);
    if (!v) return;
    StrBuf decoded;
    // Decoded into a separate buffer first, because v belongs to the entry that is removed next.
    StrOps::DecodeAll(*v, decoded);
    dict.RemoveVar(name);
    dict.SetVar(name, decoded);
}
