// archive: revisions' content moved into an archive depot, or with -p the
// archived copies purged.
#include "server/archive/userarchive.h"

#include <cstring>
#include <memory>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmcontent.h"
#include "dmc/archive/msgdmarchive.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace archivepass {

// Moves revisions' content into an archive depot, or purges copies already there, row by row over
// a DmArchiveData built for one file argument. userArchive parses the options and hands
// EachArgument a lambda; EachArgument calls Prepare once, then runs the lambda for each argument
// that could be set. A row's state steers the work: Output picks its message by it, Copy resets it
// to NONE on failure, and Delete acts on rows in the state it is given. Archiving deletes the live
// archive after CommitArchive, and purging runs CommitPurge before the files go. A preview skips
// copies, commits and deletions.
ViewMap *Prepare(Rh *rh, const StrPtr &name, bool preview, StrBuf &depot, DbLockHold &hold, Error *e) {
    depot.Set(name);
    DmvValidateName(depot, 777, e);
    if (e->Test()) return nullptr;
    if (rh->CheckService(preview ? SVCF_META_READ : SVCF_META_RW, e)) return nullptr;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return nullptr;
    if (!preview) {
        if (rh->services) rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return nullptr;
        // The disk check has already passed here, so a refusal for space never gets as far as the
        // lock. hold belongs to EachArgument's frame rather than to this function, so it is still
        // in place while the arguments are worked through.
        if (Tunables::Get(TN_SERVER_LOCKS_ARCHIVE)) hold.Take(rh->locks, e);
        if (e->Test()) return nullptr;
    }
    return DmArchiveDepotMap(rh->dm, depot, e);
}

void Output(Rh *rh, const DmpBucket &b, const char *status, Rh::LevelOf typeLevel, Error *e) {
    // RESTORED stands for two cases: a row being restored and, in a purge, a row being purged.
    // Just the status word tells them apart, so a purge must pass exactly "purged"; with another
    // word the row is reported as restoring.
    bool purged = b.state == DmArchiveData::RESTORED && status && !strcmp(status, "purged");
    // Without tagged output the message follows b.state, and status matters for the purge case
    // alone. Tagged output sends the status word itself.
    if (!rh->taggedOutput) {
        Error line;
        if (purged) DmArchiveData::ReportPurged(b, &line);
        else if (b.state == DmArchiveData::ARCHIVED) DmArchiveData::ReportArchiving(b, &line);
        else if (b.state == DmArchiveData::RESTORED) DmArchiveData::ReportRestoring(b, &line);
        else DmArchiveData::ReportSkipped(b, &line);
        if (line.GetSeverity() != E_EMPTY) rh->ReportError(&line);
        return;
    }
    (void)e;
    // A purged row is described wholly from its bucket side. That is also why archiveFile is left
    // out for it below: it would repeat the path already sent as depotFile.
    const DmrRev &r = purged ? b.bucket : b.rev;
    const DmrRev &lbr = purged ? b.bucket : b.rev;
    rh->SetVar("depotFile", r.REdfile);
    rh->SetVar("rev", r.RErev ? StrRef(StrNum(r.RErev)) : StrRef("none"));
    if (!purged) rh->SetVar("archiveFile", b.bucket.REdfile);
    rh->SetVar("lbrFile", lbr.REafile);
    rh->SetVar("lbrRev", lbr.REarev);
    rh->SetVar("lbrType", DmvFileType::Fmt(lbr.REatype, rh->FullFileTypes(typeLevel)));
    rh->SetVar("status", StrRef(status));
    // The reason is read from the row's state, so the state that made the row a skipped one must
    // still be there when it is printed.
    if (!strcmp(status, "skipped")) rh->SetVar("reason", StrRef(DmArchiveData::ReasonName(b.state)));
    rh->Invoke("client-FstatInfo");
}

namespace {

// A raw handle on a revision's archive: no keyword expansion and no
// character-set translation, the gzip file itself for a binary +C.
Lbr *Open(Rh *rh, const DmrRev &r, int type, Error *e) {
    if (!rh->services) {
        e->Set(MsgDmContent::NotInDepotMap) << r.REdfile;
        return nullptr;
    }
    return rh->services->MakeLbr(r.REafile, r.REarev, type, e);
}

}   // namespace

void Copy(Rh *rh, DmpBucket &b, bool toArchive) {
    const DmrRev &from = toArchive ? b.rev : b.bucket;
    const DmrRev &to = toArchive ? b.bucket : b.rev;
    // The source's type decides for both handles. Opening one side raw and the other by its own
    // type would mix stored bytes with expanded content.
    const bool raw = DmArchiveData::RawCompressed(from.REatype);
    Error e;
    std::unique_ptr<Lbr> source(Open(rh, from, raw ? 7 : from.REatype, &e));
    std::unique_ptr<Lbr> target;
    // The target is opened after the source has opened without error, so a source that cannot be
    // opened leaves the target side alone.
    if (!e.Test()) target.reset(Open(rh, to, raw ? 7 : to.REatype, &e));
    if (!e.Test()) Lbr::Copy(target.get(), source.get(), &e);
    if (!e.Test()) return;
    rh->ReportError(&e);
    // The error stays local and has been reported, so the caller's loop goes on to the next row.
    // NONE no longer matches the ARCHIVED that Delete is given after archiving, which keeps the
    // live archive of a revision whose copy failed.
    b.state = DmArchiveData::NONE;
}

void Delete(Rh *rh, DmArchiveData &data, int state, bool own, const char *word, Error *e) {
    DbJournal *j = rh->dm->Journal();
    // The caller's own loop has already walked these rows, so the cursor has to go back to the
    // start before they can be visited again.
    data.Rewind();
    while (DmpBucket *b = data.Next()) {
        if (rh->IsTerminated()) break;
        if (b->state != state) continue;
        const DmrRev &r = own ? b->rev : b->bucket;
        std::unique_ptr<Lbr> lbr(Open(rh, r, r.REatype, e));
        if (e->Test()) return;
        // The note is written before the file is deleted, and an error in writing it returns
        // first, so a file whose note failed is kept.
        if (j) {
            DbJournalArchiveNote note;
            note.name.Set(r.REafile);
            note.rev.Set(r.REarev);
            note.type = r.REatype;
            note.source.Set(word);
            j->WriteArchiveNote(note, e);
            if (e->Test()) return;
        }
        lbr->Delete(e);
        if (e->Test()) return;
    }
    // A termination breaks out of the loop and still comes here, so notes written up to that point
    // are flushed.
    if (j) j->Flush(e);
}

void EachArgument(Rh *rh, RhArgs &argList, bool preview, const ArgumentPass &pass, Error *e) {
    StrBuf depot;
    DbLockHold hold;
    // The caller must have made sure of -D, as userArchive does, because it is dereferenced here.
    // Prepare runs once for the whole command, and its map is owned here and lent to each call of
    // pass.
    std::unique_ptr<ViewMap> map(Prepare(rh, *argList.opts['D'], preview, depot, hold, e));
    if (e->Test()) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    const int batch = (int)Tunables::Get(TN_DM_FLUSHTRY);
    for (int i = 0; i < argList.argc && !rh->IsTerminated(); i++) {
        const StrPtr &arg = argList.argv[i];
        // Errors have two levels. A bad argument fills ae, is reported, and the loop moves on to
        // the next argument; an error that pass leaves in e ends the command.
        Error ae;
        args.SetArg(&arg, 8, &ae);
        if (rh->ReportIfError(&ae)) continue;
        pass(arg, args, depot, map.get(), batch);
        if (e->Test()) return;
    }
    if (!rh->IsTerminated()) rh->Release(e);
}

}   // namespace archivepass

void userArchive(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLong forms[] = {
        {"--depot", 'D', RhLong::Letter, true}, {"--preview", 'n', RhLong::Letter},
        {"--keep-head", 'h', RhLong::Letter},   {"--purge", 'p', RhLong::Letter},
        {"--quiet", 'q', RhLong::Letter},       {"--force-text", 't', RhLong::Letter},
    };
    if (!argList.Parse(forms, "D:hnpqt", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgDmArchive::ArchiveUsage, e))
        return;
    Options &opts = argList.opts;
    if (!opts['D']) {
        e->Set(MsgDmArchive::ArchiveUsage);
        return;
    }
    const bool preview = opts['n'], keepHead = opts['h'], purge = opts['p'], quiet = opts['q'], forceText = opts['t'];
    // The lambda borrows the flags, rh and e by reference. That holds because EachArgument calls
    // it before returning and does not store it.
    archivepass::EachArgument(
        rh, argList, preview,
        [&](const StrPtr &arg, DmFileArgs &args, const StrBuf &depot, ViewMap *map, int batch) {
            DmArchiveData data(args, depot, map, purge ? DmArchiveData::PURGE : DmArchiveData::ARCHIVE, forceText,
                               !keepHead, preview, e);
            data.CheckPendingResolves(args, e);
            if (e->Test()) return;
            Error none;
            if (purge) {
                // The commit comes before the first file is touched, and its error returns, so a
                // failed commit deletes no archive. A preview goes straight on to list the rows.
                if (!preview) data.CommitPurge(batch, e);
                if (e->Test()) return;
                DbJournal *j = preview ? nullptr : rh->dm->Journal();
                data.Rewind();
                while (DmpBucket *b = data.Next()) {
                    if (rh->IsTerminated()) break;
                    if (b->state != DmArchiveData::RESTORED) continue;
                    archivepass::Output(rh, *b, "purged", Rh::LevelOf::Api, e);
                    if (preview) continue;
                    // Each row has its own error here, unlike in Delete: a file that cannot be
                    // purged is reported and the loop carries on with the next one.
                    Error de;
                    std::unique_ptr<Lbr> lbr(rh->services ? rh->services->MakeLbr(b->bucket.REafile, b->bucket.REarev,
                                                                                  b->bucket.REatype, &de)
                                                          : nullptr);
                    if (lbr && j) {
                        DbJournalArchiveNote note;
                        note.name.Set(b->bucket.REafile);
                        note.rev.Set(b->bucket.REarev);
                        note.type = b->bucket.REatype;
                        note.source.Set("archive -p");
                        j->WriteArchiveNote(note, &de);
                    }
                    // A failed journal note leaves de set, and the file is then not deleted.
                    if (lbr && !de.Test()) lbr->Delete(&de);
                    rh->ReportIfError(&de);
                }
                if (j) j->Flush(e);
                if (e->Test()) return;
                data.ReportNone(arg, &none);
                if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
            } else {
                data.Rewind();
                while (DmpBucket *b = data.Next()) {
                    if (rh->IsTerminated()) break;
                    if (b->state == DmArchiveData::ARCHIVED) {
                        // The row's line goes out before its copy is tried, so the error of a
                        // failed copy reaches the client after the line it belongs to.
                        archivepass::Output(rh, *b, "archived", Rh::LevelOf::Api, e);
                        // States other than ARCHIVED are shown as skipped unless -q is given,
                        // except NONE, DELETED and RESTORED, which pass silently.
                        if (!preview) archivepass::Copy(rh, *b, true);
                    } else if (b->state != DmArchiveData::NONE && b->state != DmArchiveData::DELETED &&
                               b->state != DmArchiveData::RESTORED && !quiet) {
                        archivepass::Output(rh, *b, "skipped", Rh::LevelOf::Api, e);
                    }
                }
                data.ReportNone(arg, &none);
                if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
                if (!preview) data.CommitArchive(batch, e);
                // The live archives are deleted last, and not at all when the commit failed, since
                // the revisions would then still depend on them.
                if (!preview && !e->Test()) archivepass::Delete(rh, data, DmArchiveData::ARCHIVED, true, "archive", e);
            }
        },
        e);
}
