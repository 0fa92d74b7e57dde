// "reshelve": copies shelved files from the shelf of one change into the
// shelf of another pending change of the caller, or of a new change made
// for it with the source's description. Workspaces are not touched: rows
// and archives are copied on the server; a lazy copy keeps sharing its
// archive. A new change made for a reshelve that fails goes again.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/ident/dmprotect.h"
#include "dmc/submit/dmshelve.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmshelve.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguseropened.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/submit/usershelve.h"
#include "server/submit/usershelvemsg.h"
#include "server/submit/userunshelvemsg.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Runs one reshelve as a sequence: userReshelve parses the options and checks service and access,
// then Reshelver::Run settles source and target, plans the copies, runs the submit triggers,
// copies archives and then writes the shelf rows. The failed flag starts true and is cleared once
// the rows and any promotion are done, so an earlier return lets the destructor remove a target
// change made here. Archives come before rows, so a failed copy leaves no row naming missing
// content. On an edge server the change, and a promoted shelf, also go to the commit server.
constexpr int CH_SHELVED = 0x02;
constexpr int CH_PROMOTED = 0x10;

// Holds the state of one reshelve. Set source, target and the flags first, then call Run once; a
// target of 0 asks for a new change.
class Reshelver {
public:
    explicit Reshelver(Rh *h) : rh(h) {}
    ~Reshelver() {
        // Only a change made by this command is removed; an existing target stays even when the
        // copy fails.
        if (failed && newTarget) DropTargetChange();
        if (fetched) rh->DropFetchedShelf();
    }
    void Run(int argc, StrPtr *argv, Error *e);

    int source = 0, target = 0, force = 0, promote = 0;

private:
    int NewTargetChange(const DmrChange &from, Error *e);
    void DropTargetChange();
    bool CopyArchive(const DmpShelveCopy &c, Error *e);

    Rh *rh;
    // newTarget is set after NewTargetChange has returned a number, so the destructor does not go
    // looking for change 0.
    bool newTarget = false, failed = true;
    bool fetched = false;   // the source is held in memory, read from the commit server
    // Stays false on an edge server, where Run takes no lock on the source.
    bool sourceLocked = false;
};

// Returns the new change number, or 0 on failure. The description is read under the source's key
// and stored again under the new number. User, client and date are the caller's own, not the
// source's.
int Reshelver::NewTargetChange(const DmrChange &from, Error *e) {
    DmrDesc desc;
    desc.DEkey = from.CHkey;
    if (!rh->dm->GetDesc(desc, 0, e) || e->Test()) return 0;
    const int fresh = rh->services->NextChange(0, e);
    if (e->Test() || fresh <= 0) return 0;
    DmrChange row;
    row.CHchange = row.CHkey = fresh;
    row.CHuser.Set(rh->caller->user.USuser);
    row.CHclient.Set(rh->caller->ClientName());
    row.CHdate = (int32_t)time(nullptr);
    row.CHdesc.Set(from.CHdesc);
    desc.DEkey = fresh;
    rh->dm->PutChange(row, &desc, e);
    if (!e->Test() && rh->services->IsEdgeServer()) rh->services->AddChangeOnCommit(row, desc, nullptr, 0, e);
    return e->Test() ? 0 : fresh;
}

// Uses its own Error, because it runs from the destructor when Run's failure is already in the
// command's Error.
void Reshelver::DropTargetChange() {
    Error de;
    DmrChange row;
    if (!rh->dm->GetChange(target, row, 0, &de) || de.Test()) return;
    if (rh->services->IsEdgeServer()) rh->services->DeleteChangeOnCommit(row, &de);
    // The local row goes only if the commit server's delete raised no error, so a failed removal
    // does not leave the change there alone.
    if (!de.Test()) rh->dm->DelChange(row, &de);
}

// Copies the content of one planned file into the archive that c.rev names. It returns true also
// when there is nothing to copy, so false means an error in e.
bool Reshelver::CopyArchive(const DmpShelveCopy &c, Error *e) {
    // A lazy revision shares another archive and a delete has no content, so neither needs a copy.
    if ((c.source.REalazy & 1) || DmActionDeletes(c.source.REaction)) return true;
    std::unique_ptr<Lbr> from(rh->services->OpenRevArchive(c.source, e));
    if (e->Test()) return false;
    // An edge server asks the commit server for content it lacks.
    if (rh->settings->GetReplicaFlags()) {
        if (rh->OpenLbrOrFetch(from.get(), 0, 1, nullptr, 0, e)) from->Close(e);
        if (e->Test()) return false;
    }
    std::unique_ptr<Lbr> to(rh->services->MakeLbr(c.rev.REafile, c.rev.REarev, c.rev.REatype, e));
    if (e->Test()) return false;
    Lbr::Copy(to.get(), from.get(), e);
    return !e->Test();
}

// The outcome is left in e. The destructor treats a return before failed is cleared as a failure;
// for a source without a shelf that is harmless, since newTarget is still false and nothing is
// undone.
void Reshelver::Run(int argc, StrPtr *argv, Error *e) {
    Dm *dm = rh->dm;
    DmCaller *caller = rh->caller;
    DmrChange src;
    if (!dm->GetChange(source, src, 0, e) || e->Test()) return;
    if (!(src.CHstatus & CH_SHELVED)) {
        // Nothing to copy is a warning here, where unshelve fails with it.
        const ErrorId &id = MsgUserUnshelve::NoFiles;
        Error w;
        // The code keeps its low 28 bits and gets E_WARN in the bits above them, so the same text
        // is reported as a warning. e stays clear and the caller ends the command as a success.
        w.Set(ErrorId{(id.code & 0x0FFFFFFFu) | ((uint32_t)E_WARN << 28), id.fmt}) << FmtChangeTitle(source);
        rh->ReportError(&w);
        return;
    }
    const bool edge = rh->services && rh->services->IsEdgeServer();
    if (edge) {
        // bound tells whether the source's workspace belongs to this edge server, and so where its
        // shelf is read from.
        const int bound = dm->ClientOnServer(rh->settings->ServerId(), 0, src.CHclient, e);
        if (e->Test()) return;
        if (bound) {
            // A promoted source no longer held here is read back; the
            // commit server keeps the shelf's access time.
            bool readBack = false;
            if (src.CHstatus & CH_PROMOTED) readBack = rh->FetchShelfIfMissing(source, 1, e);
            if (e->Test()) return;
            if (!readBack && dm->ShelfAccessDue(source, e) > 0 && !e->Test()) rh->TouchRemoteShelf(source, e);
            if (e->Test()) return;
        } else {
            // Promoted from another server: read from the commit server
            // into memory for this command.
            const int state = dm->ShelfState(source, 0, &rh->settings->ServerId(), e);
            if (e->Test()) return;
            // State 3 is a shelf promoted from another server. For other states its files must
            // already be here, or the reshelve is refused with NotLocal.
            if (state == 3) {
                rh->FetchPromotedShelf(source, 1, e);
                if (e->Test()) return;
                fetched = true;
            } else if (!dm->HasShelvedFiles(source, e)) {
                if (!e->Test()) e->Set(MsgUserUnshelve::NotLocal) << source;
                return;
            }
        }
    } else {
        dm->TouchShelvedChange(source, e);
        if (e->Test()) return;
        if (rh->locks) {
            rh->locks->Lock(StrRef("change"), StrNum(source), 0, e);
            if (e->Test()) return;
            sourceLocked = true;
        }
    }
    // A shelf copied onto itself copies nothing.
    if (target == source) {
        e->Set(MsgUserShelve::NoFiles);
        return;
    }
    if (target) {
        DmrChange t;
        if (!dm->GetChange(target, t, 0, e) || e->Test()) return;
        // SCompare gives 0 for equal names, so a nonzero result means that the target belongs to
        // another user.
        if (StrPtr::SCompare(t.CHuser, caller->user.USuser)) {
            e->Set(MsgChangeForm::OwnerOnly) << FmtChangeTitle(target) << t.CHuser;
            return;
        }
        const bool master = rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER);
        if (edge && !dm->ClientOnServer(rh->settings->ServerId(), master, t.CHclient, e)) {
            if (!e->Test()) e->Set(MsgUserUnshelve::NotLocal) << target;
            return;
        }
        // A promoted target has a copy on the commit server, so the new files must go there as
        // well, with or without -p.
        if (t.CHstatus & CH_PROMOTED) promote = 1;
    } else {
        target = NewTargetChange(src, e);
        if (!target) return;
        newTarget = true;
    }

    DmFileArgs bundle(dm, rh->services, caller, PB_OPEN, e);
    if (e->GetSeverity() > E_INFO) return;
    bundle.SetArg(nullptr, 1, e);
    if (e->GetSeverity() > E_INFO) return;
    DmShelveData data(bundle, source);
    if (argc) {
        for (int i = 0; i < argc; i++) {
            DmFileArgs arg(dm, rh->services, caller, PB_OPEN, e);
            if (e->GetSeverity() > E_INFO) return;
            Error quiet;
            arg.SetArg(&argv[i], 1, &quiet);
            // Trouble with one argument stays in quiet and does not stop the others. If nothing at
            // all gets selected, NoFiles is raised below.
            if (quiet.GetSeverity() <= E_INFO) data.SelectFiles(arg, true, &argv[i], &quiet, e);
            if (e->GetSeverity() > E_INFO) return;
        }
    } else {
        Error quiet;
        data.SelectFiles(bundle, true, nullptr, &quiet, e);
        if (e->GetSeverity() > E_INFO) return;
    }
    if (data.Selected().empty()) {
        e->Set(MsgUserShelve::NoFiles);
        return;
    }
    data.PlanCopy(dm, target, e);
    if (e->GetSeverity() > E_INFO) return;
    const int maxSize = Tunables::Get(TN_DM_SHELVE_MAXSIZE);
    // A limit of 0 means none, and a file of exactly maxSize still passes. The whole plan is
    // checked before the first archive is copied.
    for (const DmpShelveCopy &c : data.Copies())
        if (maxSize && c.source.REsize > maxSize) {
            e->Set(MsgUserShelve::TooBig) << c.source.REdfile << maxSize;
            return;
        }
    // A change made just now has no shelf yet, so only an existing target can clash with the
    // copies.
    if (!newTarget) data.CheckCopyTarget(dm, target, force, e);
    if (e->GetSeverity() > E_INFO) return;
    std::vector<StrBuf> files;
    for (const DmpShelveCopy &c : data.Copies()) files.push_back(c.target.WOdfile);
    // The triggers get the target's paths and run before any archive is copied, so a refusal
    // leaves no content behind.
    if (!RhRunShelveTriggers(rh, ShelveSubmitTrigger, files, target, e)) return;

    const bool tagged = rh->TaggedRows();
    while (DmpShelveCopy *c = data.NextCopy()) {
        if (tagged) {
            rh->SetVar("depotFile", c->target.WOdfile);
            rh->SetVar("rev", DmvFmtRev(c->source.RErev));
            rh->SetVar("action", DmvFmtAction(c->target.WOaction, rh->ActionTextLevel()));
            rh->InvokeFlowControlled("client-FstatInfo");
        } else {
            Error m;
            m.Set(MsgDmShelve::Action) << DmvFmtAction(c->target.WOaction, rh->ActionTextLevel()) << c->target.WOdfile
                                       << FmtRevSpec(c->target.WOwrev);
            rh->ReportError(&m);
        }
        if (!CopyArchive(*c, e)) return;
    }
    // The source's lock goes before the target's is taken: two reshelves
    // in opposite directions never wait for each other.
    if (sourceLocked) {
        rh->locks->Unlock(StrRef("change"), StrNum(source), 0, e);
        sourceLocked = false;
        if (e->Test()) return;
    }
    if (!newTarget && rh->locks) {
        rh->locks->Lock(StrRef("change"), StrNum(target), 0, e);
        if (e->Test()) return;
    }
    // Promotion: the target's shelf is locked on the commit server before
    // its rows are written.
    const bool pushToCommit = edge && ((rh->settings->GetReplicaFlags() & ServerSettings::RF_LBR_SHARED) ||
                                       Tunables::Get(TN_DM_SHELVE_PROMOTE) == 1 || promote);
    // False without an error means that the commit server refused the lock, so the message has to
    // be set here.
    if (pushToCommit && !newTarget && !RhLockShelfOnCommit(rh, target, e)) {
        if (!e->Test()) e->Set(MsgUserShelve::Aborted) << target;
        return;
    }
    data.WriteCopies(dm, rh->services, e);
    if (e->Test()) return;
    const bool master = rh->services && (rh->services->ServerServices() & DmServices::SVC_DISTRIBUTED_MASTER);
    // The last flag marks the shelf as promoted: 1 when it goes to the commit server or this is
    // the distributed master, otherwise 0.
    dm->SetChangeShelved(target, 0, pushToCommit || master ? 1 : 0, e);
    if (e->Test()) return;
    if (edge) {
        // The commit server gets the change even without promotion, and before RhPropagateShelf
        // sends files for it.
        RhShelfChangeToCommit(rh, target, e);
        if (e->Test()) return;
        if (pushToCommit && !RhPropagateShelf(rh, target, StrBufDict(), e)) {
            if (!e->Test()) e->Set(MsgUserShelve::Aborted) << target;
            return;
        }
    }
    // From here on the target stays: a failing commit trigger is only reported and undoes nothing.
    failed = false;
    {
        Error te;
        if (!RhRunShelveTriggers(rh, ShelveCommitTrigger, files, target, &te)) rh->ReportError(&te);
    }
    if (!tagged) {
        Error done;
        done.Set(MsgUserShelve::Shelved) << FmtChangeTitle(target);
        rh->ReportError(&done);
    }
}

}   // namespace

void userReshelve(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    args.Parse("s:c:fp", Options::ANY, MsgUserShelve::UsageReshelve, e);
    if (e->Test()) return;
    const Options &o = args.opts;
    if (!o['s']) {
        e->Set(MsgUserShelve::UsageReshelve);
        return;
    }
    Reshelver r(rh);
    DmvParseChange(r.source, *o['s'], e);
    if (e->Test()) return;
    if (o['c']) {
        DmvParseChange(r.target, *o['c'], e);
        if (e->Test()) return;
    }
    r.force = o['f'] != nullptr;
    // -p is refused where the server has neither service. On a distributed master it is accepted
    // but promote stays 0, as Run marks the shelf promoted there without it.
    if (o['p'] && !rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS) &&
        !rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER)) {
        e->Set(MsgUserOpened::DistributedOnly);
        return;
    }
    r.promote = o['p'] && rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    // As a shelve: an edge server reshelves for its own workspaces itself.
    if (rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    // CheckService returns true when the command must not go on here.
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW | SVCF_OWN_WORKSPACE, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->caller && (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH)) {
        e->Set(MsgUserShelve::NotSupported);
        return;
    }
    r.Run(args.argc, args.argv, e);
    if (!e->Test()) rh->Release(e);
}
