// describe: a change's header, description, files and the differences of
// its edited files.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmchanges.h"
#include "dmc/reports/dmdescribe.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphdescribe.h"
#include "server/reports/userchangesmsg.h"
#include "server/reports/userdescribe.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// Describes changes one argument at a time, as tagged variables or as text with diffs.
// userDescribe turns its options into these flags, which are combined as bits, and DescribeChange
// resolves the argument to a number, brings in or touches a shelf where needed, and builds a
// DmDescribeData that SendTagged or SendUntagged prints. RhDescribeShelved enters the same path
// for a single shelf. Both callers must drop a fetched shelf after each DescribeChange, since the
// fetched copy serves that one argument.
enum DescribeFlags {
    D_SHORT = 0x01,
    D_SHELVED = 0x02,
    D_FORCE = 0x04,
    D_FORMER = 0x08,
    D_IDENTITY = 0x10,
    // Makes the diffs include the full text of added, branched and imported files.
    D_ADDED = 0x20
};

// The mask drops the unrelated bits before comparing, so 0x80003 becomes 0x80000 and matches,
// while 0x90000 keeps its extra 0x10000 and does not.
bool UnicodeKind(int type) {
    int base = type & 0x10d0000;
    return base == 0x80000 || base == 0x1040000 || base == 0x1080000;
}

// The record is sent in pieces: the change, then each file, then each job, with the final Invoke
// closing it.
void SendTagged(Rh *rh, DmDescribeData &dd, bool shortForm) {
    const DmrChange &ch = dd.Change();
    rh->SetVar("change", DmvFmtChange(ch.CHchange));
    rh->SetVar("user", ch.CHuser);
    rh->SetVar("client", ch.CHclient);
    rh->SetVar("time", ch.CHdate);
    rh->SetVar("desc", dd.Description());
    rh->SetVar("status", FmtChangeStatus(ch.CHstatus));
    rh->SetVar("changeType", FmtChangeType(ch.CHstatus & 0x04 ? 1 : 0));
    if (ch.CHstatus & 0x01) rh->SetVar("path", ch.CHroot);
    if (ch.CHstatus & 0x02) rh->SetVar("shelved", "");
    if (ch.CHstatus & 0x10) rh->SetVar("IsPromoted", "1");
    if (ch.CHstatus & 0x20) rh->SetVar("IsUnsubmitted", "1");
    if (ch.CHimporter.Length()) rh->SetVar("changeImportedBy", ch.CHimporter);
    if (ch.CHidentity.Length()) rh->SetVar("changeIdentity", ch.CHidentity);
    if (ch.CHkey != ch.CHchange) rh->SetVar("oldChange", DmvFmtChange(ch.CHkey));
    rh->SendFstatPartial();
    bool newTypes = rh->FullFileTypes(Rh::LevelOf::Api);
    int n = 0;
    // Holds n by reference, so each increment or reset changes the names built afterwards.
    auto var = [&](const char *name) { return StrBuf() << name << n; };
    // A change without revisions lists the files opened in it instead.
    if (!dd.HasRevisions()) {
        for (const DmrWorking &w : dd.Opened()) {
            rh->SetVar(var("depotFile"), w.WOdfile);
            rh->SetVar(var("action"), DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
            rh->SetVar(var("type"), DmvFileType::Fmt(w.WOtype, newTypes));
            rh->SetVar(var("rev"), StrRef(StrBuf() << w.WOwrev));
            rh->SendFstatPartial();
            n++;
        }
    } else {
        // Indexed because Moved and Prior take the position of the revision in Revs.
        for (size_t i = 0; i < dd.Revs().size(); i++) {
            const DmrRev &r = dd.Revs()[i];
            rh->SetVar(var("depotFile"), r.REdfile);
            rh->SetVar(var("action"), DmvFmtAction(r.REaction, rh->ActionTextLevel()));
            rh->SetVar(var("type"), DmvFileType::Fmt(r.REtype, newTypes));
            rh->SetVar(var("rev"), StrRef(StrBuf() << r.RErev));
            if (!shortForm && dd.Moved(i)) {
                rh->SetVar(var("fromFile"), dd.Prior(i).REdfile);
                rh->SetVar(var("fromRev"), StrRef(StrBuf() << dd.Prior(i).RErev));
            }
            // A size of -1 means it is not known and is left out; an empty file still sends 0.
            if (r.REsize != -1) rh->SetVar(var("fileSize"), StrRef(StrBuf() << r.REsize));
            bool digest = false;
            // A digest whose bytes are all zero counts as not recorded and is not sent.
            for (unsigned char b : r.REdigest) digest |= b != 0;
            if (digest) rh->SetVar(var("digest"), DmvFmtDigest(r.REdigest));
            rh->SendFstatPartial();
            n++;
        }
    }
    // Job names count from 0 again, apart from the file numbers.
    n = 0;
    for (const DmrFix &f : dd.Fixes()) {
        rh->SetVar(var("job"), f.FXjob);
        rh->SetVar(var("jobstat"), f.FXstatus);
        rh->SendFstatPartial();
        n++;
    }
    rh->Invoke("client-FstatInfo");
}

void FileLine(Rh *rh, const StrPtr &file, int rev, DmAction action) {
    Error line;
    line.Set(MsgUserChanges::FileLine) << file << FmtRevSpec(rev) << DmvFmtAction(action, rh->ActionTextLevel());
    rh->ReportError(&line);
}

// Prints a header for each file of interest, then either its diff against the prior revision or,
// for an added file, its text. Errors are kept per file, so one bad archive does not end the list.
void SendDiffs(Rh *rh, DmDescribeData &dd, bool added, const StrPtr &diffFlags) {
    bool newTypes = rh->FullFileTypes(Rh::LevelOf::Api);
    StrRef no("no");
    for (size_t i = 0; i < dd.Revs().size(); i++) {
        if (rh->IsTerminated()) return;
        const DmrRev &r = dd.Revs()[i];
        bool isAdd = r.REaction == ActAdd || r.REaction == ActBranch || r.REaction == ActImport;
        // Added, branched and imported files pass only with -a; of the rest, edits, integrations
        // and move targets pass, so deletes show no diff.
        if (isAdd ? !added : r.REaction != ActEdit && r.REaction != ActInteg && r.REaction != ActMoveAdd) continue;
        const DmrRev &p = dd.Prior(i);
        // A move's source too must be one the user may see.
        if (r.REaction == ActMoveAdd && !p.REdfile.Length()) continue;
        StrBuf head;
        head << "\n==== " << r.REdfile << FmtRevSpec(r.RErev) << " (" << DmvFileType::Fmt(r.REtype, newTypes);
        // The prior type is shown only when there is a prior file and its type differs.
        if (p.REtype != r.REtype && p.REdfile.Length()) head << "/" << DmvFileType::Fmt(p.REtype, newTypes);
        head << ") ====\n\n";
        rh->SendText(head);
        const StrPtr *trans = UnicodeKind(r.REtype) ? nullptr : &no;
        Error fe;
        // Damaged archive text is told, never diffed or sent as the
        // revision.
        std::unique_ptr<Lbr> heldA, heldB;
        // heldA and heldB stay empty unless RhCheckedContent fills them; when filled, they are
        // used in place of the handles opened here.
        if (!isAdd) {
            // The header has already gone out, so a file that cannot be diffed shows the header
            // alone.
            if (!dd.Diffable(i)) continue;
            std::unique_ptr<Lbr> a(rh->OpenLbrFile(p, Rh::KEYWORDS_NONE, Rh::ACCESS_DIFF, &fe));
            std::unique_ptr<Lbr> b;
            if (a) b.reset(rh->OpenLbrFile(r, Rh::KEYWORDS_NONE, Rh::ACCESS_DIFF, &fe));
            // The chain stops at the first failure, so a diff runs only when both sides opened and
            // both passed the check.
            if (a && b && RhCheckedContent(rh, p, heldA, &fe) && RhCheckedContent(rh, r, heldB, &fe))
                rh->DiffLbrFiles(trans, heldA ? heldA.get() : a.get(), heldB ? heldB.get() : b.get(), nullptr, nullptr,
                                 r.REtype & 0x30, diffFlags, &fe);
        } else if (DmvFileType::DiffableAsRcs(r.REtype)) {
            std::unique_ptr<Lbr> a(rh->OpenLbrFile(r, Rh::KEYWORDS_NONE, Rh::ACCESS_PRINT, &fe));
            if (a && RhCheckedContent(rh, r, heldA, &fe))
                rh->SendLbrText(trans, heldA ? heldA.get() : a.get(), nullptr, r.REtype & 0x30,
                                UnicodeKind(r.REtype) ? 1 : 0, &fe);
        }
        rh->ReportIfError(&fe);
    }
}

void SendUntagged(Rh *rh, DmDescribeData &dd, JobMgr &jobs, bool shortForm, bool added, const StrPtr &diffFlags) {
    const DmrChange &ch = dd.Change();
    StrBuf text;
    StrBuf body;
    body.AppendIndented(dd.Description());
    text << FmtChangeTitle(ch.CHchange) << " by " << ch.CHuser << "@" << ch.CHclient << " on " << DmvFmtDate(ch.CHdate)
         << (dd.Submitted() ? "" : " *pending*") << "\n\n"
         << body << "\n";
    rh->SendText(text);
    if (!dd.Fixes().empty()) {
        rh->SendText("Jobs fixed ...\n\n");
        for (const DmrFix &f : dd.Fixes()) {
            if (rh->IsTerminated()) return;
            Error line;
            // The job text comes back as an Error and is formatted here, so that it goes out by
            // SendText in order with the text around it.
            jobs.FormatLong(f.FXjob, &line);
            StrBuf out;
            line.Fmt(out);
            rh->SendText(out);
        }
    }
    rh->SendText(dd.ShowsShelf() ? "Shelved files ...\n\n" : "Affected files ...\n\n");
    // Opened files are only listed; without revisions there is nothing to diff, so the report ends
    // here.
    if (!dd.HasRevisions()) {
        for (const DmrWorking &w : dd.Opened()) {
            if (rh->IsTerminated()) return;
            FileLine(rh, w.WOdfile, w.WOwrev, w.WOaction);
        }
        rh->SendText("\n");
        return;
    }
    for (const DmrRev &r : dd.Revs()) {
        if (rh->IsTerminated()) return;
        FileLine(rh, r.REdfile, r.RErev, r.REaction);
    }
    if (shortForm) {
        rh->SendText("\n");
        return;
    }
    // Needs a client API level that knows moves; for older ones the section is skipped and the
    // differences still follow.
    if (rh->apiLevel >= ClientLevels::MoveActions && dd.MovedCount()) {
        rh->SendText("\nMoved files ...\n\n");
        for (size_t i = 0; i < dd.Revs().size(); i++) {
            if (!dd.Moved(i)) continue;
            const DmrRev &r = dd.Revs()[i], &p = dd.Prior(i);
            Error line;
            line.Set(MsgUserChanges::MovedLine) << r.REdfile << FmtRevSpec(r.RErev) << p.REdfile << FmtRevSpec(p.RErev);
            rh->ReportError(&line);
        }
    }
    rh->SendText("\nDifferences ...\n");
    SendDiffs(rh, dd, added, diffFlags);
}

// One change argument: found by number, by its number before submit
// renumbered it, or by identity; described tagged or as text.
void DescribeChange(Rh *rh, DmFileArgs &fileArgs, JobMgr &jobs, const StrPtr &arg, const StrPtr &diffFlags, int flags,
                    int max) {
    // Failures belong to this argument: they are reported here and the caller goes on with the
    // next one.
    Error ae;
    int number = 0;
    if (flags & D_IDENTITY) {
        DmrChange row;
        // No match without an error is turned into one, so the return below is taken before the
        // unset number can be used.
        if (rh->dm->GetChangeIdentity(arg, row, 1, &ae) <= 0 && !ae.Test())
            ae.Set(MsgUserChanges::InvalidValue) << "identity" << arg;
        number = row.CHchange;
    } else {
        DmvParseChange(number, arg, &ae);
        if (!ae.Test() && (flags & D_FORMER)) {
            DmrChange row;
            // If no change had this former number, the number as typed is kept.
            if (rh->dm->GetChangeByFormerNumber(number, row, &ae)) number = row.CHchange;
        }
    }
    if (rh->ReportIfError(&ae)) return;
    bool shortForm = flags & D_SHORT;
    // Only a full describe as text counts as viewing the shelf.
    const bool touch = !shortForm && !rh->taggedOutput;
    if ((flags & D_SHELVED) && rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        // The commit server holds the access time; a shelf promoted from
        // another server is read from there for this argument only.
        DmrChange ch;
        if (rh->dm->GetChange(number, ch, 0, &ae) > 0) {
            // Tells whether the shelf was already here. The fetch calls are given touch
            // themselves, so the access time is updated separately only when nothing was fetched.
            bool local = true;
            if (!rh->dm->ClientOnServer(rh->settings->ServerId(), 0, ch.CHclient, &ae) && !ae.Test()) {
                rh->FetchPromotedShelf(number, touch, &ae);
                local = false;
            } else if (!ae.Test() && (ch.CHstatus & DmChangesData::ST_PROMOTED)) {
                // Promoted from here but no longer held here: read back.
                local = !rh->FetchShelfIfMissing(number, touch, &ae);
            }
            if (!ae.Test() && local && touch && rh->dm->ShelfAccessDue(number, &ae) > 0)
                rh->TouchRemoteShelf(number, &ae);
        }
        if (rh->ReportIfError(&ae) || rh->IsTerminated()) return;
    } else if ((flags & D_SHELVED) && touch) {
        // Here the access time is kept in this server's own database, so no other server is asked.
        rh->dm->TouchShelvedChange(number, &ae);
        if (rh->ReportIfError(&ae)) return;
    }
    DmDescribeData dd(fileArgs, number, arg, shortForm, (flags & D_SHELVED) != 0, (flags & D_FORCE) != 0, max,
                      rh->peekLocks, &ae);
    if (ae.GetSeverity() >= E_WARN) {
        rh->ReportError(&ae);
        return;
    }
    for (Error note : dd.Notes()) rh->ReportError(&note);
    if (dd.Found()) {
        if (rh->taggedOutput) SendTagged(rh, dd, shortForm);
        else SendUntagged(rh, dd, jobs, shortForm, (flags & D_ADDED) != 0, diffFlags);
        return;
    }
    // Nothing was found, so the data object words the reason for this argument.
    dd.NoRows(arg, &ae);
    rh->ReportError(&ae);
}

}   // namespace

// Describes one shelf for other code, with no diff flags and a max of 0. Only setup failures come
// back in e; trouble with the change itself is reported to the user by DescribeChange.
void RhDescribeShelved(Rh *rh, int change, bool shortForm, Error *e) {
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, shortForm ? PB_LIST : PB_READ, e);
    if (e->Test()) return;
    {
        Error ae;
        fileArgs.SetArg(nullptr, 8, &ae);
    }
    JobMgr jobs(rh->dm, rh->services, rh->caller, nullptr, e);
    if (e->Test()) return;
    // The short flag travels on, so the permission chosen above matches what is printed.
    DescribeChange(rh, fileArgs, jobs, StrNum(change), StrRef(""), D_SHELVED | (shortForm ? D_SHORT : 0), 0);
    rh->DropFetchedShelf();
}

void userDescribe(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'s', 'f', 'S', 'd', 'O', 'a', 'm'};
    argList.Parse(codes, "am#n:sfd:SOI", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserChanges::DescribeUsage, e);
    if (e->Test()) return;
    int flags = (argList.opts['s'] ? D_SHORT : 0) | (argList.opts['S'] ? D_SHELVED : 0) |
                (argList.opts['f'] ? D_FORCE : 0) | (argList.opts['O'] ? D_FORMER : 0) |
                (argList.opts['I'] ? D_IDENTITY : 0) | (argList.opts['a'] ? D_ADDED : 0);
    // The argument can be read as a former number or as an identity, not both.
    if ((flags & D_FORMER) && (flags & D_IDENTITY)) {
        e->Set(MsgUserChanges::DescribeUsage);
        return;
    }
    int max = argList.opts['m'] ? (int)argList.opts['m']->Atoi64() : 0;
    StrBuf diffFlags;
    // Repeated -d options are joined in order, so -du and -dw give "uw"; without any, the flags
    // stay empty.
    for (int i = 0; const StrPtr *d = argList.opts.GetValue('d', 0, i); i++) diffFlags << *d;
    bool shortForm = flags & D_SHORT;
    // The admin right for -f takes precedence over the lower right that -s would need.
    DmRight perm = (flags & D_FORCE) ? PB_ADMIN : shortForm ? PB_LIST : PB_READ;
    // A full describe reads file content, so it also needs the archive service; the short form
    // needs only metadata.
    if (rh->CheckService(shortForm ? SVCF_META_READ : (SVCF_META_READ | SVCF_ARCHIVE_READ), e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // Branches off after the service and access checks, so they hold for this form too.
    if (argList.opts['n']) return usergraphdescribe(rh, e);
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, perm, e);
    if (e->Test()) return;
    // The access map of the wanted permission over the whole depot.
    {
        Error ae;
        fileArgs.SetArg(nullptr, 8, &ae);
    }
    JobMgr jobs(rh->dm, rh->services, rh->caller, nullptr, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        DescribeChange(rh, fileArgs, jobs, argList.argv[i], diffFlags, flags, max);
        // Dropped before the test for a cancelled command, so a fetched shelf is not left behind
        // when the loop ends early.
        rh->DropFetchedShelf();
        if (rh->IsTerminated()) return;
    }
    rh->Release(e);
}
