#include "lbr/lbrstatus.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/dbarray.h"
#include "db/table.h"
#include "lbr/lbr.h"
#include "lbr/msglbrsvc.h"
#include "map/mappattern.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/process.h"

namespace {

int RetryMax() {
    int v = Tunables::Get(TN_LBR_RETRY_MAX);
    return v > 0 ? v : 50;
}

int Me() { return (int)getpid(); }

// The row's owner may still run: a process of its id lives, and began
// by the row's time. Ids 0 and below would name process groups or every
// process, never one owner; one that has ended but is not reaped yet is
// not running, and one that began after the row took the id of a dead one.
bool ProcessAlive(const LbrStatusRow &r) { return r.LSwho > 0 && Process::RunsSince(r.LSwho, r.LSwhen); }

// The owners one scan has probed (whether each lives, and since when):
// each process is probed once a scan, not once for each of its rows (a
// pull's finished copies stay active until their flush). This process is
// probed too: a row of its id may be a dead one's before it.
using Owners = LbrStatus::Owners;

bool Alive(Owners &known, const LbrStatusRow &r) {
    if (r.LSwho <= 0) return false;
    auto [at, added] = known.try_emplace(r.LSwho, false, 0.0);
    if (added) at->second.first = Process::StartedAt(r.LSwho, at->second.second);
    return Process::BeganBy(at->second.first, at->second.second, r.LSwhen);
}

int32_t Now() { return (int32_t)DateTime::Now(); }

const DbTableDesc *Desc(int proxy) { return proxy ? GetPdbLbrDesc() : GetRdbLbrDesc(); }

bool OneArchive(const LbrStatusRow &r) { return (r.LStype & 0xf) == 0; }

// Revisions active in live processes, by file: built once per scan so
// that the check of each row costs no scan of its own.
class ActiveRevs {
public:
    explicit ActiveRevs(Owners &o) : owners(o) {}
    void Add(const LbrStatusRow &r) {
        if ((r.LSstatus == LS_ACTIVE || r.LSstatus == LS_CANCELLED || r.LSstatus == LS_RESTART) && Alive(owners, r))
            revs[std::string(r.LSfile.View())].emplace_back(r.LSrev.View());
    }
    bool OtherThan(const LbrStatusRow &r) const {
        if (!OneArchive(r)) return false;
        auto it = revs.find(std::string(r.LSfile.View()));
        if (it == revs.end()) return false;
        for (const std::string &v : it->second)
            if (v != r.LSrev.View()) return true;
        return false;
    }

private:
    Owners &owners;
    std::unordered_map<std::string, std::vector<std::string>> revs;
};

void ToRow(const LbrStatusEntry &en, LbrStatusRow &r) {
    r.LSfile.Set(en.file);
    r.LSrev.Set(en.rev);
    r.LStype = en.type;
}

// A new transfer's row: what to fetch, no retries yet.
void FillNew(const LbrStatusEntry &en, LbrStatusRow &r) {
    r.LSaction = en.action;
    memcpy(r.LSdigest, en.digest, sizeof(r.LSdigest));
    r.LSsize = en.size;
    r.LSchange = en.change;
    r.LSdate = en.date;
    r.LSmodtime = en.modTime;
    r.LSorigin = en.origin;
    r.LSretries = 0;
    r.LSerrmsg.Clear();
}

void Marshalled(const Error &err, StrBuf &out) {
    out.Clear();
    if (err.GetSeverity() != E_EMPTY) err.Marshall2(out);
}

}   // namespace

void LbrStatusEntry::FromRow(const LbrStatusRow &r) {
    file.Set(r.LSfile);
    rev.Set(r.LSrev);
    type = r.LStype;
    status = r.LSstatus;
    who = r.LSwho;
    when = r.LSwhen;
    action = r.LSaction;
    memcpy(digest, r.LSdigest, sizeof(digest));
    size = r.LSsize;
    retries = r.LSretries;
    lastError.Clear();
    if (r.LSerrmsg.Length() && !lastError.UnMarshall2(r.LSerrmsg)) {}
    change = r.LSchange;
    date = r.LSdate;
    modTime = r.LSmodtime;
    origin = r.LSorigin;
}

LbrStatus::LbrStatus(int forProxy, const StrPtr *dir) : proxy(forProxy != 0) {
    const DbTableDesc *d = Desc(forProxy);
    static const bool sized = (d->layout->CheckSize((int)sizeof(LbrStatusRow), "rdb.lbr"), true);
    (void)sized;
    if (dir && dir->Length()) {
        path.Set(*dir);
        path.Extend('/');
    }
    path.Append(d->name);
    table = std::make_unique<DbTable>(path.Text(), d->key, d->layout);
}

LbrStatus::~LbrStatus() { Release(); }

bool LbrStatus::Ready(Error *e) {
    Release();
    table->Open(0, e);
    return !e->Test();
}

bool LbrStatus::LockWrite(Error *e, bool durable) {
    if (held) return true;
    if (!Ready(e)) return false;
    if (!table->Lock(DbTable::WRITE, true, e)) return false;
    // pdb.lbr's rows name live processes only: after a system crash every
    // owner is gone and its rows are taken over (or the table is removed at
    // the proxy's start), so its commits need not wait for the disk. The
    // same holds for what rdb.lbr records of its owners (a claim) and for
    // a transfer's end, whose archive is durable by then: lost in a
    // crash, the row is due again and is found current or copied again.
    // Only the transfers scheduled must survive. The b-tree still syncs
    // now and then (and at every synced commit), and falls back to that
    // state after a restart.
    if (proxy || !durable) table->Tree().SetDeferredSync(true);
    return true;
}

bool LbrStatus::LockRead(Error *e) {
    if (held) return true;
    return Ready(e) && table->Lock(DbTable::READ, true, e);
}

bool LbrStatus::Hold(Error *e, bool durable) {
    if (held) return true;
    if (!LockWrite(e, durable)) {
        Release();
        return false;
    }
    held = true;
    return true;
}

void LbrStatus::Commit(Error *e) {
    if (!held) return;
    held = false;
    cursor.reset();
    lockMode = DbLockMode::None;
    if (table->Granted() != DbTable::NONE) table->Lock(DbTable::NONE, true, e);
}

void LbrStatus::Release() {
    cursor.reset();
    if (held) return;
    if (table && (lockMode != DbLockMode::None || table->Granted() != DbTable::NONE)) {
        Error ue;
        table->Lock(DbTable::NONE, true, &ue);
    }
    lockMode = DbLockMode::None;
}

bool LbrStatus::Finish(Error *e) {
    cursor.reset();
    lockMode = DbLockMode::None;
    if (!held && table->Granted() != DbTable::NONE) table->Lock(DbTable::NONE, true, e);
    return !e->Test();
}

void LbrStatus::Unlock() { Release(); }

const char *LbrStatus::StateName(int s, StrBuf &buf) {
    static const char *names[] = {"new", "active", "done", "error", "restart", "cancelled"};
    if (s >= 0 && s <= 5) return names[s];
    buf.Clear();
    buf.Append(s);
    return buf.Text();
}

namespace {

// Scheduling and cancelling must survive a crash; progress and a
// transfer's end need not.
bool Durable(int state) { return state != LS_DONE && state != LS_ACTIVE; }

}   // namespace

int LbrStatus::Do(int state, LbrStatusEntry &en, Error *e) {
    Error kept;
    bool haveKept = false;
    if (state == LS_DONE && e->Test()) {
        kept = *e;
        haveKept = true;
        e->Clear();
    }
    int result = 0;
    if (LockWrite(e, Durable(state))) {
        LbrStatusRow row;
        ToRow(en, row);
        int found = table->Get(&row, e);
        int stored = found ? row.LSstatus : -1;
        row.LStype = en.type;
        StrBuf sbuf, sbuf2;
        if (Tunables::Get(DT_LBR) >= 5)
            DebugPrintf("LbrStatus::Do(%s,%s,%s) action=%s origin=%d state=%s\n", StateName(state, sbuf),
                        en.file.Text(), en.rev.Text(), DmvFmtAction(en.action, SchemaServerLevel).Text(), en.origin,
                        found ? StateName(stored, sbuf2) : "none");
        bool write = false;
        if (e->Test()) {
        } else if (state == LS_DONE) {
            if (found && stored == LS_RESTART) {
                row.LSstatus = LS_NEW;
                Marshalled(kept, row.LSerrmsg);
                write = true;
            } else if (found && haveKept && stored == LS_ACTIVE) {
                row.LSstatus = LS_ERROR;
                Marshalled(kept, row.LSerrmsg);
                write = true;
            } else if (found && stored == LS_ACTIVE && row.LSwho != Me()) {
                row.LSstatus = LS_CANCELLED;
                table->Put(&row, e);
                result = 0;
            } else if (found) {
                result = table->Delete(&row, e);
            }
        } else if (state == LS_DELETE) {
            if (found) result = table->Delete(&row, e);
        } else {
            int interval = Tunables::Get(StrRef("lbr.stat.interval"));
            bool progress = (state == LS_NEW || state == LS_ACTIVE) && found && interval > 0 && row.LSwho == Me();
            if (progress && Now() - row.LSwhen < interval) {
                if (Tunables::Get(DT_LBR) >= 5)
                    DebugPrintf("File: %s - within progress timestamp interval, no update.\n", en.file.Text());
                result = 1;
            } else if (progress) {
                write = true;
            } else if ((state == LS_NEW || state == LS_ACTIVE) && !found) {
                FillNew(en, row);
                write = true;
            } else if (state == LS_NEW && found) {
                row.LSaction = en.action;
                memcpy(row.LSdigest, en.digest, sizeof(row.LSdigest));
                row.LSsize = en.size;
                row.LSorigin = en.origin;
                // A transfer still running is told to start over; one
                // whose process is gone is simply due again.
                if ((stored == LS_ACTIVE || stored == LS_CANCELLED || stored == LS_RESTART) && ProcessAlive(row))
                    state = LS_RESTART;
                write = true;
            } else if (found && !(state == LS_ACTIVE && stored == LS_NEW) && ProcessAlive(row)) {
                result = 0;
            } else {
                write = true;
            }
            if (write) {
                row.LSstatus = state;
                // A restart stays its running transfer's, which ends it.
                if (state != LS_RESTART) row.LSwho = Me();
                row.LSwhen = Now();
            }
        }
        if (write && !e->Test()) {
            if (Tunables::Get(DT_LBR) >= 5) {
                StrBuf hex, b;
                StrOps::OtoX(row.LSdigest, 16, hex);
                DebugPrintf(
                    "File: %s, Rev: %s, Type: %d, Status: %s, Action: %d, Digest: %s, Size: %lld, Change: %d, "
                    "Date: %d, ModTime: %d, Who: %d, When: %d, Origin: %d, Retries: %d, Err: %d\n",
                    row.LSfile.Text(), row.LSrev.Text(), row.LStype, StateName(row.LSstatus, b), row.LSaction,
                    hex.Text(), (long long)row.LSsize, row.LSchange, row.LSdate, row.LSmodtime, row.LSwho, row.LSwhen,
                    row.LSorigin, row.LSretries, row.LSerrmsg.Length());
            }
            table->Put(&row, e);
            result = !e->Test();
        }
    }
    if (!Finish(e)) result = 0;
    StrBuf sbuf;
    if (Tunables::Get(DT_LBR) >= 3)
        DebugPrintf("LbrStatus::Do(%s, %s) = %d\n", StateName(state, sbuf), en.file.Text(), result);
    if (haveKept) {
        // The caller's failure stays first; the table's, when the row could
        // not record it, comes after it.
        Error failed = *e;
        *e = kept;
        for (int i = 0; i < failed.GetErrorCount(); ++i) {
            StrBuf text;
            failed.Fmt(i, text);
            e->Set((ErrorSeverity)failed.GetId(i)->Severity(), text.Text());
        }
    }
    return result;
}

int LbrStatus::TransferPending(LbrStatusEntry &en, Error *e) {
    int found = 0;
    if (LockRead(e)) {
        LbrStatusRow row;
        ToRow(en, row);
        found = table->Get(&row, e);
        if (found) en.FromRow(row);
    }
    Release();
    if (Tunables::Get(DT_LBR) >= 3)
        DebugPrintf("LbrStatus::TransferPending(%s %s) = %d\n", en.file.Text(), en.rev.Text(), found);
    return found;
}

int LbrStatus::Request(LbrStatusEntry &en, Error *e) {
    int result = 0;
    if (LockWrite(e)) {
        LbrStatusRow row;
        ToRow(en, row);
        if (!table->Get(&row, e) && !e->Test()) {
            ToRow(en, row);
            FillNew(en, row);
            row.LSstatus = LS_NEW;
            row.LSwho = Me();
            row.LSwhen = Now();
            table->Put(&row, e);
            result = !e->Test();
        }
    }
    if (!Finish(e)) result = 0;
    if (Tunables::Get(DT_LBR) >= 3)
        DebugPrintf("LbrStatus::Request(%s %s) = %d\n", en.file.Text(), en.rev.Text(), result);
    return result;
}

bool LbrStatus::OwnedByMe(LbrStatusEntry &en, Error *e) {
    int found = 0;
    LbrStatusRow row;
    if (Ready(e) && table->Lock(DbTable::READ, true, e)) {
        ToRow(en, row);
        found = table->Get(&row, e);
    }
    Release();
    bool mine = found && row.LSwho == Me();
    if (Tunables::Get(DT_LBR) >= 3)
        DebugPrintf("LbrStatus::OwnedByMe(%s) = %s (ret=%d)\n", en.file.Text(), mine ? "yes" : "NO", found);
    return mine;
}

int LbrStatus::Owner(LbrStatusEntry &en, Error *e) {
    if (!Ready(e) || !table->Lock(DbTable::READ, true, e)) return 0;
    lockMode = DbTable::READ;
    LbrStatusRow row;
    ToRow(en, row);
    if (!table->Get(&row, e)) return 0;
    if (!ProcessAlive(row)) return 0;
    return row.LSwho == Me() ? 1 : 2;
}

bool LbrStatus::OtherRevActive(const LbrStatusRow &r) {
    if (!OneArchive(r)) return false;
    // Under the caller's lock, or a read lock of our own.
    bool own = table->Granted() == DbTable::NONE;
    Error e;
    if (own && (!table->IsOpen() && (table->Open(0, &e), e.Test()))) return false;
    if (own && !table->Lock(DbTable::READ, true, &e)) return false;
    LbrStatusRow key, row;
    key.LSfile.Set(r.LSfile);
    DbCursor c(table.get());
    c.Position(&key);   // the empty revision sorts first
    bool active = false;
    Owners owners;
    while (!active && c.Next(&row, &e) && row.LSfile == r.LSfile)
        active =
            row.LSrev != r.LSrev && (row.LSstatus == LS_ACTIVE || row.LSstatus == LS_CANCELLED) && Alive(owners, row);
    if (own) table->Lock(DbTable::NONE, true, &e);
    return active;
}

int LbrStatus::BecomeOwner(LbrStatusEntry &en, Error *e) {
    int result = 0;
    if (!LockWrite(e, false)) {
        Release();
        return -1;
    }
    LbrStatusRow row;
    ToRow(en, row);
    int found = table->Get(&row, e);
    bool take = false;
    if (e->Test()) {
        result = -1;
    } else if (!found || OtherRevActive(row)) {
        result = 0;
    } else {
        switch (row.LSstatus) {
        case LS_ACTIVE:
        case LS_CANCELLED:
            if (!ProcessAlive(row)) take = true;
            else if (row.LSwho == Me()) result = 1;
            break;
        case LS_ERROR:
            if (row.LSretries < RetryMax()) row.LSretries++;
            take = true;
            break;
        case LS_NEW: take = true; break;
        case LS_DONE:
        case LS_RESTART: result = 1; break;
        default: break;
        }
    }
    if (take) {
        row.LSstatus = LS_ACTIVE;
        row.LSwho = Me();
        row.LSwhen = Now();
        table->Put(&row, e);
        if (e->Test()) {
            result = -1;
        } else {
            en.FromRow(row);
            result = 1;
        }
    }
    if (!Finish(e)) result = -1;
    if (Tunables::Get(DT_LBR) >= 3)
        DebugPrintf("LbrStatus::BecomeOwner(%s %s) = %d\n", en.file.Text(), en.rev.Text(), result);
    return result;
}

int LbrStatus::Next(LbrStatusEntry &en, Error *e) {
    if (!cursor) {
        if (!Ready(e) || !table->Lock(DbTable::READ, true, e)) {
            Release();
            return 2;
        }
        lockMode = DbTable::READ;
        cursor = std::make_unique<DbCursor>(table.get());
        cursor->Position(nullptr);
        listedOwners.clear();
    }
    LbrStatusRow row;
    while (cursor->Next(&row, e)) {
        bool active = row.LSstatus == LS_ACTIVE || row.LSstatus == LS_CANCELLED;
        if (active && row.LSwho == Me()) continue;
        en.FromRow(row);
        if (row.LSstatus == LS_ACTIVE && !Alive(listedOwners, row)) en.status = LS_NEW;
        return en.status;
    }
    Release();
    return 2;
}

namespace {

bool SizeWanted(int64_t size, int64_t minSize, int64_t maxSize) {
    if (minSize && size < minSize) return false;
    if (maxSize && size > maxSize) return false;
    return true;
}

// The rows of the table one archive file at a time (the key's order keeps
// a file's revisions together, so the revisions active beside a row are
// known without a scan of their own), only onlyFile's when given. each
// takes a file's rows and their active revisions, and ends the scan by
// answering false: a claim reads as far as it takes rows, not the whole
// table of pending work. Nothing is written under the cursor.
template <class Each>
bool ForEachFile(DbTable *t, Owners &owners, const StrPtr *onlyFile, Error *e, Each &&each) {
    DbCursor c(t);
    LbrStatusRow next;
    if (onlyFile) {
        next.LSfile.Set(*onlyFile);
        c.Position(&next);
    }
    std::vector<LbrStatusRow> group;
    bool more = c.Next(&next, e) != 0;
    while (more && !e->Test()) {
        if (onlyFile && !(next.LSfile == *onlyFile)) break;
        group.clear();
        group.push_back(next);
        while ((more = c.Next(&next, e) != 0) && next.LSfile == group[0].LSfile) group.push_back(next);
        if (e->Test()) break;
        ActiveRevs active(owners);
        for (const LbrStatusRow &r : group) active.Add(r);
        if (!each(group, active)) break;
    }
    return !e->Test();
}

}   // namespace

int LbrStatus::Claim(LbrStatusEntry &en, int change, int all, int64_t minSize, int64_t maxSize, Error *e,
                     const Skip &skip) {
    if (!LockWrite(e, false)) {
        Release();
        return 2;
    }
    // Up to the first row with no retries.
    std::vector<LbrStatusRow> gone;
    LbrStatusRow best;
    bool haveBest = false;
    int bestRetries = 0;
    const int max = RetryMax();
    Owners owners;
    ForEachFile(table.get(), owners, nullptr, e, [&](std::vector<LbrStatusRow> &group, const ActiveRevs &active) {
        for (LbrStatusRow &r : group) {
            if (active.OtherThan(r) || (skip && skip(r))) continue;
            if (!SizeWanted(r.LSsize, minSize, maxSize)) continue;
            int st = r.LSstatus;
            if (st == LS_ACTIVE || st == LS_CANCELLED || st == LS_RESTART) {
                if (all) continue;
                if (r.LSwho != Me() && Alive(owners, r)) continue;
                if (st == LS_CANCELLED) {
                    gone.push_back(r);
                    continue;
                }
                st = LS_NEW;
            }
            int retries = r.LSretries;
            if (st == LS_ERROR) {
                if (change != -1) continue;
                ++retries;
            } else if (st != LS_NEW) {
                continue;
            }
            if (change != -1 && r.LSchange != change) continue;
            if (retries == 0) {
                best = r;
                bestRetries = 0;
                haveBest = true;
                return false;
            }
            if (retries > max) continue;
            if (!haveBest || retries < bestRetries) {
                best = r;
                bestRetries = retries;
                haveBest = true;
            }
        }
        return true;
    });
    int result = 2;
    // Cancelled rows of owners gone are deleted once the cursor is done.
    for (LbrStatusRow &r : gone) {
        if (e->Test()) break;
        table->Delete(&r, e);
    }
    if (haveBest && !e->Test()) {
        best.LSstatus = LS_ACTIVE;
        best.LSwho = Me();
        best.LSwhen = Now();
        best.LSretries = bestRetries;
        table->Put(&best, e);
        if (!e->Test()) {
            en.FromRow(best);
            result = 1;
        }
    }
    if (!Finish(e)) result = 2;
    return result;
}

int LbrStatus::ClaimBatch(DbArray *out, int change, int batch, int64_t minSize, int64_t maxSize, Error *e,
                          const Skip &skip) {
    if (!LockWrite(e, false)) {
        Release();
        return 2;
    }
    std::vector<LbrStatusRow> taken, gone;
    const int outFrom = out ? out->Count() : 0;
    const int max = RetryMax();
    Owners owners;
    // Asked once: each ask is a system call, and a claim looks at
    // thousands of rows.
    const int me = Me();
    const int32_t now = Now();
    ForEachFile(table.get(), owners, nullptr, e, [&](std::vector<LbrStatusRow> &group, const ActiveRevs &active) {
        for (LbrStatusRow &r : group) {
            if ((int)taken.size() >= batch) return false;
            if (active.OtherThan(r) || (skip && skip(r))) continue;
            if (!SizeWanted(r.LSsize, minSize, maxSize)) continue;
            int retries = r.LSretries;
            int st = r.LSstatus;
            // A transfer whose process is gone (killed, say) is due again.
            if ((st == LS_ACTIVE || st == LS_CANCELLED || st == LS_RESTART) && r.LSwho != me && !Alive(owners, r)) {
                if (st == LS_CANCELLED) {
                    gone.push_back(r);
                    continue;
                }
                st = LS_NEW;
            }
            if (st == LS_NEW) {
                if (change != -1 && r.LSchange != change) continue;
            } else if (st == LS_ERROR && change == -1) {
                ++retries;
            } else {
                continue;
            }
            if (retries > max) continue;
            r.LSstatus = LS_ACTIVE;
            r.LSwho = me;
            r.LSwhen = now;
            r.LSretries = retries;
            taken.push_back(r);
            if (Tunables::Get(DT_RPL) >= 4) DebugPrintf("Adding [%s] batchsize [%d]\n", r.LSfile.Text(), batch);
        }
        return (int)taken.size() < batch;
    });
    for (LbrStatusRow &r : gone) {
        if (e->Test()) break;
        table->Delete(&r, e);
    }
    for (LbrStatusRow &r : taken) {
        if (e->Test()) break;
        table->Put(&r, e);
        if (!e->Test() && out) out->New(&r);
    }
    // Rows handed out of a claim that did not commit are nobody's.
    if (!Finish(e) && out) out->Clear(outFrom);
    return !taken.empty() && !e->Test() ? 1 : 2;
}

int LbrStatus::Unclaim(LbrStatusEntry &en, Error *e) {
    int result = 0;
    if (LockWrite(e, false)) {
        LbrStatusRow row;
        ToRow(en, row);
        if (table->Get(&row, e) && row.LSstatus == LS_ACTIVE && row.LSwho == Me()) {
            row.LSstatus = LS_NEW;
            row.LSwhen = Now();
            table->Put(&row, e);
            result = !e->Test();
        }
    }
    if (!Finish(e)) result = 0;
    return result;
}

int LbrStatus::ResetRetries(DbArray *out, const StrPtr *pattern, Error *e) {
    // Wildcards and case as the server's maps have them.
    MapPattern match;
    if (pattern) match.Set(*pattern);
    const bool exact = pattern && !match.HasWild();
    if (exact) {
        StrBuf name(*pattern);
        DmvValidateName(name, VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC, e);
    }
    if (e->Test() || !LockWrite(e)) {
        Release();
        return 0;
    }
    std::vector<LbrStatusRow> reset;
    Owners owners;
    // Every failed row, also one still waiting for its next retry.
    ForEachFile(table.get(), owners, exact ? pattern : nullptr, e,
                [&](std::vector<LbrStatusRow> &group, const ActiveRevs &active) {
                    for (LbrStatusRow &r : group) {
                        MapParams params;
                        if (pattern && !exact && !match.Match(r.LSfile, params)) continue;
                        if (r.LSstatus != LS_ERROR || active.OtherThan(r)) continue;
                        r.LSstatus = LS_NEW;
                        r.LSretries = 0;
                        r.LSwho = Me();
                        r.LSwhen = Now();
                        if (Tunables::Get(DT_RPL) >= 4)
                            DebugPrintf("Setting [%s] revision [%s] retries to 0\n", r.LSfile.Text(), r.LSrev.Text());
                        reset.push_back(r);
                    }
                    return true;
                });
    int count = 0;
    const int outFrom = out ? out->Count() : 0;
    for (LbrStatusRow &r : reset) {
        if (e->Test()) break;
        table->Put(&r, e);
        if (e->Test()) break;
        if (out) out->New(&r);
        ++count;
    }
    if (!Finish(e)) {
        if (out) out->Clear(outFrom);
        count = 0;
    }
    return count;
}

void LbrStatus::Report(LbrStatusEntry &en, Error *e) {
    const DbSchema *l = table->Layout();
    int32_t change = en.change;
    StrBufDict d;
    l->Field(l->FindField("LSchange")).type->FmtVar(&change, d, StrRef("change"));
    StrBuf typeName(DmvFileType::Fmt(en.type)), actionName(DmvFmtAction(en.action, SchemaServerLevel)), changeText;
    if (StrPtr *v = d.GetVar("change")) changeText.Set(*v);
    StrBuf sbuf, hex, errs;
    StrOps::OtoX(en.digest, 16, hex);
    char date[DateTime::DateTimeBufSize], mod[DateTime::DateTimeBufSize], when[DateTime::DateTimeBufSize];
    DateTime::Fmt(en.date, date);
    DateTime::Fmt(en.modTime, mod);
    DateTime::Fmt(en.when, when);
    if (en.lastError.GetSeverity() != E_EMPTY) en.lastError.Fmt(errs, 0);
    e->Set(MsgLbrSvc::StatusRow) << en.file << en.rev << typeName << StateName(en.status, sbuf) << actionName << hex
                                 << en.size << changeText << date << mod << en.who << when << en.origin << en.retries
                                 << errs;
}

DbArray *LbrStatus::NewArray() { return new DbArray(*table->Layout()); }

void LbrStatus::ClearStats() { table->ClearStats(); }

bool LbrStatus::Stats(int line, StrBuf &out) {
    if (!table->IsOpen()) return false;
    StrBuf all;
    table->Stats(all);
    const char *p = all.Text();
    for (int i = 0; i < line && p; ++i) {
        p = strchr(p, '\n');
        if (p) ++p;
    }
    if (!p || !*p) return false;
    const char *q = strchr(p, '\n');
    out.Append(p, q ? (int)(q - p) : (int)strlen(p));
    return true;
}

void LbrStatus::ReportTracking(int level, const StrPtr &command, ErrorLog &log) {
    if (!level || !table->IsOpen() || !table->StatsWanted(level)) return;
    StrBuf text;
    table->Stats(text);
    StrBuf who;
    const char *pid = strstr(command.Text(), " pid ");
    if (pid) {
        char when[DateTime::DateTimeBufSize];
        DateTime::Fmt(DateTime::Now(), when);
        who << when << pid;
    } else {
        who.Set(command);
    }
    Error msg;
    msg.Set(MsgLbrSvc::StatusTracking) << who << text;
    log.Report(&msg, ErrorLog::REPORT_ALL);
}

void LbrStatus::RemoveTable(Error *e) {
    Release();
    table->Remove(e);
}

void LbrStatus::FillStatusEntry(Lbr *h, LbrStatusEntry &en) {
    en.file.Set(h->Name());
    en.rev.Set(h->Rev());
    en.type = h->Type();
    en.action = ActAdd;
    memset(en.digest, 0, sizeof(en.digest));
    en.size = -1;
}
