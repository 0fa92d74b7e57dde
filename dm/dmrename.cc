/*
 * Replaces one user name by another across the database, scanning whole tables and rewriting the
 * rows that match. DmRenameUser stores both names in the pending file, then RewriteAll locks its
 * tables in one set and runs Rewrite on each with a small per-row function. DmRenameRecover reads
 * the names back and goes through the same RewriteAll. The pending file is the state these two
 * share, and it stays in place when RewriteAll reports an error. The other public functions are
 * separate scans of domain or change rows.
 */
#include "dm/dmrename.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"
#include "support/mangle.h"

const char DmRenamePendingFile[] = "renameuser.pending";

namespace {

// Text in the two job tables counts as a user name only under this attribute; the same text under
// another one stays.
constexpr int JobUserAttr = 103;
constexpr int RenameNote = 24;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

bool Swap(StrBuf &field, const StrPtr &from, const StrPtr &to) {
    if (!Same(field, from)) return false;
    field.Set(to);
    return true;
}

// The user name is part of the scrambling, so the password is unscrambled before USuser changes
// and then set again with the new name. A row already renamed fails the first test, so a repeated
// rename does not scramble it twice.
bool RewriteUser(DmrUser &r, const StrPtr &from, const StrPtr &to) {
    if (!Same(r.USuser, from)) return false;
    if (!r.USpassword.IsEmpty() && r.USpassword != DmvPassword::MaskText) {
        Mangle m;
        StrBuf digest;
        Error ignored;
        m.DoIt(r.USpassword, r.USuser, digest, 1, true, &ignored);
        if (!ignored.Test()) DmvPassword::Set(r.USpassword, digest, to);
    }
    r.USuser.Set(to);
    return true;
}
bool RewriteDomain(DmrDomain &r, const StrPtr &f, const StrPtr &t) { return Swap(r.DOowner, f, t); }
bool RewriteChange(DmrChange &r, const StrPtr &f, const StrPtr &t) { return Swap(r.CHuser, f, t); }
bool RewriteFix(DmrFix &r, const StrPtr &f, const StrPtr &t) { return Swap(r.FXuser, f, t); }
// Needs bit 0x01 or 0x04 set and 0x02 clear: type 0x01 or 0x05 is renamed, 0x03 is left even when
// GRuser matches.
bool RewriteGroup(DmrGroup &r, const StrPtr &f, const StrPtr &t) {
    return (r.GRtype & 0x05) && !(r.GRtype & 0x02) && Swap(r.GRuser, f, t);
}
bool RewriteLocks(DmrLocks &r, const StrPtr &f, const StrPtr &t) { return Swap(r.LOuser, f, t); }
bool RewriteMonitor(DmrMonitor &r, const StrPtr &f, const StrPtr &t) { return Swap(r.MOuser, f, t); }
bool RewriteProperty(DmrProperty &r, const StrPtr &f, const StrPtr &t) {
    // Both swaps run before the results are combined. Joined directly with ||, a changed scope
    // would skip the user field and leave the old name there.
    bool scope = r.PXatype == 1 && Swap(r.PXscope, f, t);
    bool user = Swap(r.PXuser, f, t);
    return scope || user;
}
// With PRgroup set, PRuser is not compared at all, so a group that shares the user's name keeps
// its entry.
bool RewriteProtect(DmrProtect &r, const StrPtr &f, const StrPtr &t) { return !r.PRgroup && Swap(r.PRuser, f, t); }
bool RewriteReview(DmrReview &r, const StrPtr &f, const StrPtr &t) { return Swap(r.RVuser, f, t); }
bool RewriteWorking(DmrWorking &r, const StrPtr &f, const StrPtr &t) { return Swap(r.WOuser, f, t); }
bool RewriteBodText(DmrBodText &r, const StrPtr &f, const StrPtr &t) {
    if (r.BTattr != JobUserAttr || r.BTtext != f) return false;
    r.BTtext.Set(t);
    return true;
}
bool RewriteIxText(DmrIxText &r, const StrPtr &f, const StrPtr &t) {
    return r.ITattr == JobUserAttr && Swap(r.ITword, f, t);
}
bool RewritePubKey(DmrPubKey &r, const StrPtr &f, const StrPtr &t) { return Swap(r.PKuser, f, t); }
bool RewriteGraphPerm(DmrGraphPerm &r, const StrPtr &f, const StrPtr &t) {
    return (r.GPtype & 0x01) && Swap(r.GPuser, f, t);
}
bool RewriteTicket(DmrTicket &r, const StrPtr &f, const StrPtr &t) { return Swap(r.UTuser, f, t); }

// The whole table is read first; only then are the old rows deleted and
// the new ones written, so a failed read loses nothing.
template <class Row>
void Rewrite(DbTable *t, const StrPtr &from, const StrPtr &to, bool (*fn)(Row &, const StrPtr &, const StrPtr &),
             Error *e) {
    std::vector<Row> olds, news;
    {
        DbCursor c(t);
        Row r;
        while (c.Next(&r, e)) {
            Row n = r;
            if (fn(n, from, to)) {
                olds.push_back(r);
                news.push_back(n);
            }
            r = Row();
        }
    }
    if (e->Test()) return;
    // Where the user name is part of the key, a put alone would leave the old row behind. Where it
    // is not, old and new row share a key, and a delete after the put would remove the new row.
    // Hence all deletes come first.
    for (const Row &r : olds) {
        t->Delete(&r, e);
        if (e->Test()) return;
    }
    for (const Row &r : news) {
        t->Put(&r, e);
        if (e->Test()) return;
    }
}

void SyncDir() {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes "old", newline, "new", newline to a side file and renames that into place, so the pending
// name never refers to a half-written text.
void WriteIntent(const StrPtr &from, const StrPtr &to, Error *e) {
    std::string text =
        std::string(from.Text(), (size_t)from.Length()) + "\n" + std::string(to.Text(), (size_t)to.Length()) + "\n";
    std::string tmp = DmRenamePendingFile;
    tmp += ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        e->Sys("open", tmp.c_str());
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    // A short write ends the loop with done below the size and is caught here. The contents must
    // be on disk before the rename, or a crash could leave the name without its text.
    bool ok = done == text.size() && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), DmRenamePendingFile) != 0) {
        e->Sys("write", tmp.c_str());
        unlink(tmp.c_str());
        return;
    }
    SyncDir();
}

void ClearIntent() {
    unlink(DmRenamePendingFile);
    SyncDir();
}

// Every table is named before the single Lock call, and the locks last until return, so no other
// holder of them sees some tables renamed and others not. The first error stops the remaining
// tables and the journal note.
void RewriteAll(Dm *dm, const StrPtr &from, const StrPtr &to, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *user = ls.GetDb(TBL_USER, DbLockSet::WRITE);
    DbTable *userRp = ls.GetDb(TBL_USER_RP, DbLockSet::WRITE);
    DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *changex = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    DbTable *fix = ls.GetDb(TBL_FIX, DbLockSet::WRITE);
    DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    DbTable *group = ls.GetDb(TBL_GROUP, DbLockSet::WRITE);
    DbTable *locks = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
    DbTable *locksg = ls.GetDb(TBL_LOCKSG, DbLockSet::WRITE);
    DbTable *monitor = ls.GetDb(TBL_MONITOR, DbLockSet::WRITE);
    DbTable *property = ls.GetDb(TBL_PROPERTY, DbLockSet::WRITE);
    DbTable *protect = ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
    DbTable *review = ls.GetDb(TBL_REVIEW, DbLockSet::WRITE);
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
    DbTable *workingx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    DbTable *bodtext = ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
    DbTable *ixtext = ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    DbTable *pubkey = ls.GetDb(TBL_PUBKEY, DbLockSet::WRITE);
    DbTable *graphperm = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
    DbTable *ticket = ls.GetDb(TBL_TICKET, DbLockSet::WRITE);
    DbTable *ticketRp = ls.GetDb(TBL_TICKET_RP, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    Rewrite<DmrUser>(user, from, to, RewriteUser, e);
    if (!e->Test()) Rewrite<DmrUser>(userRp, from, to, RewriteUser, e);
    if (!e->Test()) Rewrite<DmrDomain>(domain, from, to, RewriteDomain, e);
    if (!e->Test()) Rewrite<DmrChange>(change, from, to, RewriteChange, e);
    if (!e->Test()) Rewrite<DmrChange>(changex, from, to, RewriteChange, e);
    if (!e->Test()) Rewrite<DmrFix>(fix, from, to, RewriteFix, e);
    if (!e->Test()) Rewrite<DmrFix>(fixrev, from, to, RewriteFix, e);
    if (!e->Test()) Rewrite<DmrGroup>(group, from, to, RewriteGroup, e);
    if (!e->Test()) Rewrite<DmrLocks>(locks, from, to, RewriteLocks, e);
    if (!e->Test()) Rewrite<DmrLocks>(locksg, from, to, RewriteLocks, e);
    if (!e->Test()) Rewrite<DmrMonitor>(monitor, from, to, RewriteMonitor, e);
    if (!e->Test()) Rewrite<DmrProperty>(property, from, to, RewriteProperty, e);
    if (!e->Test()) Rewrite<DmrProtect>(protect, from, to, RewriteProtect, e);
    if (!e->Test()) Rewrite<DmrReview>(review, from, to, RewriteReview, e);
    if (!e->Test()) Rewrite<DmrWorking>(working, from, to, RewriteWorking, e);
    if (!e->Test()) Rewrite<DmrWorking>(workingx, from, to, RewriteWorking, e);
    if (!e->Test()) Rewrite<DmrBodText>(bodtext, from, to, RewriteBodText, e);
    if (!e->Test()) Rewrite<DmrIxText>(ixtext, from, to, RewriteIxText, e);
    if (!e->Test()) Rewrite<DmrPubKey>(pubkey, from, to, RewritePubKey, e);
    if (!e->Test()) Rewrite<DmrGraphPerm>(graphperm, from, to, RewriteGraphPerm, e);
    if (!e->Test()) Rewrite<DmrTicket>(ticket, from, to, RewriteTicket, e);
    if (!e->Test()) Rewrite<DmrTicket>(ticketRp, from, to, RewriteTicket, e);
    if (e->Test()) return;

    // Comes last, so the note is written only when every table succeeded. A recovery run writes it
    // too, even if it found no row left to change.
    if (DbJournal *j = dm->Journal()) {
        DbJournalNote n;
        n.type = RenameNote;
        n.s[0].Set(from);
        n.s[1].Set(to);
        j->WriteNote(n, e);
    }
}

}   // namespace

void DmRenameUser(Dm *dm, const StrPtr &from, const StrPtr &to, Error *e) {
    WriteIntent(from, to, e);
    if (e->Test()) return;
    RewriteAll(dm, from, to, e);
    // A failure leaves the intent: the next start finishes the rename.
    if (!e->Test()) ClearIntent();
}

// Without a pending file this returns with e untouched. For "joe\nsam\n" a is 3 and b is 7, giving
// characters 0 to 2 as from and 4 to 6 as to; an empty name on either side counts as damage.
void DmRenameRecover(Dm *dm, Error *e) {
    int fd = open(DmRenamePendingFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, (size_t)n);
    close(fd);
    size_t a = text.find('\n');
    // Passes npos on when the first newline is missing, since npos + 1 would wrap to 0 and search
    // from the start.
    size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
    if (b == std::string::npos || a == 0 || b == a + 1) {
        // Cut short before it was renamed into place cannot happen; a
        // damaged file names nothing to finish.
        ClearIntent();
        return;
    }
    StrBuf from, to;
    from.Set(text.substr(0, a).c_str());
    to.Set(text.substr(a + 1, b - a - 1).c_str());
    RewriteAll(dm, from, to, e);
    if (!e->Test()) ClearIntent();
}

// The caller must hold db.domain for writing. There is no delete before the put, so this relies on
// the owner not being part of the row's key.
void DmRenameBoundOwners(DbTable *domain, const StrPtr &serverId, const StrPtr &from, const StrPtr &to, Error *e) {
    std::vector<DmrDomain> owned;
    {
        DbCursor c(domain);
        DmrDomain r;
        while (c.Next(&r, e)) {
            if (r.DOserverid == serverId && Same(r.DOowner, from)) owned.push_back(r);
            r = DmrDomain();
        }
    }
    for (DmrDomain &r : owned) {
        // Also catches an error from the scan above, so a partly read list changes nothing.
        if (e->Test()) return;
        r.DOowner.Set(to);
        domain->Put(&r, e);
    }
}

// False also comes back when the lock or a read fails; test e before taking it as "owns nothing".
bool DmUserOwnsDomain(Dm *dm, const StrPtr &user, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    DbCursor c(t);
    DmrDomain r;
    while (c.Next(&r, e))
        if (Same(r.DOowner, user)) return true;
    return false;
}

// Looks at TBL_CHANGE only, not at TBL_CHANGEX, which RewriteAll also renames. As above, false
// with e set is no answer.
bool DmUserHasChanges(Dm *dm, const StrPtr &user, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    DbCursor c(t);
    DmrChange r;
    while (c.Next(&r, e))
        if (Same(r.CHuser, user)) return true;
    return false;
}
