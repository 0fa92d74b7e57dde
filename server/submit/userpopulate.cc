// "populate": branches the files of a source into an empty target and
// submits them at once as a new change, without a workspace. The files
// are planned from the two paths, a branch view or a stream's view; a
// target revision shares its source's archive where it can (a lazy copy)
// and gets a copy of the content otherwise. The change triggers run as
// for submit.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/msgdmstream.h"
#include "dmc/submit/dmdigesttally.h"
#include "dmc/submit/dmpopulate.h"
#include "dmc/submit/dmpopulatecommit.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "dmc/submit/msgdmpopulate.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/submit/userpopulate.h"
#include "server/submit/userpopulatemsg.h"
#include "server/submit/usersubmit.h"
#include "support/msgsupport.h"
#include "support/options.h"

namespace {

enum { TrigSubmit = 0, TrigContent = 1, TrigCommit = 2, TrigFailed = 20 };

struct PopulateRun {
    Rh *rh = nullptr;
    int argc = 0;
    StrPtr *argv = nullptr;
    int preview = 0, reverse = 0, force = 0, showFiles = 0, maxFiles = 0;
    const StrPtr *branch = nullptr, *stream = nullptr, *parent = nullptr, *sourceFile = nullptr;
    StrBuf description, streamTarget;
    int change = 0, provisional = 0;
    bool triggersStarted = false, pendingWritten = false;
    std::vector<StrBuf> targets;
    // What the steps share: the two paths as given, the planned files,
    // whether the target is a task stream, tagged output, the change's
    // date.
    const StrPtr *sourceArg = nullptr, *targetArg = nullptr;
    std::vector<DmpPopResult> rows;
    int taskTarget = 0;
    bool tag = false;
    int date = 0;

    void Run(Error *e);
    bool RunTriggers(int type, const StrPtr &root, Error *e);
    void RemovePending();

    bool SetPaths(DmFileArgs &source, DmFileArgs &target, Error *e);
    bool MayPopulateStream(Error *e);
    DmPopulateRequest Request();
    bool CheckTargetStream(DmPopulateData &plan, Error *e);
    bool CollectRows(DmPopulateData &plan, DmFileArgs &target, Error *e);
    bool ListFiles();
    void ReportPreview();
    bool CopyContents(Error *e);
    bool RunPreCommitTriggers(DmPopulateData &plan, const DmrChange &ch, const DmrDesc &desc, Error *e);
    bool Commit(DmPopulateData &plan, DmrChange &ch, DmrDesc &desc, Error *e);
    void NoteChecksumAndDigests();
    void TellPopulated();
};

bool PopulateRun::RunTriggers(int type, const StrPtr &root, Error *e) {
    RhTrigger trig(rh);
    trig.AddForFiles(type, targets, e);
    if (e->Test()) return false;
    if (!trig.Count()) return true;
    trig.SetVar("changelist", change);
    trig.SetVar("change", change);
    if (type == TrigCommit || type == TrigFailed) {
        trig.SetVar("oldchangelist", provisional);
        if (!root.IsEmpty()) trig.SetVar("changeroot", root);
    }
    trig.RunType(type, e);
    return !e->Test();
}

void PopulateRun::RemovePending() {
    if (!pendingWritten) return;
    DmrChange ch;
    ch.CHchange = ch.CHkey = provisional;
    Error de;
    rh->dm->DelChange(ch, &de);
    pendingWritten = false;
}

void PopulateRun::Run(Error *e) {
    DmFileArgs source(rh->dm, rh->services, rh->caller, PB_BRANCH, e);
    if (e->Test()) return;
    DmFileArgs target(rh->dm, rh->services, rh->caller, PB_WRITE, e);
    if (e->Test()) return;
    if (!preview) {
        rh->services->CheckDiskSpace(3, 0, e);
        if (e->Test()) return;
    }
    target.SetAltMessages();
    if (!SetPaths(source, target, e) || !MayPopulateStream(e)) return;
    DmPopulateRequest req = Request();
    DmFileArgs &selects = (branch || stream) && !sourceFile ? target : source;
    DmPopulateData plan(source, selects, target, req, e);
    if (e->Test()) return;
    if (!CheckTargetStream(plan, e) || !CollectRows(plan, target, e)) return;
    tag = rh->taggedOutput != 0;
    if (showFiles && !ListFiles()) return;
    if (preview) {
        ReportPreview();
        return;
    }
    if (!CopyContents(e)) return;
    DmrChange ch = plan.Change();
    DmrDesc desc;
    desc.DEdesc.Set(description);
    date = (int)time(nullptr);
    if (!RunPreCommitTriggers(plan, ch, desc, e) || !Commit(plan, ch, desc, e)) return;
    NoteChecksumAndDigests();
    TellPopulated();
    Error te;
    if (!RunTriggers(TrigCommit, plan.Change().CHroot, &te)) rh->ReportError(&te);
}

// The source and target paths: two file arguments, or a branch view's or
// a stream's (without a file argument the target is the stream, or with
// -r its parent). False when the populate ends here.
bool PopulateRun::SetPaths(DmFileArgs &source, DmFileArgs &target, Error *e) {
    static const StrRef everything("//...");
    if (branch || stream) {
        sourceArg = sourceFile ? sourceFile : &everything;
        targetArg = argc ? &argv[0] : &everything;
        if (stream && !argc) {
            DmrStream row;
            if (!rh->dm->GetStream(*stream, row, 0, e)) {
                if (e->Test()) return false;
                Error none;
                none.Set(MsgDmStream::NoSuchStream) << *stream;
                rh->ReportError(&none);
                return false;
            }
            if (reverse && row.STparent == "none") {
                e->Set(MsgDmStream::NoParent) << *stream;
                return false;
            }
            streamTarget << (reverse ? (parent ? StrRef(*parent) : StrRef(row.STparent)) : StrRef(*stream)) << "/...";
            targetArg = &streamTarget;
        }
    } else {
        sourceArg = &argv[0];
        targetArg = &argv[1];
    }
    source.SetArg(sourceArg, 8, e);
    if (!e->Test()) target.SetArg(targetArg, 4, e);
    if (e->Test()) return false;
    if (source.ArgPath().IsEmpty() || target.ArgPath().IsEmpty()) {
        e->Set(MsgUserPopulate::EmptyPath) << (source.ArgPath().IsEmpty() ? *sourceArg : *targetArg);
        return false;
    }
    // Populate branches the head revisions.
    if (source.ArgLength() < source.Arg().Length() || target.ArgLength() < target.Arg().Length()) {
        e->Set(MsgFileArgs::NoRangeHere);
        return false;
    }
    return true;
}

// -S: a virtual stream takes no files; an owner-locked stream only its
// owner's.
bool PopulateRun::MayPopulateStream(Error *e) {
    if (stream && !reverse) {
        DmrStream st;
        if (rh->dm->GetStream(*stream, st, 0, e) && st.STtype == ST_VIRTUAL) {
            e->Set(MsgUserPopulate::VirtualTarget);
            return false;
        }
        if (e->Test()) return false;
    }
    if (stream) {
        DmrDomain row;
        if (!rh->dm->GetDomain('s', *stream, row, 1, e)) return false;
        if ((row.DOoptions & 1) && StrPtr::SCompare(row.DOowner, rh->caller->user.USuser)) {
            e->Set(MsgUserPopulate::OnlyOwner) << row.DOowner << *stream;
            return false;
        }
    }
    return true;
}

DmPopulateRequest PopulateRun::Request() {
    DmPopulateRequest req;
    req.branch = branch;
    req.stream = stream;
    req.parent = parent;
    req.forward = 1;
    // A stream's view runs from the stream to its parent: populating the
    // stream from its parent takes it the other way round.
    req.reverse = stream ? !reverse : reverse;
    req.includeDeleted = force != 0;
    req.description = &description;
    req.maxFiles = maxFiles;
    return req;
}

// A virtual stream holds no files of its own; a task stream keeps its
// revisions apart until they are promoted.
bool PopulateRun::CheckTargetStream(DmPopulateData &plan, Error *e) {
    if (plan.TargetStream().IsEmpty()) return true;
    DmrStream st;
    if (rh->dm->GetStream(plan.TargetStream(), st, 0, e) && st.STtype == ST_VIRTUAL) {
        e->Set(MsgUserPopulate::VirtualTarget);
        return false;
    }
    if (e->Test()) return false;
    if (st.STtype == ST_TASK || st.STtype == ST_UNLOADED_TASK) {
        taskTarget = 1;
        plan.CheckTargetEmpty(true, e);
        if (e->Test()) return false;
    }
    return true;
}

// The planned files; none is told (an error only when it is one). Every
// target file takes a new revision: the write right is needed, not only
// the name.
bool PopulateRun::CollectRows(DmPopulateData &plan, DmFileArgs &target, Error *e) {
    while (const DmpPopResult *r = plan.NextRow()) rows.push_back(*r);
    if (rows.empty()) {
        Error none;
        plan.ReportNothing(*sourceArg, *targetArg, &none);
        if (none.GetSeverity() >= E_FAILED) *e = none;
        else rh->ReportError(&none);
        return false;
    }
    if (!DmPopulateWritable(target.AccessMap(), rows)) {
        Error no;
        no.Set(MsgFileArgs::NoPermission) << *targetArg;
        rh->ReportError(&no);
        return false;
    }
    return true;
}

// -o: each file's line; false when the command was terminated.
bool PopulateRun::ListFiles() {
    int level = rh->ActionTextLevel();
    for (const DmpPopResult &r : rows) {
        if (rh->IsTerminated()) return false;
        if (tag) {
            rh->SetVar("action", DmvFmtAction(r.target.REaction, level));
            rh->SetVar("depotFile", r.target.REdfile);
            rh->SetVar("rev", r.target.RErev);
            rh->SetVar("type", DmvFileType::Fmt(r.target.REtype, rh->FullFileTypes(Rh::LevelOf::Protocol)));
            rh->SetVar("fromFile", r.header.RSffile);
            rh->SetVar("startFromRev", FmtRevSpec(r.header.RSsfrev));
            rh->SetVar("endFromRev", FmtRevSpec(r.header.RSefrev));
            rh->InvokeFlowControlled("client-FstatInfo");
        } else {
            Error line;
            line.Set(MsgUserPopulate::FileLine)
                << DmvFmtAction(r.target.REaction, level) << r.target.REdfile << FmtRevSpec(r.target.RErev);
            rh->ReportError(&line);
        }
    }
    return true;
}

void PopulateRun::ReportPreview() {
    if (tag) {
        rh->SetVar("fileCount", (int)rows.size());
        rh->InvokeFlowControlled("client-FstatInfo");
    } else {
        Error count;
        count.Set(MsgUserPopulate::Branched) << (int)rows.size();
        rh->ReportError(&count);
    }
}

// The change's number, then content copies for the files that cannot
// share their source's archive.
bool PopulateRun::CopyContents(Error *e) {
    for (const DmpPopResult &r : rows) targets.push_back(r.target.REdfile);
    provisional = change = rh->dm->NextCounter(StrRef("change"), 0, e);
    if (e->Test()) return false;
    for (DmpPopResult &r : rows) {
        if ((r.target.REalazy & DmPopulateData::LAZY) || DmActionDeletes(r.target.REaction)) continue;
        MakeLbrRev(r.target.REarev, provisional);
        std::unique_ptr<Lbr> from(rh->services->OpenRevArchive(r.source, e));
        if (e->Test()) return false;
        std::unique_ptr<Lbr> to(rh->services->MakeLbr(r.target.REafile, r.target.REarev, r.target.REatype, e));
        if (e->Test()) return false;
        Lbr::Copy(to.get(), from.get(), e);
        if (e->Test()) return false;
    }
    return true;
}

// The change-submit and change-content triggers, as for submit: they see
// a pending change (and the content triggers pending revisions) written
// for them only.
bool PopulateRun::RunPreCommitTriggers(DmPopulateData &plan, const DmrChange &ch, const DmrDesc &desc, Error *e) {
    bool hasSubmit, hasContent;
    {
        RhTrigger all(rh, e);
        if (e->Test()) return false;
        hasSubmit = all.FindType(TrigSubmit) != nullptr;
        hasContent = all.FindType(TrigContent) != nullptr;
    }
    if (hasSubmit || hasContent) {
        DmrChange pending = ch;
        pending.CHchange = pending.CHkey = provisional;
        pending.CHdate = date;
        pending.CHstatus = 0;
        DmrDesc d = desc;
        rh->dm->PutChange(pending, &d, e);
        if (e->Test()) return false;
        pendingWritten = true;
    }
    triggersStarted = true;
    if (hasSubmit && !RunTriggers(TrigSubmit, plan.Change().CHroot, e)) {
        e->Set(MsgUserPopulate::Aborted);
        return false;
    }
    if (hasContent) {
        for (DmpPopResult &r : rows) {
            DmrRev px = r.target;
            px.REchange = provisional;
            px.REdate = date;
            rh->dm->PutRevPx(px, e);
            if (e->Test()) break;
        }
        bool passed = !e->Test() && RunTriggers(TrigContent, plan.Change().CHroot, e);
        for (DmpPopResult &r : rows) {
            Error de;
            rh->dm->DelRevPx(r.target, &de);
        }
        if (!passed) {
            e->Set(MsgUserPopulate::Aborted);
            return false;
        }
    }
    RemovePending();
    return true;
}

// Readers see the change once it counts as durable.
bool PopulateRun::Commit(DmPopulateData &plan, DmrChange &ch, DmrDesc &desc, Error *e) {
    DmPopulateCommit(rh->dm, plan, rows, taskTarget, change, ch, desc, date, e);
    if (e->Test()) return false;
    rh->dm->JournalFlush(e);
    if (!e->Test()) rh->WaitJournalDurable(nullptr, e);
    if (!e->Test()) rh->dm->SetMaxCommitChange(change, e);
    if (e->Test()) return false;
    triggersStarted = false;
    return true;
}

// The change's checksum note for replicas; keyword files get the digest
// and size of the target's own expansion. Failures are told; the change
// stands.
void PopulateRun::NoteChecksumAndDigests() {
    DigestTally tally;
    for (const DmpPopResult &r : rows) tally.Add(r.target);
    int32_t count = 0;
    StrBuf sum;
    tally.Final(&count, sum);
    Error ne;
    WriteChangeChecksumNote(rh->dm, change, count, sum, &ne);
    if (!ne.Test()) rh->dm->JournalFlush(&ne);
    if (ne.Test()) rh->ReportError(&ne);

    std::vector<const DmrRev *> digested;
    for (DmpPopResult &r : rows) {
        if (!(r.target.REtype & 0x30) || DmActionDeletes(r.target.REaction)) continue;
        Error de;
        rh->LbrDigestSize(r.target, 1, 1, &de);
        if (de.Test()) {
            rh->ReportError(&de);
            break;
        }
        digested.push_back(&r.target);
    }
    Error pe;
    DmSubmitPutDigests(rh->dm, digested, &pe);
    if (pe.Test()) rh->ReportError(&pe);
}

void PopulateRun::TellPopulated() {
    if (tag) {
        rh->SetVar("fileCount", (int)rows.size());
        rh->SetVar("change", change);
        rh->InvokeFlowControlled("client-FstatInfo");
    } else {
        Error done;
        done.Set(MsgUserPopulate::Branched) << (int)rows.size() << change;
        rh->ReportError(&done);
    }
}

void RunPopulate(PopulateRun &run, Error *e) {
    run.Run(e);
    if (e->Test() && run.triggersStarted) {
        Error fe;
        if (!run.RunTriggers(TrigFailed, StrRef(""), &fe)) run.rh->ReportError(&fe);
    }
    // A refused populate leaves no pending change behind.
    run.RemovePending();
}

}   // namespace

void userPopulate(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    // The default description quotes the command line as given.
    StrBuf joined;
    for (int i = 0; i < args.argc; i++) joined << (i ? " " : "") << args.argv[i];
    static const int codes[] = {'b', 'd', 'f', 'm', 'n', 'o', 'P', 'r', 's', 'S'};
    args.Parse(codes, "b:d:fm#noP:rs:S:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
               MsgUserPopulate::Usage, e);
    if (e->Test()) return;
    const int argc = args.argc;
    StrPtr *argv = args.argv;
    const Options &opts = args.opts;

    PopulateRun run;
    run.rh = rh;
    run.branch = opts['b'];
    run.stream = opts['S'];
    run.parent = opts['P'];
    run.sourceFile = opts['s'];
    run.reverse = opts['r'] != nullptr;
    if ((run.branch && run.stream) || (run.parent && !run.stream)) {
        e->Set(MsgUserPopulate::Usage);
        return;
    }
    if (run.branch || run.stream) {
        if (argc > 1) {
            e->Set(MsgSupport::OptionWrongCount);
            e->Set(run.branch ? MsgUserPopulate::UsageBranch : MsgUserPopulate::UsageStream);
            return;
        }
    } else if (run.reverse || argc != 2) {
        if (!run.reverse) e->Set(MsgSupport::OptionWrongCount);
        e->Set(MsgUserPopulate::Usage);
        return;
    }
    run.argc = argc;
    run.argv = argc ? argv : nullptr;
    run.preview = opts['n'] != nullptr;
    run.force = opts['f'] != nullptr;
    run.showFiles = opts['o'] != nullptr;
    run.maxFiles = opts['m'] ? (int)opts['m']->Atoi64() : 0;
    if (opts['d']) {
        run.description.Set(*opts['d']);
        if (!run.description.EndsWith("\n", 1)) run.description.Append("\n");
    } else {
        // "Populate" and the arguments as given.
        Error d;
        d.Set(MsgDmPopulate::Description) << joined;
        d.Fmt(run.description, Error::EF_PLAIN);
        run.description.Append("\n");
    }

    if (rh->CheckService(run.preview ? SVCF_META_READ : (SVCF_META_RW | SVCF_ARCHIVE_RW), e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (!rh->caller || !rh->dm || !rh->services) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    RunPopulate(run, e);
    if (!e->Test()) rh->Release(e);
}

void RhPopulateStream(Rh *rh, const StrPtr &stream, const StrPtr &description, Error *e) {
    PopulateRun run;
    run.rh = rh;
    run.stream = &stream;
    run.description.Set(description);
    if (!run.description.EndsWith("\n", 1)) run.description.Append("\n");
    RunPopulate(run, e);
}
