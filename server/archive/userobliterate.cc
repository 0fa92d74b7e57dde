// obliterate and prune: file revisions go with every record that names
// them, and the archives nothing else names any more.
#include <memory>
#include <string>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmobliterate.h"
#include "dmc/archive/msgdmobliterate.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "server/archive/dblockhold.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

enum { ST_MAINLINE = 0, ST_VIRTUAL = 3, ST_TASK = 4, ST_UNLOADED_TASK = 5 };

// Deletes one archive revision; the "dl" note goes first so that replicas
// delete their copy too. A failure is left in e.
void PurgeArchive(Rh *rh, const DmrRev &row, const StrPtr &arg, Error *e) {
    if (!rh->services) return;
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(row.REafile, row.REarev, row.REatype, e));
    if (!lbr || e->Test()) return;
    if (DbJournal *j = rh->dm->Journal()) {
        DbJournalArchiveNote note;
        note.name.Set(row.REafile);
        note.rev.Set(row.REarev);
        note.type = row.REatype;
        note.source.Set("obliterate");
        note.file.Set(arg);
        j->WriteArchiveNote(note, e);
        if (e->Test()) return;
    }
    lbr->Delete(e);
}

void SendCounts(Rh *rh, const DmObliterateCounts &c) {
    const std::pair<const char *, int> vars[] = {
        {"clientRecDeleted", c.have},     {"labelRecDeleted", c.label},  {"integrationRecDeleted", c.integ},
        {"workingRecDeleted", c.working}, {"revisionRecDeleted", c.rev}, {"integrationRecAdded", c.added},
    };
    for (const auto &v : vars) {
        std::string n = std::to_string(v.second);
        rh->SetVar(v.first, StrRef(n.c_str(), (int)n.size()));
    }
    rh->Invoke("client-FstatInfo");
}

// Prune: the stream must be the caller's, a release or development one.
// parent: with -d, the stream's parent past virtual streams.
void CheckPruneStream(Rh *rh, const StrPtr &stream, bool deep, StrBuf &parent, Error *e) {
    DmrDomain domain;
    if (!rh->dm->GetDomain('s', stream, domain, 1, e)) return;
    DmrStream row;
    if (!rh->dm->GetStream(stream, row, 1, e)) return;
    const StrPtr &user = rh->caller->user.USuser;
    if (StrPtr::SCompare(domain.DOowner, user)) {
        e->Set(MsgDmObliterate::StreamOwner) << stream << domain.DOowner;
        return;
    }
    const char *type = row.STtype == ST_MAINLINE                                 ? "mainline"
                       : row.STtype == ST_VIRTUAL                                ? "virtual"
                       : row.STtype == ST_TASK || row.STtype == ST_UNLOADED_TASK ? "task"
                                                                                 : nullptr;
    if (type) {
        e->Set(MsgDmObliterate::StreamType) << type;
        return;
    }
    if (!deep) return;
    DmrStream resolved;
    if (rh->dm->ResolveVirtualStream(row.STparent, resolved, e)) parent.Set(resolved.STstream);
}

}   // namespace

void userObliterate(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func");
    const bool prune = func && *func == "user-prune";
    RhArgs argList(rh);
    if (prune) argList.Parse("dS:y", Options::NONE, MsgDmObliterate::PruneUsage, e);
    else
        argList.Parse("aAbhiIy", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgDmObliterate::Usage,
                      e);
    if (e->Test()) return;
    if (!Tunables::Get(TN_RUN_OBLITERATE_ALLOW)) {
        e->Set(MsgDmObliterate::Disabled) << "obliterate";
        return;
    }
    if (prune && !Tunables::Get(TN_RUN_PRUNE_ALLOW)) {
        e->Set(MsgDmObliterate::Disabled) << "prune";
        return;
    }

    auto has = [&](char c) { return argList.opts[c] != nullptr; };
    DmObliterateFlags flags;
    flags.execute = has('y');
    bool skipArchives = has('a'), keepArchived = has('A');
    flags.skipHave = has('h');
    flags.branchOnly = has('b');
    flags.repoint = has('i') || has('I');
    flags.branchLike = !has('I');
    flags.deep = prune && has('d');
    const StrPtr *stream = prune ? argList.opts['S'] : nullptr;
    if (prune) {
        skipArchives = flags.skipHave = flags.branchOnly = flags.repoint = true;
        if (!stream) {
            e->Set(MsgDmObliterate::PruneUsage);
            return;
        }
    }
    SvcFlags service = !flags.execute ? SVCF_META_READ : skipArchives ? SVCF_META_RW : (SVCF_META_RW | SVCF_ARCHIVE_RW);
    if (rh->CheckService(service, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFileArgs args(rh->dm, rh->services, rh->caller, prune ? PB_WRITE : PB_ADMIN, e);
    if (e->Test()) return;
    std::vector<StrBuf> files;
    if (prune) {
        CheckPruneStream(rh, *stream, flags.deep, flags.parent, e);
        if (e->Test()) return;
        StrBuf all(*stream);
        all.Append("/...");
        files.push_back(all);
    } else {
        for (int i = 0; i < argList.argc; i++) files.emplace_back(argList.argv[i]);
    }
    if (flags.execute && rh->services) {
        using S = DmServices;
        rh->services->CheckDiskSpace(
            skipArchives ? (S::FS_ROOT | S::FS_JOURNAL) : (S::FS_ROOT | S::FS_JOURNAL | S::FS_TEMP | S::FS_DEPOTS), 0,
            e);
        if (e->Test()) return;
    }

    int level = rh->apiLevel ? rh->apiLevel : rh->clientLevel;
    const bool tagged = rh->taggedOutput && level >= ClientLevels::TaggedCommands;
    for (const StrBuf &arg : files) {
        if (rh->IsTerminated()) break;
        Error ae;
        args.SetArg(&arg, 9, &ae);
        int snapshot = ae.Test() ? 0 : args.MaxCommitChange(&ae);
        if (flags.branchOnly && !ae.Test() && args.Limits().Count()) ae.Set(MsgDmObliterate::RevRange) << arg;
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        auto data = std::make_unique<DmObliterateData>(args, flags.branchOnly, keepArchived, skipArchives, e);
        if (e->Test()) return;
        DbLockHold hold;
        if (flags.execute) hold.Take(rh->locks, e);
        if (e->Test()) return;
        data->RecheckNewReferences(skipArchives, snapshot, e);
        if (e->Test()) return;

        // The records go before the archives: a failure or a termination
        // among the deletions below leaves at most archive files that no
        // row names, never a row whose content is gone.
        DmObliterateCounts counts;
        Error summary, re;
        data->RemoveRecords(flags, counts, &summary, &re);
        if (re.Test()) {
            rh->ReportError(&re);
            continue;
        }
        while (!rh->IsTerminated()) {
            const DmrRev *row = data->NextPurge();
            if (!row) break;
            if (tagged) {
                rh->SetVar("purgeFile", row->REdfile);
                // "#N" or "#none" without its "#".
                const StrPtr &rev = FmtRevSpec(row->RErev);
                rh->SetVar("purgeRev", StrRef(rev.Text() + 1, rev.Length() - 1));
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                DmObliterateData::ReportPurged(*row, &line);
                rh->ReportError(&line);
            }
            if (!flags.execute) continue;
            Error pe;
            PurgeArchive(rh, *row, arg, &pe);
            rh->ReportIfError(&pe);
        }
        // Archive-depot copies of archived revisions removed above (-y -A).
        while (!rh->IsTerminated()) {
            const DmrRev *row = data->NextBucketPurge();
            if (!row) break;
            Error pe;
            PurgeArchive(rh, *row, arg, &pe);
            rh->ReportIfError(&pe);
        }
        if (rh->IsTerminated()) break;
        data.reset();
        if (tagged) SendCounts(rh, counts);
        else rh->ReportError(&summary);
    }
    // A terminated command still ends with its release, which tells the
    // client why it stopped.
    if (!flags.execute && !rh->IsTerminated()) {
        if (tagged) {
            rh->SetVar("reportOnly", StrRef(""));
            rh->Invoke("client-FstatInfo");
        } else {
            Error warn;
            warn.Set(MsgDmObliterate::ReportMode);
            rh->ReportError(&warn);
        }
    }
    rh->Release(e);
}
