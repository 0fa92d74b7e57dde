// cachepurge: a replica deletes archive files it can fetch again from its
// master; the revision rows stay as they are.
#include <unistd.h>

#include <memory>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmcontent.h"
#include "dmc/archive/dmcachepurge.h"
#include "dmc/archive/msgdmcachepurge.h"
#include "lbr/lbr.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"

namespace {

// Deletes archive files on a replica until the limit chosen by the options is reached, and can
// repeat that at an interval. userCachepurge checks the options, the replica mode and the access,
// then each round builds a DmCachepurgeData that yields the candidate revisions one by one. Each
// is announced and, outside a preview, given to PurgeOne, which journals the deletion before
// making it. Errors of a single revision are reported and passed over, while errors in e end the
// command.
constexpr int AUDIT_CACHEPURGE = 23;

// An option that was not given reads as 0, the same as an explicit 0, and the caller takes both as
// no limit set.
int64_t Number(const StrPtr *v) {
    if (!v) return 0;
    const char *p = v->Text();
    while (*p == ' ' || *p == '\t') p++;
    return StrPtr::Atoi64(p);
}

// Deletes one revision's archive file; errors are the row's.
void PurgeOne(Rh *rh, const DmrRev &r, Error *e) {
    rh->AuditFile(r, AUDIT_CACHEPURGE, 0);
    if (!rh->services) {
        e->Set(MsgDmContent::NotInDepotMap) << r.REdfile;
        return;
    }
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(r.REafile, r.REarev, r.REatype, e));
    if (!lbr || e->Test()) return;
    // A missing file is reported as already purged, before a journal note is written for a
    // deletion that will not take place.
    if (!lbr->Exists()) {
        e->Set(MsgDmCachepurge::AlreadyPurged) << r.REafile << r.REarev;
        return;
    }
    if (DbJournal *j = rh->dm->Journal()) {
        DbJournalArchiveNote note;
        note.name.Set(r.REafile);
        note.rev.Set(r.REarev);
        note.type = r.REatype;
        note.source.Set("cachepurge");
        j->WriteArchiveNote(note, e);
        if (e->Test()) return;
        // The note is flushed, not just written, before the file goes. If either step fails the
        // file stays, so no deletion runs ahead of its note.
        j->Flush(e);
        if (e->Test()) return;
    }
    lbr->Delete(e);
}

}   // namespace

void userCachepurge(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLong forms[] = {{"--all", 'a', RhLong::Letter},
                                   {"--repeat", 'i', RhLong::Letter, true},
                                   {"--max", 'm', RhLong::Letter, true},
                                   {"--preview", 'n', RhLong::Letter}};
    if (!argList.Parse(forms, "af#i#m#nOs#D:RS#", Options::NONE, MsgDmCachepurge::Usage, e)) return;
    Options &opts = argList.opts;
    const bool all = opts['a'] != nullptr;
    const int64_t maxRevs = Number(opts['m']), maxBytes = Number(opts['s']), minFree = Number(opts['f']);
    const bool inOrder = opts['R'] != nullptr, oldest = opts['O'] != nullptr, preview = opts['n'] != nullptr;
    // Exactly one of -a, -m, -s and -f must be in force. -m 100 with -s 5000 adds up to 2 and is
    // refused, and so is -m 0 alone, which adds up to 0. -O needs -R as well.
    if (all + (maxRevs > 0) + (maxBytes > 0) + (minFree > 0) != 1 || (oldest && !inOrder)) {
        e->Set(MsgDmCachepurge::Usage);
        return;
    }
    // Random choice is the default for a limited purge; -R turns it off, and with -a there is
    // nothing to choose between.
    const bool random = !inOrder && !all;
    if (!rh->settings->GetReplicaFlags()) {
        e->Set(MsgDmCachepurge::Usage);
        e->Set(MsgDmCachepurge::ReplicaOnly);
        return;
    }
    const int mode = rh->settings->GetLbrReplicationMode();
    if (mode != 1 && mode != 2 && mode != 4) {
        e->Set(MsgDmCachepurge::ReplicationMode);
        return;
    }
    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;
    if (rh->IsBackground()) {
        if (rh->BeginCommand(e)) return;
    } else {
        rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
        if (e->Test()) return;
    }
    // Zero or a negative -i counts as no repeat, so a single round is made.
    const int interval = opts['i'] && opts['i']->Atoi() > 0 ? opts['i']->Atoi() : 0;
    const int skipNewest = opts['S'] ? opts['S']->Atoi() : 0;
    const StrPtr *files = opts['D'];
    const StrRef everything("//...");

    while (!rh->IsTerminated()) {
        // The arguments and the candidates are built anew in each round, so a repeat does not go
        // on with the last round's list.
        DmFileArgs args(rh->dm, rh->services, rh->caller, PB_SUPER, e);
        if (e->Test()) return;
        Error ae;
        args.SetArg(files ? files : &everything, 7, &ae);
        if (ae.Test()) {
            *e = ae;
            return;
        }
        DmCachepurgeData data(args, maxRevs, maxBytes, random, oldest, skipNewest, e);
        if (e->Test()) return;
        while (!rh->IsTerminated()) {
            const DmrRev *r = data.Next();
            if (!r) break;
            // The free space limit is not known to DmCachepurgeData, so it is tested here before
            // each revision. An error in space means there is still too little room and the purge
            // goes on; no error ends the round.
            if (minFree > 0) {
                const DmrDepot *d = rh->services ? rh->services->FindArchiveDepot(*r) : nullptr;
                Error space;
                if (d)
                    rh->services->CheckFileSystem(DmServices::FS_DEPOTS, DmServices::FS_DEPOTS, 0, d->DPname, minFree,
                                                  &space);
                if (!space.Test()) break;
            }
            Error line;
            DmCachepurgeData::ReportPurging(*r, &line);
            rh->ReportError(&line);
            if (preview) continue;
            // A separate error for each revision keeps a failed deletion out of e, so the round
            // continues with the next one.
            Error pe;
            PurgeOne(rh, *r, &pe);
            if (pe.GetSeverity() != E_EMPTY) rh->ReportError(&pe);
        }
        Error none;
        data.ReportNone(files ? *files : StrRef(""), &none);
        if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
        if (!interval) break;
        // The sleep is cut into slices of 100 milliseconds so that a termination is noticed soon:
        // an interval of 60 makes 600 slices. The cast keeps the product out of int range trouble,
        // which would begin above 2147483 seconds.
        for (int64_t slept = 0; slept < (int64_t)interval * 1000 && !rh->IsTerminated(); slept += 100) usleep(100000);
    }
    rh->Release(e);
}
