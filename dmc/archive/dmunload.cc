/*
 * Moves a client, label or task stream out of the database into an archive file, or only writes
 * the file when keep is set. A constructor takes the entity lock of a client or label and runs
 * Check; Unload then takes the table locks, reads the domain again, collects its rows, writes and
 * closes the file, and deletes the rows. The uxRev row, filled once the file is closed, ties the
 * file to db.revux and to Unlink. The entity lock is held until Unlock or the destructor. The last
 * functions select domains for bulk work and unload nothing.
 */
#include "dmc/archive/dmunload.h"

#include <functional>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/dmunloadarchive.h"
#include "dmc/archive/msgdmunload.h"
#include "lbr/lbr.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "support/uuid.h"

namespace {

// These bits belong to different words: the first two lines are tested in DOoptions,
// kTypeExclusive in WOtype, kGlobalLock in WOislocked, and the last line in CHstatus.
// kStreamLocked, kGlobalLock and kShelved share the value 0x2, so a bit means nothing without its
// word.
constexpr int kStreamLocked = 0x2, kLocked = 0x8, kAutoreload = 0x8000;
constexpr int kOpenedStream = 0x40000, kGraphClient = 0x80000;
constexpr int kTypeExclusive = 0x40, kGlobalLock = 0x2;
constexpr int kShelved = 0x2, kPromoted = 0x10;

#define ENTER(name) DmcEnter("dmc/dmunload", __LINE__, name)

// The backup's progress lines, above a "dmc" level.
void Trace(int above, const char *format, const StrPtr &what) {
    // The format takes exactly one string. The level given is the lowest that prints: Trace(3,
    // ...) shows from level 3, while DmcEnter needs 4.
    if (Tunables::Get(DT_DMC) >= above) DebugPrintf(DT_DMC, format, what.Text());
}

const StrRef kClients("clients"), kLabelEntity("labelEntity");

// The capital letter is what MarkUnloaded stores; the autoreload bit makes a domain count as
// unloaded even with a lowercase letter.
bool IsUnloaded(const DmrDomain &d) { return IsUnloadedKind((char)d.DOtype) || (d.DOoptions & kAutoreload); }

StrBuf ClientPrefix(const StrPtr &name) {
    // The closing slash keeps client ann from matching the files of ann2.
    StrBuf p;
    p << "//" << name << "/";
    return p;
}

// The rows of a table whose first key columns are a type letter and a
// client (db.bodresolve, db.bodtextwx), in key order.
template <class Row>
std::vector<Row> RowsOfClient(DbTable *t, uint8_t Row::*type, StrBuf Row::*client, const StrPtr &name, Error *e) {
    std::vector<Row> out;
    Row key, r;
    key.*type = 's';
    (key.*client).Set(name);
    // The key holds the leading columns only, so the cursor starts at the client's first row; the
    // rows come in key order, and the first of another type or client ends the loop.
    DbCursor cur(t);
    cur.Position(&key);
    while (cur.Next(&r, e) && r.*type == 's' && !(r.*client).SCompare(name)) {
        out.push_back(r);
        r = Row();
    }
    return out;
}

template <class Row>
void WriteAll(UnloadArchive &file, DbTable *t, const std::vector<Row> &rows, Error *e) {
    for (const Row &r : rows) {
        if (e->Test()) return;
        file.WriteRecord(t->Name(), *t->Layout(), &r, e);
    }
}

// Each opened file, directly followed by its lock row and its resolves.
template <class Resolve, class Working>
void WriteOpened(UnloadArchive &file, DbTable *working, DbTable *lockRows, DbTable *resolves,
                 const std::vector<Working> &opened, Error *e) {
    for (const Working &w : opened) {
        if (e->Test()) return;
        file.WriteRecord(working->Name(), *working->Layout(), &w, e);
        // The lock row is looked up by depot file and client. A file without one is normal and
        // just has no such record.
        DmrLocks l;
        l.LOdfile = w.WOdfile;
        l.LOclient = w.WOclient;
        if (!e->Test() && lockRows->Get(&l, e) && !e->Test())
            file.WriteRecord(lockRows->Name(), *lockRows->Layout(), &l, e);
        if (!e->Test()) WriteAll(file, resolves, DmRowsUnder(resolves, w.WOcfile, &Resolve::RStfile, e), e);
    }
}

}   // namespace

DmUnloadData::DmUnloadData(DmFileArgs *fileArgs, EntityLocks *l, bool force, bool comp, char letter, const StrPtr &user,
                           const StrPtr &name, const StrPtr &serverId, bool strict, bool k, Error *e)
    : locks(l), compress(comp), keep(k), aside(k) {
    ENTER("DmUnloadData::DmUnloadData");
    domain.DOname.Set(name);
    // Without the command's bundle there is no caller to check against.
    if (!fileArgs) {
        e->Set(MsgDmUnload::NoFileArgs);
        return;
    }
    dm = fileArgs->GetDm();
    services = fileArgs->Services();
    caller = fileArgs->Caller();
    if (letter != 'c' && letter != 'l' && letter != 's') {
        e->Set(MsgDmUnload::WrongKind) << name << SpecTypeName(letter);
        return;
    }
    typeLetter = letter;
    DmvValidateName(domain.DOname, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC,
                    e);
    if (e->Test()) return;
    // From here on a failure leaves the entity lock held; the destructor releases it.
    Lock(true, e);
    if (e->Test()) return;
    Check(force, user, serverId, strict, true, true, e);
}

// Background form, for clients only: Check skips the owner and is strict about the server. The
// unload flag picks the lock mode, sets keep to its opposite and decides whether exclusive opens
// refuse the client.
DmUnloadData::DmUnloadData(Dm *d, DmServices *s, DmCaller *c, EntityLocks *l, const StrPtr &client,
                           const StrPtr &serverId, bool unload, Error *e)
    : dm(d), services(s), caller(c), locks(l), typeLetter('c'), keep(!unload), background(true) {
    ENTER("DmUnloadData::DmUnloadData");
    domain.DOname.Set(client);
    DmvValidateName(domain.DOname, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC,
                    e);
    if (e->Test()) return;
    Lock(unload, e);
    if (e->Test()) return;
    Check(true, StrRef(), serverId, true, false, unload, e);
}

DmUnloadData::~DmUnloadData() {
    // A destructor has no caller to report to, so the error is dropped. After an explicit Unlock
    // there is nothing left to release.
    Error ignored;
    Unlock(&ignored);
}

void DmUnloadData::Lock(bool exclusive, Error *e) {
    ENTER(exclusive ? "DmUnloadData::Lock" : "DmUnloadData::ReadLock");
    // Streams, and objects given no EntityLocks, go without an entity lock; entityLocked is then
    // not set, which Unlock tests.
    if (!locks || typeLetter == 's') return;
    locks->Lock(typeLetter == 'c' ? kClients : kLabelEntity, domain.DOname, exclusive ? 1 : 0, e);
    entityLocked = !e->Test();
    entityExclusive = exclusive;
}

void DmUnloadData::Unlock(Error *e) {
    if (!entityLocked) return;
    ENTER(entityExclusive ? "DmUnloadData::Unlock" : "DmUnloadData::ReadUnlock");
    // Cleared before the call, so that a failed unlock is not tried again by the destructor.
    entityLocked = false;
    locks->Unlock(typeLetter == 'c' ? kClients : kLabelEntity, domain.DOname, 0, e);
}

void DmUnloadData::Check(bool force, const StrPtr &user, const StrPtr &serverId, bool strict, bool ownerCheck,
                         bool exclusiveCheck, Error *e) {
    // A copy, because GetDomain is given domain to fill while it reads the name.
    const StrBuf name(domain.DOname);
    Error quiet;
    if (!dm->GetDomain(typeLetter, name, domain, 0, &quiet)) {
        e->Set(MsgDmUnload::WrongKind) << name << SpecTypeName(typeLetter);
        return;
    }
    if (IsUnloaded(domain)) {
        e->Set(MsgDmUnload::AlreadyUnloaded) << domain.DOname;
        return;
    }
    if (ownerCheck && !force && StrPtr::SCompare(domain.DOowner, user)) {
        // A label may belong to a group: its members unload it as owners.
        const bool member = typeLetter == 'l' && !domain.DOowner.IsEmpty() && caller && caller->InGroup(domain.DOowner);
        if (!member) {
            e->Set(MsgDmUnload::NotOwned) << domain.DOname;
            return;
        }
    }
    // Every domain, a group's label too, moves only on the server it is
    // bound to.
    const StrPtr &bound = domain.DOserverid;
    const bool differ = serverId.CCompare(bound) != 0;
    // With no binding and server edge1, the strict form refuses and the lax one lets the domain
    // pass; edge1 against edge2 fails both, and edge1 against edge1 passes both. Strict also
    // refuses a server without an ID.
    const bool refused = strict ? (serverId.IsEmpty() || bound.IsEmpty() || differ)
                                : (!serverId.IsEmpty() && !bound.IsEmpty() && differ);
    if (refused) {
        dm->RestrictedError(domain.DOname, StrRef(SpecTypeTitle(typeLetter)), bound, serverId, e);
        return;
    }
    if (typeLetter == 's') {
        DmrStream stream;
        // Types 4 and 5 are accepted. UnloadStream stores 5 in the row it leaves behind.
        if (dm->GetStream(domain.DOname, stream, 2, e) && stream.STtype != 4 && stream.STtype != 5)
            e->Set(MsgDmUnload::WrongKind) << domain.DOname << "task stream";
        return;
    }
    // The check is off when the background form only writes the file, since the opened files then
    // stay. If the scan could not lock, it returns false and e already says why.
    if (typeLetter == 'c' && exclusiveCheck && HasExclusiveOpens(e))
        e->Set(MsgDmUnload::ExclusiveOpens) << SpecTypeTitle('c') << domain.DOname;
}

bool DmUnloadData::HasExclusiveOpens(Error *e) const {
    ENTER("DmUnloadData::HasExclusiveOpens");
    DbLockSet ls(dm->Env(), caller);
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    bool found = false;
    DmScanPrefix(
        working, &DmrWorking::WOcfile, ClientPrefix(domain.DOname),
        [&found](DmrWorking &w) {
            // The value 0xffff has bit 0x40 set, so without the first test it would count as an
            // exclusive type. Returning false ends the scan at the first hit.
            found = (w.WOtype != 0xffff && (w.WOtype & kTypeExclusive)) || (w.WOislocked & kGlobalLock);
            return !found;
        },
        e);
    return found;
}

bool DmUnloadData::DomainIsLocked() const {
    return (domain.DOoptions & (typeLetter == 's' ? kStreamLocked : kLocked)) != 0;
}

void DmUnloadData::UserMessage(Error *e) const {
    if (typeLetter != 'c' && typeLetter != 'l' && typeLetter != 's') return;
    e->Set(MsgDmUnload::Unloaded) << SpecTypeTitle(typeLetter) << domain.DOname;
}

std::vector<DmrChange> DmUnloadData::ShelvedChanges(bool promoted, Error *e) const {
    ENTER("DmUnloadData::ShelvedChanges");
    std::vector<DmrChange> out;
    DbLockSet ls(dm->Env(), caller);
    DbTable *changes = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    if (!ls.Lock(e)) return out;
    DbCursor cur(changes);
    DmrChange c;
    // Scans the whole change table. A CHstatus of 0x12 is a promoted shelf, 0x2 a shelf that is
    // not, and 0x10 alone is left out either way.
    while (cur.Next(&c, e)) {
        if (!c.CHclient.SCompare(domain.DOname) && (c.CHstatus & kShelved) &&
            ((c.CHstatus & kPromoted) != 0) == promoted)
            out.push_back(c);
        c = DmrChange();
    }
    return out;
}

void DmUnloadData::Unload(Error *e) {
    ENTER("DmUnloadData::Unload");
    switch (typeLetter) {
    case 'c': UnloadClient(e); break;
    case 'l': UnloadLabel(e); break;
    case 's': UnloadStream(e); break;
    default: break;
    }
}

bool DmUnloadData::OpenFile(UnloadArchive &file, Error *e) {
    if (aside) {
        StrBuf suffix(".out-");
        WeakUUID().Fmt(suffix);
        file.WriteAside(*services, typeLetter, domain.DOname, compress, suffix, e);
        if (e->Test()) return false;
    }
    return file.Open(*services, typeLetter, domain.DOname, UnloadArchive::WRITE, compress, e) != 0;
}

// Works from uxRev, so a pass must have closed its file without error first.
void DmUnloadData::Unlink(Error *e) {
    ENTER("DmUnloadData::Unlink");
    // A file written aside was never the domain's stored file: no replica
    // holds it, so its removal needs no journal note.
    if (aside) {
        std::unique_ptr<Lbr> lbr(services->MakeLbr(uxRev.REafile, uxRev.REarev, uxRev.REatype, e));
        if (lbr && lbr->Exists()) lbr->Delete(e);
        return;
    }
    UnloadArchive file(0);
    file.SetArchive(*services, uxRev, e);
    if (!e->Test()) file.Unlink(*dm, *services, e);
}

// Under the unload's locks: the domain must still be there and loaded
// (quiet: a backup passes over one that is not, without a word).
bool DmUnloadData::Reread(Error *e, bool quiet) {
    DmrDomain now;
    Error lookup;
    if (!dm->GetDomain(typeLetter, domain.DOname, now, 0, &lookup) || IsUnloaded(now)) {
        if (!quiet) e->Set(MsgDmUnload::AlreadyUnloaded) << domain.DOname;
        return false;
    }
    // What goes into the file is the row as it stands under the locks, not the one Check saw
    // earlier.
    domain = now;
    return true;
}

void DmUnloadData::MarkUnloaded(Error *e) {
    // The revision row goes first: if it cannot be written, the domain still counts as loaded. The
    // letter is raised after that, 99 - 97 + 65 = 67 turning c into C.
    dm->PutRevUx(uxRev, e);
    if (e->Test()) return;
    domain.DOtype = (uint8_t)(typeLetter - 'a' + 'A');
    // An edge server's domains are known to its commit server too.
    if (services && services->IsEdgeServer()) {
        // The commit server comes before the local row, so a failure there leaves the local domain
        // unmarked.
        services->AddDomainOnCommit(typeLetter, domain, nullptr, nullptr, 1, e);
        if (e->Test()) return;
    }
    dm->PutDomain(domain, 1, e);
}

void DmUnloadData::UnloadClient(Error *e) {
    ENTER("DmUnloadData::UnloadClient");
    ClientPass(keep ? ClientFile : ClientUnload, e);
}

void DmUnloadData::ClientPass(Pass pass, Error *e, bool backup) {
    const bool unload = pass == ClientUnload;
    const bool backupFile = backup && pass == ClientFile;
    // An unload deletes rows and so takes write locks; a backup's file pass takes them too, and
    // the other passes only read these tables.
    const DbLockSet::Mode mode = unload || backupFile ? DbLockSet::WRITE : DbLockSet::READ;
    const bool openedStream = (domain.DOoptions & kOpenedStream) && !domain.DOstream.IsEmpty();
    const bool graph = backup && (domain.DOoptions & kGraphClient);
    DbLockSet ls(dm->Env(), caller);
    DbTable *domains = ls.GetDb(TBL_DOMAIN, mode);
    DbTable *templates = openedStream ? ls.GetDb(TBL_TEMPLATEWX, mode) : nullptr;
    DbTable *views = ls.GetDb(TBL_VIEW, mode);
    DbTable *resolves = ls.GetDb(graph ? TBL_RESOLVEG : TBL_RESOLVE, mode);
    DbTable *have = ls.GetDb(TBL_HAVE, mode);
    DbTable *lockRows = ls.GetDb(graph ? TBL_LOCKSG : TBL_LOCKS, mode);
    // The revision row is written only when the file is recorded.
    ls.GetDb(TBL_REVUX, pass == ClientFile && !backupFile ? DbLockSet::READ : DbLockSet::WRITE);
    DbTable *working = ls.GetDb(graph ? TBL_WORKINGG : TBL_WORKING, mode);
    // What the deletions below take again (counted, not locked twice).
    if (unload) ls.GetDb(TBL_TRAITS, mode);
    DbTable *bodResolves = openedStream ? ls.GetDb(TBL_BODRESOLVE, mode) : nullptr;
    DbTable *bodTexts = openedStream ? ls.GetDb(TBL_BODTEXTWX, mode) : nullptr;
    if (unload) ls.GetDb(TBL_IXTEXT, mode);
    // The promoted shelves have to be listed before the pass: with none, the shelf tables stay out
    // of the lock set and their pointers null.
    const bool shelves = unload && !promotedShelves.empty();
    DbTable *shelvedFiles = shelves ? ls.GetDb(TBL_WORKINGX, mode) : nullptr;
    DbTable *shelvedRevs = shelves ? ls.GetDb(TBL_REVSH, mode) : nullptr;
    DbTable *shelvedResolves = shelves ? ls.GetDb(TBL_RESOLVEX, mode) : nullptr;
    if (!ls.Lock(e)) return;
    if (!Reread(e, background)) return;

    const StrBuf &name = domain.DOname;
    const StrBuf prefix = ClientPrefix(name);
    // These rows are read before the file is opened, so a failed read here leaves no partial file.
    // The have and opened lists also drive the deletions, which keeps those to what was written.
    std::vector<DmrView> viewRows = DmRowsUnder(views, name, &DmrView::VIname, e);
    std::vector<DmrHave> haveRows = DmRowsWithPrefix(have, &DmrHave::HAcfile, prefix, e);
    std::vector<DmrWorking> opened;
    if (!graph) opened = DmRowsWithPrefix(working, &DmrWorking::WOcfile, prefix, e);
    std::vector<DmrTemplateWx> templateRows;
    std::vector<DmrBodResolve> bodResolveRows;
    std::vector<DmrBodTextWx> bodTextRows;
    if (openedStream) {
        templateRows = DmRowsUnder(templates, name, &DmrTemplateWx::TWclient, e);
        bodResolveRows = RowsOfClient(bodResolves, &DmrBodResolve::BRtype, &DmrBodResolve::BRclient, name, e);
        bodTextRows = RowsOfClient(bodTexts, &DmrBodTextWx::BWtype, &DmrBodTextWx::BWclient, name, e);
    }
    if (e->Test()) return;

    UnloadArchive file(0);
    if (!OpenFile(file, e)) return;
    Trace(3, "Backup: writing out client %s\n", name);
    Trace(5, "Backup: writing out client records for table %s\n", domains->Name());
    file.WriteRecord(domains->Name(), *domains->Layout(), &domain, e);
    Trace(5, "Backup: writing out client records for table %s\n", views->Name());
    WriteAll(file, views, viewRows, e);
    Trace(5, "Backup: writing out client records for table %s\n", have->Name());
    WriteAll(file, have, haveRows, e);
    Trace(5, "Backup: writing out client records for table %s\n", working->Name());
    if (graph)
        WriteOpened<DmrResolveG>(file, working, lockRows, resolves,
                                 DmRowsWithPrefix(working, &DmrWorkingG::WOcfile, prefix, e), e);
    else WriteOpened<DmrResolve>(file, working, lockRows, resolves, opened, e);
    if (openedStream) {
        WriteAll(file, templates, templateRows, e);
        WriteAll(file, bodResolves, bodResolveRows, e);
        WriteAll(file, bodTexts, bodTextRows, e);
    }
    // No table has changed yet: a failure in writing or closing ends the pass here with the domain
    // still loaded.
    file.Close(e);
    if (e->Test()) return;
    file.FillRev(uxRev);
    // A file-only pass ends here; ClientRecord also writes the db.revux row, and neither deletes.
    if (pass == ClientFile) return;
    if (pass == ClientRecord) {
        dm->PutRevUx(uxRev, e);
        return;
    }

    MarkUnloaded(e);
    if (e->Test()) return;
    dm->DelView(name, e);
    if (openedStream && !e->Test()) dm->RevertOpenedStream(name, nullptr, e);
    for (const DmrHave &h : haveRows) {
        if (e->Test()) return;
        have->Delete(&h, e);
    }
    const bool edge = services && services->IsEdgeServer();
    for (DmrWorking w : opened) {
        if (e->Test()) return;
        // Zero means the file has no traits. Otherwise its hold on the trait set is dropped before
        // the row naming it is deleted.
        if (w.WOtraitlot) {
            Error traits;
            dm->UpdateTraits(w.WOtraitlot, DmTraits::DropHolder, nullptr, nullptr, edge, w.WOdfile, &traits);
            if (traits.Test()) {
                *e = traits;
                return;
            }
        }
        for (const DmrResolve &r : DmRowsUnder(resolves, w.WOcfile, &DmrResolve::RStfile, e)) {
            if (e->Test()) return;
            resolves->Delete(&r, e);
        }
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        if (!e->Test()) lockRows->Delete(&l, e);
        if (!e->Test()) working->Delete(&w, e);
    }
    // The promoted shelves' files: each shelved row under "//change/",
    // with its shelved resolves and its shelved revision.
    for (const DmrChange &c : shelves ? promotedShelves : std::vector<DmrChange>()) {
        // Change 1234 gives the prefix //1234/.
        const StrBuf shelf = ClientPrefix(StrNum(c.CHchange));
        for (const DmrWorking &w : DmRowsWithPrefix(shelvedFiles, &DmrWorking::WOcfile, shelf, e)) {
            if (e->Test()) return;
            for (const DmrResolve &r : DmRowsUnder(shelvedResolves, w.WOcfile, &DmrResolve::RStfile, e)) {
                if (e->Test()) return;
                shelvedResolves->Delete(&r, e);
            }
            DmrRev rev;
            DmrRev::SetFromWorking(rev, w);
            // Get completes the row built from the shelved file; a shelved file without a revision
            // row is passed over.
            if (!e->Test() && shelvedRevs->Get(&rev, e) && !e->Test()) shelvedRevs->Delete(&rev, e);
            if (!e->Test()) shelvedFiles->Delete(&w, e);
        }
    }
}

void DmUnloadData::UnloadLabel(Error *e) {
    ENTER("DmUnloadData::UnloadLabel");
    // With keep the label pass only reads, db.revux included, and ends once the file is closed and
    // uxRev filled.
    const DbLockSet::Mode mode = keep ? DbLockSet::READ : DbLockSet::WRITE;
    DbLockSet ls(dm->Env(), caller);
    DbTable *domains = ls.GetDb(TBL_DOMAIN, mode);
    DbTable *views = ls.GetDb(TBL_VIEW, mode);
    DbTable *labels = ls.GetDb(TBL_LABEL, mode);
    ls.GetDb(TBL_REVUX, mode);
    if (!keep) ls.GetDb(TBL_IXTEXT, mode);
    if (!ls.Lock(e)) return;
    if (!Reread(e)) return;

    const StrBuf &name = domain.DOname;
    std::vector<DmrView> viewRows = DmRowsUnder(views, name, &DmrView::VIname, e);
    std::vector<DmrLabel> labelRows = DmRowsUnder(labels, name, &DmrLabel::LAname, e);
    if (e->Test()) return;

    UnloadArchive file(0);
    if (!OpenFile(file, e)) return;
    file.WriteRecord(domains->Name(), *domains->Layout(), &domain, e);
    WriteAll(file, views, viewRows, e);
    WriteAll(file, labels, labelRows, e);
    file.Close(e);
    if (e->Test()) return;
    file.FillRev(uxRev);
    if (keep) return;

    MarkUnloaded(e);
    for (const DmrLabel &l : labelRows) {
        // This test also catches a failure of MarkUnloaded, so no label row is deleted from a
        // label still stored as loaded.
        if (e->Test()) return;
        labels->Delete(&l, e);
    }
    if (!e->Test()) dm->DelView(name, e);
}

void DmUnloadData::UnloadStream(Error *e) {
    ENTER("DmUnloadData::UnloadStream");
    const DbLockSet::Mode mode = keep ? DbLockSet::READ : DbLockSet::WRITE;
    DbLockSet ls(dm->Env(), caller);
    DbTable *streams = ls.GetDb(TBL_STREAM, mode);
    DbTable *domains = ls.GetDb(TBL_DOMAIN, mode);
    DbTable *integ = ls.GetDb(TBL_INTEGTX, mode);
    DbTable *revs = ls.GetDb(TBL_REVTX, mode);
    ls.GetDb(TBL_REVUX, mode);
    if (!keep) ls.GetDb(TBL_IXTEXT, mode);
    if (!ls.Lock(e)) return;
    if (!Reread(e)) return;

    const StrBuf &name = domain.DOname;
    DmrStream stream;
    stream.STstream.Set(name);
    if (!streams->Get(&stream, e)) {
        if (!e->Test()) e->Set(MsgDmUnload::WrongKind) << name << "task stream";
        return;
    }
    StrBuf prefix;
    // With the slash, //tasks/t1 does not take in the files of //tasks/t10.
    prefix << name << "/";
    std::vector<DmrRev> revRows = DmRowsWithPrefix(revs, &DmrRev::REdfile, prefix, e);
    std::vector<DmrInteged> integRows = DmRowsWithPrefix(integ, &DmrInteged::INtfile, prefix, e);
    if (e->Test()) return;
    // Each record, then its reverse when that lies outside the stream (one
    // inside is a record of the scan itself).
    std::vector<DmrInteged> integOut;
    for (const DmrInteged &i : integRows) {
        integOut.push_back(i);
        DmrInteged r;
        DmrInteged::Reverse(r, i);
        if (!StrPtr::SCompareN(prefix, r.INtfile)) continue;
        // A reverse missing from the table is skipped. A row for //tasks/t1/a whose other side is
        // //main/a adds the record filed under //main/a; one between two files of t1 adds nothing.
        if (integ->Get(&r, e)) integOut.push_back(r);
        if (e->Test()) return;
    }

    UnloadArchive file(0);
    if (!OpenFile(file, e)) return;
    file.WriteRecord(domains->Name(), *domains->Layout(), &domain, e);
    file.WriteRecord(streams->Name(), *streams->Layout(), &stream, e);
    WriteAll(file, revs, revRows, e);
    WriteAll(file, integ, integOut, e);
    file.Close(e);
    if (e->Test()) return;
    file.FillRev(uxRev);
    if (keep) return;

    MarkUnloaded(e);
    if (e->Test()) return;
    // The stream row stays, with type 5. The file was written earlier and holds the former type.
    stream.STtype = 5;
    streams->Put(&stream, e);
    for (const DmrRev &r : revRows) {
        if (e->Test()) return;
        revs->Delete(&r, e);
    }
    // The list with the reverses is used, not integRows: the records outside the stream go too, so
    // no half of a pair is left.
    for (const DmrInteged &i : integOut) {
        if (e->Test()) return;
        integ->Delete(&i, e);
    }
}

void DmcEnter(const char *source, int line, const char *operation) {
    if (Tunables::Get(DT_DMC) > 3) DebugPrintf(DT_DMC, "ENTER [%s:%d] %s.\n", source, line, operation);
}

std::vector<DmrDomain> DmDomainsWhere(Dm &dm, const std::function<bool(const DmrDomain &)> &take, Error *e) {
    std::vector<DmrDomain> out;
    DbLockSet ls(dm.Env());
    DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    // A failed Lock returns an empty list, and a failed read what was found so far, so callers
    // have to test e.
    if (!ls.Lock(e)) return out;
    DbCursor cur(domains);
    DmrDomain d;
    while (cur.Next(&d, e)) {
        if (take(d)) out.push_back(d);
        d = DmrDomain();
    }
    return out;
}

std::vector<DmrDomain> DmUnloadBulk(Dm &dm, const DmUnloadSelection &sel, Error *e) {
    ENTER("DmUnloadBulk::DmUnloadBulk");
    return DmDomainsWhere(
        dm,
        [&sel](const DmrDomain &d) {
            // Unloaded domains carry a capital here and so match neither c nor l; streams are not
            // selected at all.
            const char t = (char)d.DOtype;
            // An unbound domain is not bound elsewhere, so distributedMaster lets it through,
            // while localOpens refuses it unless serverId is empty too.
            const bool bound = !d.DOserverid.IsEmpty() && d.DOserverid.CCompare(sel.serverId);
            // An unset typeLetter, owner or accessDate does not narrow the choice; an accessDate
            // of 1000 takes a last access of 1000 but not 1001. Without force the owner must be
            // the user, even when the owner criterion names another.
            return (t == 'c' || (t == 'l' && !(d.DOoptions & kAutoreload))) &&
                   (!sel.typeLetter || sel.typeLetter == t) && (sel.force || !StrPtr::SCompare(d.DOowner, sel.user)) &&
                   (sel.owner.IsEmpty() || !StrPtr::SCompare(d.DOowner, sel.owner)) &&
                   (!sel.accessDate || d.DOaccess <= sel.accessDate) && !(sel.distributedMaster && bound) &&
                   !(sel.localOpens && d.DOserverid.CCompare(sel.serverId));
        },
        e);
}
