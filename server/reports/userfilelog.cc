// filelog and cstat: the history of files, newest revision first with the
// integration records of each revision (and, on request, the history of
// the files they came from); and which changes a client has, needs or has
// only in part.
#include <memory>
#include <optional>

#include "db/env.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmcstat.h"
#include "dmc/reports/dmfilelog.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphfilelog.h"
#include "server/reports/userdiffmsg.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// Reports the history of files (userFilelog) and the state of changes in a client (userCstat).
// Both parse options, check rights, build one DmFileArgs and then handle the arguments in turn, so
// that an argument which fails to parse is reported without stopping the rest. For filelog,
// DmFilelogData acts as a nested cursor: NextFile, then NextRev within the file, then NextInteg
// within the revision. SendFileTagged and SendFileText depend on that order.
bool DigestSet(const unsigned char *d) {
    for (int i = 0; i < 16; i++)
        if (d[i]) return true;
    return false;
}

// Collects a whole file in one message. Revision values carry index n, and integration values
// carry n and m: the second record of the first revision is (0, 1). The single Invoke comes after
// the last revision.
void SendFileTagged(Rh *rh, DmFilelogData &fd, const DmpFilelog &f, const DmFilelogQuery &q, Error *e) {
    const bool newTypes = rh->FullFileTypes(Rh::LevelOf::Protocol);
    rh->SetVar("depotFile", f.file.REdfile);
    int n = 0;
    while (const DmpFilelogRev *r = fd.NextRev(e)) {
        const DmrRev &v = r->rev;
        rh->SetVar("rev", n, StrRef(StrBuf() << v.RErev));
        rh->SetVar("change", n, StrRef(StrBuf() << v.REchange));
        rh->SetVar("action", n, DmvFmtAction(v.REaction, rh->ActionTextLevel()));
        rh->SetVar("type", n, DmvFileType::Fmt(v.REtype, newTypes));
        rh->SetVar("time", n, StrRef(StrBuf() << v.REdate));
        rh->SetVar("user", n, r->change.CHuser);
        rh->SetVar("client", n, r->change.CHclient);
        // The character set sits in bits 24 to 30 of REalazy: a value of 0x05000002 gives 5, and
        // its low bits stay out of it.
        rh->SetIndexedCharset(n, (v.REalazy >> 24) & 0x7f, 0);
        if (f.file.REalazy & 0x2) rh->SetVar("isSparse");
        if (v.REsize != -1) rh->SetVar("fileSize", n, StrRef(StrBuf() << v.REsize));
        if (DigestSet(v.REdigest)) rh->SetVar("digest", n, DmvFmtDigest(v.REdigest));
        // Both -l and -L take the description as fd.Description() returns it; otherwise it is
        // shortened with a limit of 31.
        if (q.longDesc || q.brief) rh->SetVar("desc", n, fd.Description());
        else rh->SetVar("desc", n, DmvShortenDesc(fd.Description(), 31));
        // Restarts for each revision, so the integration indexes begin at 0 under every n.
        int m = 0;
        while (const DmrInteged *i = fd.NextInteg()) {
            rh->SetVar("how", n, m, DmvFmtIntegHow(i->INhow, rh->HowTextLevel()));
            rh->SetVar("file", n, m, i->INffile);
            rh->SetVar("srev", n, m, FmtRevSpec(i->INsfrev));
            rh->SetVar("erev", n, m, FmtRevSpec(i->INefrev));
            m++;
        }
        n++;
    }
    // NextRev also ends the loop on failure, so this test keeps a history cut short by an error
    // from being sent as complete.
    if (e->Test()) return;
    rh->Invoke("client-FstatInfo");
}

// Sends each line as soon as it is formatted, unlike the tagged form. If NextRev fails, the lines
// before it are already out, and the caller finds the error in e.
void SendFileText(Rh *rh, DmFilelogData &fd, const DmpFilelog &f, Error *e) {
    const bool newTypes = rh->FullFileTypes(Rh::LevelOf::Protocol);
    Error line;
    fd.FormatFile(f, &line);
    rh->ReportError(&line);
    while (const DmpFilelogRev *r = fd.NextRev(e)) {
        fd.FormatRev(*r, rh->ActionTextLevel(), newTypes, &line);
        rh->ReportError(&line);
        while (const DmrInteged *i = fd.NextInteg()) {
            fd.FormatInteg(*i, rh->HowTextLevel(), &line);
            rh->ReportError(&line);
        }
    }
}

}   // namespace

// Hands the request to the graph history when a repository is found, and otherwise fills one
// DmFilelogQuery that serves every argument.
void userFilelog(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // Before the ordinary options: -d is the graph history's alone.
    if (std::optional<DmrRepo> repo = FindGraphFilelogRepo(rh)) return usergraphfilelog(rh, *repo, e);
    RhArgs argList(rh);
    static const int codes[] = {'c', 'i', 'h', 'l', 'L', 't', 'm', 'p', 's', LO_IGNORE_CHANGEVIEW};
    argList.Parse(codes, "c:hi1lLtm:ps", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserHistory::FilelogUsage, e);
    if (e->Test()) return;
    Options &opts = argList.opts;
    DmFilelogQuery q;
    q.content = opts['h'] != nullptr;
    // -h implies -i: following content also follows the files it came from. In the same way -p
    // counts only together with -h.
    q.follow = opts['i'] || q.content;
    q.longDesc = opts['l'] != nullptr;
    q.brief = opts['L'] != nullptr;
    q.showTime = opts['t'] != nullptr;
    q.omitMoved = opts['1'] != nullptr;
    q.shortIntegs = opts['s'] != nullptr;
    q.omitPromoted = opts['p'] && q.content;
    q.newClient = rh->clientLevel >= ClientLevels::MoveActions;
    q.ignoreChangeView = opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    if (opts['m']) q.max = (int)opts['m']->Atoi64();
    // A negative -m is taken as 0, so "-m -5" and "-m 0" ask for the same.
    if (q.max < 0) q.max = 0;
    if (opts['c']) {
        q.changeGiven = true;
        DmvParseChange(q.change, *opts['c'], e);
        if (e->Test()) return;
    }
    q.locks = rh->peekLocks;
    q.hasClient = rh->caller && rh->caller->ClientName().Length();
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr &arg = argList.argv[i];
        // A fresh Error per argument keeps a bad argument apart from e, whose errors end the
        // command.
        Error ae;
        fileArgs.SetArg(&arg, 8, &ae);
        // Runs only when SetArg left nothing at warning level or above, so the first problem is
        // the one reported.
        if (ae.GetSeverity() < E_WARN) fileArgs.MaxCommitChange(&ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        // A new cursor is built for each argument and freed at the end of the pass; the files and
        // revisions it returns are used only within that pass.
        auto fd = std::make_unique<DmFilelogData>(fileArgs, q, e);
        if (e->GetSeverity() > E_WARN) return;
        rh->ReportComputeEnd(e);
        if (e->Test()) return;
        while (const DmpFilelog *f = fd->NextFile()) {
            if (rh->IsTerminated()) break;
            if (rh->taggedOutput) SendFileTagged(rh, *fd, *f, q, e);
            else SendFileText(rh, *fd, *f, e);
            if (e->Test()) return;
        }
        if (e->GetSeverity() < E_WARN) {
            fd->NoRows(arg, e);
            rh->ReportError(e);
        }
        if (e->Test() || rh->IsTerminated()) return;
    }
    rh->Release(e);
}

// Sends one message per change, with the status "have", "need" or "partial". Unlike filelog it
// needs a client and can run without arguments.
void userCstat(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("", Options::ANY | Options::NONE_AS_ONE, MsgUserHistory::CstatUsage, e);
    if (e->Test()) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ | SVCF_OWN_WORKSPACE, e)) return;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    // Either mark of a graph workspace, the client's option or the caller's kind, is enough to
    // refuse the command.
    if (rh->caller &&
        ((rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) || (rh->caller->clientKind & DmCaller::KIND_GRAPH))) {
        e->Set(MsgUserHistory::NotSupported);
        return;
    }
    for (int i = 0; i < argList.argc; i++) {
        // NONE_AS_ONE lets the loop run without a typed argument. A missing argv or an argument
        // without text becomes a null pointer, which SetArg receives as it is.
        const StrPtr *arg = argList.argv ? &argList.argv[i] : nullptr;
        if (arg && !arg->Text()) arg = nullptr;
        Error ae;
        fileArgs.SetArg(arg, 7, &ae);
        if (ae.GetSeverity() < E_WARN && rh->dm->Env()->Peeking() > 2) fileArgs.MaxCommitChange(&ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmCstatData cd(fileArgs, rh->peekLocks, e);
        if (e->GetSeverity() > E_WARN) return;
        bool any = false;
        while (const DmpCstatResult *r = cd.Next()) {
            if (rh->IsTerminated()) break;
            any = true;
            rh->SetVar("change", DmvFmtChange(r->change));
            rh->SetVar("status", r->state == DmpCstatResult::HAVE   ? "have"
                                 : r->state == DmpCstatResult::NEED ? "need"
                                                                    : "partial");
            rh->Invoke("client-FstatInfo");
        }
        // Tagged callers get no message for an empty result. For the text form a null argument is
        // replaced by an empty StrRef, because NoRows is given a reference.
        if (!any && !rh->taggedOutput) {
            StrRef none;
            cd.NoRows(arg ? *arg : none, e);
            rh->ReportError(e);
        }
        // A warning or not-found message from this argument must not be taken for a failure of the
        // next one.
        e->Clear();
    }
    rh->Release(e);
}
