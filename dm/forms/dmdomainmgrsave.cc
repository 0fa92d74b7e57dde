// The domain manager's Validate and Save.
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/forms/dmdomainmgr.h"
#include "dm/forms/dmdomainmgrint.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/graph/dmrefs.h"
#include "dm/ident/dmidentrows.h"
#include "dm/msgdm16.h"
#include "dm/msgfileargs.h"
#include "map/msgmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "support/strops.h"

namespace {

// Checks an edited client, label or branch form and writes it. Validate compares the form with the
// stored row, the server's role and the default-view maps, and sets name when everything has
// passed; Save then repeats the lookup, applies the rules that depend on the stored row and writes
// view rows, the unload file and last the domain row. CheckViewLines, CheckChangeViewRevisions and
// CountOpened do the parts that are needed for more than one kind or list. The manager's clientMap
// and defaultView are shared state that ComputeDefaultView has to fill before the view checks read
// them.
constexpr int kAutoreload = 0x8000;
constexpr int kReadonly = 0x10000;
constexpr int kGraph = 0x80000;
constexpr int kStreamOpen = 0x40000;

// The graph repository a change-view path lies in: the path cut after
// its ".git", else the longest leading part naming a repository (paths
// of graph files leave the ".git" out).
StrBuf RepoOf(Dm &dm, const StrPtr &path) {
    // For "//repos/app/src/a.c" without ".git" the names tried are "//repos/app/src/a.c.git",
    // "//repos/app/src.git" and "//repos/app.git". The longest one that exists wins, and an empty
    // result means that none did.
    StrBuf repo = GraphRepoOfPath(path);
    if (repo.Length()) return repo;
    for (int i = path.Length(); i > 2; --i) {
        // A cut is made at the end of the path or in front of a slash, so no name ends in the
        // middle of a component.
        if (i < path.Length() && path.Text()[i] != '/') continue;
        StrBuf name(StrRef(path.Text(), i));
        name << ".git";
        DmrRepo row;
        // A failed lookup is expected here and just means that a shorter name is tried.
        Error dropped;
        if (dm.GetRepo(name, row, 0, &dropped) == 1) return name;
    }
    return repo;
}

const char kReservedClient[] = "_____CLIENT_UNSET_____";

// The fields whose change the commit server is told of.
bool CommitFieldsDiffer(const DmrDomain &a, const DmrDomain &b) {
    // The update and access times are left out, so a save that changes nothing else is not
    // reported to the commit server.
    return a.DOextra != b.DOextra || a.DOmount != b.DOmount || a.DOmount2 != b.DOmount2 || a.DOmount3 != b.DOmount3 ||
           a.DOowner != b.DOowner || a.DOoptions != b.DOoptions || a.DOdesc != b.DOdesc ||
           StrPtr::SCompare(a.DOstream, b.DOstream) || StrPtr::SCompare(a.DOserverid, b.DOserverid) ||
           a.DOcontents != b.DOcontents;
}

bool IsUnloadedLetter(char t) { return t == 'C' || t == 'L' || t == 'S'; }

// Asks for at least n dots: "//depot/...." passes for 3 and for 4, "//depot/..." for 3 alone.
bool EndsWithDots(const StrPtr &p, int n) {
    if (p.Length() < n) return false;
    for (int i = p.Length() - n; i < p.Length(); i++)
        if (p.Text()[i] != '.') return false;
    return true;
}

// Root and AltRoots keep only escaped "@", "#", "%" and "*".
bool RootRoundTrips(const StrPtr &root) {
    // A root "/home/a%40b" decodes to "/home/a@b" and encodes back to itself. A plain "/home/a@b"
    // comes back as "/home/a%40b", differs, and is refused.
    StrBuf decoded, again;
    StrOps::DecodeChars(root, decoded, "@#%*");
    StrOps::WildToStr(decoded, again);
    return again == root;
}

}   // namespace

// Checks that the lines stay within the depots the caller may list and within the domain's own
// namespace, and that both halves form a valid mapping. It reads clientMap, so ComputeDefaultView
// must have run for this name.
void DmDomainMgr::CheckViewLines(DomainSpecData *d, DbArray &rows, bool skipClientSide, Error *e) {
    int lines = 0;
    for (int i = 0; i < rows.Count(); i++)
        if (((const DmrView *)rows.Get(i))->VImapflag != 3) ++lines;
    // Leaves before the access check, so a form with an empty view passes even when no depot can
    // be listed. Lines with map flag 3 do not count.
    if (!lines) return;
    if (!clientMap.Count()) {
        e->Set(MsgDomainMgr::NoListAccess);
        return;
    }
    // Needed for the message alone: it names one accepted pattern.
    ViewMapEntry *newest = clientMap.GetEntry(0);
    // A client's files may lie anywhere in its namespace, whatever depot
    // they come from; a branch's client side is a depot path.
    ViewMap space;
    // For a client "ws" this gives "//ws/..." mapped to itself.
    StrBuf ns("//");
    ns.Append(d->domain.DOname);
    ns.Append("/...");
    space.Insert(ns, ns);
    ViewMap &clientSide = kindLetter == 'c' ? space : clientMap;
    ViewMapEntry *newestSide = clientSide.GetEntry(0);
    for (int i = 0; i < rows.Count(); i++) {
        const DmrView &r = *(const DmrView *)rows.Get(i);
        if (r.VImapflag == 3) continue;
        bool ok = ViewMap::CoversPath(clientMap, LHS, r.VIdfile);
        // A change-view line may name its path from either side of the map.
        if (!ok && r.VImapflag == 4) ok = ViewMap::CoversPath(clientMap, RHS, r.VIdfile);
        if (!ok) {
            e->Set(MsgDomainMgr::NotUnder) << r.VIdfile << newest->Half(LHS).Text();
            return;
        }
        // The right half of a label or change-view line is no client path. Such a line is checked
        // for syntax with its left half on both sides.
        const bool hasClientSide = !d->isLabel && r.VImapflag != 4;
        if (hasClientSide && !skipClientSide && !ViewMap::CoversPath(clientSide, RHS, r.VIvfile)) {
            e->Set(MsgDomainMgr::NotUnder) << r.VIvfile << newestSide->Half(RHS).Text();
            return;
        }
        if (hasClientSide) ViewMap::ValidateLine(r.VIdfile, r.VIvfile, e);
        else ViewMap::ValidateLine(r.VIdfile, r.VIdfile, e);
        if (e->Test()) return;
    }
}

void DmDomainMgr::CheckChangeViewRevisions(DomainSpecData *d, Error *e) {
    for (int i = 0; i < d->changeView.Count() && !e->Test(); i++) {
        const DmrView &r = *(const DmrView *)d->changeView.Get(i);
        StrBuf rev;
        PrefixBeforeSlash(r.VIvfile, rev);
        // Graph depots keep their revisions per repository, so the reference is looked up in the
        // one the path belongs to.
        if (in->services && in->services->DepotType(r.VIdfile) == 7)
            dm->CheckReferenceInRepo(RepoOf(*dm, r.VIdfile), rev, e);
        else dm->CheckAutoLabelRef(rev, e);
    }
}

// Returns 0 on failure too, with e set, so a caller must test e before it takes 0 for "nothing
// opened".
int DmDomainMgr::CountOpened(const StrPtr &client, bool graph, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(graph ? TBL_WORKINGG : TBL_WORKING, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    StrBuf prefix("//");
    prefix.Append(client);
    prefix.Append("/");
    int n = 0;
    auto count = [&n](auto &) { return ++n > 0; };
    // db.workingg shares the leading columns of db.working.
    if (graph) DmScanPrefix(t, &DmrWorkingG::WOcfile, prefix, count, e);
    else DmScanPrefix(t, &DmrWorking::WOcfile, prefix, count, e);
    return n;
}

// Stops at the first rule that is broken. It also changes the form: on a bound replica the server
// id is overwritten.
void DmDomainMgr::Validate(SpecData *data, Error *e) {
    DomainSpecData *d = static_cast<DomainSpecData *>(data);
    DmrDomain &row = d->domain;
    const bool client = kindLetter == 'c';

    if (client && (row.DOoptions & kReadonly) && in->readonlyDir.IsEmpty()) {
        StrBuf type;
        DmvFmtClientType(type, row.DOoptions);
        e->Set(MsgDomainMgr::ReadonlyNotConfigured) << type;
        return;
    }
    DmrDomain stored;
    const int found = dm->GetDomain(kindLetter, row.DOname, stored, 0, e);
    if (e->Test()) return;
    if (!found) {
        // New domains follow the creation rule whichever way the form came.
        StrBuf check(row.DOname);
        CheckNewName(kindLetter, check, e);
        if (e->Test()) return;
    }
    const bool bound = IsBoundReplica() && (client || isLabel);
    const StrRef title(SpecTypeTitle(kindLetter));

    // On a bound replica the stored id must be this server's, and even an empty one is refused.
    // Elsewhere an empty id means unrestricted, and another server's id is refused.
    if (found && (bound || !stored.DOserverid.IsEmpty()) && StrPtr::SCompare(stored.DOserverid, in->serverId)) {
        dm->RestrictedError(row.DOname, title, stored.DOserverid, in->serverId, e);
        return;
    }
    // Labels can be tied to a server on an edge server alone.
    if (isLabel && !row.DOserverid.IsEmpty() && !IsEdgeServer()) {
        e->Set(MsgDomainMgr::ShouldNotRestrict) << title << row.DOname << row.DOserverid;
        return;
    }
    // Whatever id the form carried is replaced, so a client or label saved here belongs to this
    // server. On other servers an existing row may keep its id, drop it or take this server's.
    if (bound) {
        row.DOserverid.Set(in->serverId);
    } else if (found && StrPtr::SCompare(row.DOserverid, stored.DOserverid) && !row.DOserverid.IsEmpty() &&
               StrPtr::SCompare(row.DOserverid, in->serverId)) {
        e->Set(MsgDomainMgr::ShouldNotRestrict) << title << row.DOname << row.DOserverid;
        return;
    }
    // The id must belong to a known server, also for a new domain.
    if (!row.DOserverid.IsEmpty()) {
        DmrServer server;
        if (!dm->GetServer(row.DOserverid, server, 1, e)) return;
    }

    // Fills clientMap for CheckViewLines and defaultView for the branch comparison below.
    ComputeDefaultView(row.DOname);

    // A stream client's lines are not checked, as Save replaces them with lines made from the
    // stream. The stream itself has to exist instead.
    if (!client || row.DOstream.IsEmpty()) {
        CheckViewLines(d, d->view, false, e);
        if (e->Test()) return;
        CheckChangeViewRevisions(d, e);
        if (e->Test()) return;
    } else {
        if (row.DOoptions & kGraph) {
            e->Set(MsgDomainMgr::StreamClientGraph);
            return;
        }
        DmvStreamAtChange rec;
        ParseStreamAtChange(rec, row.DOstream, e);
        if (e->Test()) return;
        DmrDomain s;
        if (!dm->GetDomain('s', rec.stream, s, 1, e)) return;
    }

    // The files are counted in the table of the stored type, since that is where they were opened.
    if (client && found && ((row.DOoptions ^ stored.DOoptions) & kGraph) &&
        CountOpened(row.DOname, (stored.DOoptions & kGraph) != 0, e) > 0) {
        e->Set(MsgDomainMgr::TypeChangeOpened);
        return;
    }
    // Catches an error from CountOpened, whose 0 would otherwise pass for a client without opened
    // files.
    if (e->Test()) return;

    if (kindLetter == 'b') {
        DbArray def(*GetSchemas().view);
        DmDomainMapToRows(defaultView, def, false);
        // An empty default is not treated as the sample, so an empty view is not refused here.
        bool same = def.Count() == d->view.Count() && def.Count() > 0;
        for (int i = 0; same && i < def.Count(); i++)
            same = !DmrView::Differs(*(const DmrView *)def.Get(i), *(const DmrView *)d->view.Get(i));
        if (same) {
            e->Set(MsgDomainMgr::DefaultBranchView);
            return;
        }
    }

    if ((row.DOoptions & kAutoreload) && in->services && in->services->UnloadDepot().IsEmpty()) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }
    if (isLabel && found && ((row.DOoptions ^ stored.DOoptions) & kAutoreload)) {
        e->Set(MsgDomainMgr::AutoreloadFixed);
        return;
    }

    if (isLabel && !row.DOextra.IsEmpty()) {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_LABEL, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrLabel key, got;
        key.LAname.Set(row.DOname);
        DbCursor c(t);
        c.Position(&key);
        // One read answers the question: the first row at or after the label's name is either its
        // own or shows that it has none.
        if (c.Next(&got, e) && !StrPtr::SCompare(got.LAname, row.DOname)) {
            e->Set(MsgDomainMgr::RevisionOnlyEmpty);
            return;
        }
        if (e->Test()) return;
        if (row.DOoptions & kAutoreload) {
            e->Set(MsgDomainMgr::AutomaticNoAutoreload);
            return;
        }
    }

    if (isLabel && d->view.Count()) {
        if (row.DOextra.IsEmpty() && (d->depotKinds & 2)) {
            e->Set(MsgDomainMgr::GraphOnlyAutomatic);
            return;
        }
        for (int i = 0; i < d->view.Count(); i++) {
            const DmrView &r = *(const DmrView *)d->view.Get(i);
            const bool graph = in->services && in->services->DepotType(r.VIdfile) == 7;
            // Graph lines need a right half, except those with map flag 1; lines of other depots
            // must have none.
            if (graph && r.VImapflag != 1 && r.VIvfile.IsEmpty()) {
                e->Set(MsgDomainMgr::GraphMustLimit);
                return;
            }
            if (!graph && !r.VIvfile.IsEmpty()) {
                e->Set(MsgDomainMgr::OnlyGraphLimited);
                return;
            }
        }
    }

    if (!isLabel) {
        for (int i = 0; i < d->view.Count(); i++) {
            const DmrView &r = *(const DmrView *)d->view.Get(i);
            if (!EndsWithDots(r.VIdfile, 3) || !EndsWithDots(r.VIvfile, 3)) continue;
            // Both sides end in at least three dots here. "//depot/...." against "//ws/..." is
            // refused, and the message shows the side with four.
            const bool l4 = EndsWithDots(r.VIdfile, 4), r4 = EndsWithDots(r.VIvfile, 4);
            if (l4 != r4) {
                e->Set(MsgMap::TooManyDots) << (l4 ? r.VIdfile : r.VIvfile);
                return;
            }
        }
    }

    if (client) {
        // Applies to new clients, so an existing row of that name can still be saved.
        if (!found && row.DOname == kReservedClient) {
            e->Set(MsgDomainMgr::ReservedName) << row.DOname;
            return;
        }
        for (const StrBuf *root : {&row.DOmount, &row.DOmount2, &row.DOmount3}) {
            if (!root->IsEmpty() && !RootRoundTrips(*root)) {
                e->Set(MsgDomainMgr::EmbeddedSpecial) << *root;
                return;
            }
        }
        if (row.DOstream.IsEmpty()) {
            CheckViewLines(d, d->changeView, true, e);
            if (e->Test()) return;
        }
        if ((d->depotKinds & 2) && (d->overlays || d->dittos)) {
            e->Set(MsgDomainMgr::GraphNoOverlay);
            return;
        }
    }
    // Reached when all checks have passed; a refused form leaves name as it was.
    name.Set(row.DOname);
}

// Returns non-zero when the domain row was written. A zero without an error means that the stored
// form was the same, and e then says so.
int DmDomainMgr::Save(SpecData *data, Error *e) {
    DomainSpecData *d = static_cast<DomainSpecData *>(data);
    DmrDomain &row = d->domain;
    const bool client = kindLetter == 'c';
    if (!row.DOupdate) DmvDateNow(row.DOupdate);
    if (!row.DOaccess) DmvDateNow(row.DOaccess);

    DmrDomain stored;
    const int found = dm->GetDomain(kindLetter, row.DOname, stored, 0, e);
    if (e->Test()) return 0;

    if (!found) {
        // A new client bound to this build server gets separate have and view tables. The choice
        // must come before ViewTable is read further down.
        if (client && IsBuildServer() && !row.DOserverid.IsEmpty() && !StrPtr::SCompare(row.DOserverid, in->serverId)) {
            dm->SetHaveTable(TBL_HAVE_RP);
            dm->SetViewTable(TBL_VIEW_RP);
        }
    } else {
        if (client && ((row.DOoptions ^ stored.DOoptions) & kReadonly)) {
            e->Set(MsgDomainMgr::StorageTypeFixed);
            return 0;
        }
        // Only the part before "@" counts: going from "//s/main@12" to "//s/main@20" is no switch
        // of stream.
        if (client && !stored.DOstream.IsEmpty() &&
            StrPtr::SCompare(TextBeforeAt(stored.DOstream), TextBeforeAt(row.DOstream))) {
            // Force does not help against this one.
            if (stored.DOoptions & kStreamOpen) {
                e->Set(MsgDomainMgr::Text) << "Can't switch stream while it's open!  Must 'q9 stream revert'.";
                return 0;
            }
            const bool forced = in->switchRequest ? in->forcedSwitch : d->force;
            DmrDomain old;
            Error ignored;
            // If the old stream no longer exists, opened files do not hold the client back.
            if (!forced && dm->GetDomain('s', TextBeforeAt(stored.DOstream), old, 0, &ignored) &&
                CountOpened(row.DOname, false, e) > 0) {
                e->Set(MsgDomainMgr::OpenedNoSwitch) << row.DOname;
                return 0;
            }
            // CountOpened may have failed and returned 0.
            if (e->Test()) return 0;
        }
        if (!d->force && CheckLocked(stored, e)) return 0;
        if (IsUnloadedLetter((char)stored.DOtype) || ((row.DOoptions ^ stored.DOoptions) & kAutoreload)) {
            e->Set(MsgFileArgs::Unloaded) << SpecTypeTitle(kindLetter) << row.DOname;
            return 0;
        }
        // The stream code's mark is not a form field.
        if (client) row.DOoptions = (row.DOoptions & ~kStreamOpen) | (stored.DOoptions & kStreamOpen);
    }

    const StrRef clientsLock("clients"), labelsLock("labels");
    // From this lock to the unlock near the end no step returns. The steps test e instead, so the
    // client lock is given back on errors too.
    if (in->serverLocks) {
        if (client) in->serverLocks->Lock(clientsLock, row.DOname, 1, e);
        else if (isLabel && (row.DOoptions & kAutoreload)) in->serverLocks->Lock(labelsLock, row.DOname, 1, e);
        if (e->Test()) return 0;
    }

    const int table = dm->ViewTable();
    // A stream client's view is generated from its stream (at its change),
    // never taken from the form.
    const bool streamClient = client && !row.DOstream.IsEmpty();
    if (streamClient) {
        // Cleared first, so that lines sent with the form do not mix with the generated ones.
        d->view.Clear();
        d->changeView.Clear();
        dm->DomainStreamView('c', row.DOname, row.DOstream, nullptr, nullptr, 0, nullptr, d->view, e, &d->changeView,
                             nullptr);
    }
    bool viewChanged = !e->Test() && dm->ViewRowsChanged(row.DOname, d->view, table, nullptr, &d->changeView, e);
    // An edge server registers a new or changed workspace with its commit
    // server first: a name taken in the installation writes nothing here.
    if (!e->Test() && client && IsEdgeServer() && in->services &&
        (!found || viewChanged || CommitFieldsDiffer(stored, row))) {
        // For a stream client null goes out in place of the lines, since they can be made again
        // from the stream.
        const bool views = row.DOstream.IsEmpty();
        in->services->AddDomainOnCommit('c', row, views ? &d->view : nullptr, views ? &d->changeView : nullptr, found,
                                        e);
    }
    if (!e->Test() && viewChanged) {
        // The old lines of each graph repository the client has synced and
        // whose lines change are kept until it syncs that repository.
        if (client && found) dm->SaveHaveViews(row.DOname, d->view, nullptr, e);
        // A copy, because the have lines added below belong in the table and not in the form's own
        // view.
        DbArray rows(*GetSchemas().view);
        rows.CopyFrom(d->view);
        if (client && found) {
            // Files synced under the old view stay mapped until the next
            // sync: the have map of everything the client has and has
            // opened follows the new view.
            StrBuf root;
            root << "//" << row.DOname << "/...";
            ViewMap rootMap, have;
            rootMap.Insert(root, root);
            dm->BuildHaveMap(rootMap, &row.DOname, have, e);
            if (!e->Test()) Dm::MapToViewRows(have, rows);
        }
        if (!e->Test()) dm->WriteViewRows(row.DOname, rows, table, &d->changeView, e);
    }
    // A new autoreload label keeps its contents in an unload file from
    // the start: an empty one, recorded in db.revux.
    if (!e->Test() && !found && isLabel && (row.DOoptions & kAutoreload) && in->services) {
        UnloadArchive file(0);
        // The file is closed when it could be opened; the db.revux row is written after both have
        // succeeded.
        if (file.Open(*in->services, 'l', row.DOname, UnloadArchive::WRITE, 0, e)) file.Close(e);
        DmrRev rev;
        if (!e->Test()) {
            file.FillRev(rev);
            dm->PutRevUx(rev, e);
        }
    }
    int changed = 0;
    // The domain row comes last, so an earlier error leaves it unwritten. A changed view or force
    // makes it count as changed even if its own fields are the same.
    if (!e->Test()) changed = dm->PutDomain(row, viewChanged || d->force, e);

    if (client && in->serverLocks) {
        // A separate error, so that the unlock cannot cover up a failure of the save.
        Error unlockError;
        in->serverLocks->Unlock(clientsLock, row.DOname, 0, &unlockError);
    }
    if (e->Test()) return 0;

    createdNew = !found && changed;
    const StrRef title(SpecTypeTitle(kindLetter));
    // The unchanged case is tested first and therefore wins over a switch request.
    if (found && !changed) e->Set(MsgDomainMgr::NotChanged) << title << row.DOname;
    else if (in->switchRequest) e->Set(MsgDomainMgr::Switched) << title << row.DOname;
    else e->Set(MsgDomainMgr::Saved) << title << row.DOname;
    return changed;
}
