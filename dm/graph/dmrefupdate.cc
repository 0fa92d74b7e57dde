/*
 * Checks and applies batches of reference changes. VerifyReferenceUpdates tests that what each new
 * value names is present and records failures in the entries; UpdateReferences then skips failed
 * entries and writes the others, with their history, under one lock set. The two errors have
 * different reach: an entry's own error drops that entry, while anything above E_INFO in e ends
 * the whole batch. CopyReferences builds such a batch from another repository's rows, and Report
 * words the outcome of an applied entry.
 */
#include "dm/graph/dmrefupdate.h"

#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/graph/blobverifier.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphimport.h"
#include "dm/graph/msggraphdata.h"
#include "lbr/gitobjectstore.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/strdict.h"

namespace {

// Also the test for whether a row belongs to the repository itself: head and have rows describe a
// client, so they get no history and are neither copied nor counted as existing references.
bool HasHistory(int type) { return type != RT_HEAD && type != RT_HAVE; }

// Every blob the verifier lists must be there; the first that is not
// makes the entry not valid.
bool AllPresent(BlobVerifier &v, RefUpdate &entry, const StrPtr &repo, Error *e) {
    // Both switches must be set before the first NextBlob call.
    v.existenceOnly = true;
    v.skipLfs = true;
    while (!e->Test() && !entry.Failed()) {
        StrBuf file, expected, actual;
        int lfs = 0;
        const int r = v.NextBlob(nullptr, file, lfs, expected, actual, e);
        // Reaching the end is the only way to succeed; an error in e or in the entry also ends the
        // loop but gives false.
        if (r == BlobVerifier::End) return !e->Test();
        if (r != BlobVerifier::Ok) {
            entry.error.Set(MsgGraphData::RefNotValid) << StripGitSuffix(repo);
            return false;
        }
    }
    return !e->Test() && !entry.Failed();
}

// Appends the repository's rows, of every type, to out in key order. The caller must already hold
// a lock on t. Having the rows in a vector lets callers finish the scan before they write.
void ReadAll(DbTable *t, const StrPtr &repo, std::vector<DmrReference> &out, Error *e) {
    DmrReference pos;
    t->Key()->SetLowest(&pos);
    pos.RFrepo.Set(repo);
    DbCursor c(t);
    c.Position(&pos);
    DmrReference r;
    while (c.Next(&r, e)) {
        if (StrPtr::SCompare(r.RFrepo, repo)) break;
        out.push_back(r);
        r = DmrReference();
    }
}

}   // namespace

// When several flags are set, Delete wins over Create and Create over Force: flags of 6 (Create
// and Force) report "added". A deletion carries no hash, since there is no new value to show.
void RefUpdate::Report(StrDict *out, bool tagged, Error *e) const {
    const StrBuf hex = ShaHex(value);
    if (tagged) {
        out->SetVar("ref", name);
        if (!(flags & Delete)) out->SetVar("sha", hex);
        out->SetVar("action", flags & Delete   ? "deleted"
                              : flags & Create ? "added"
                              : flags & Force  ? "forced"
                                               : "updated");
        return;
    }
    if (flags & Delete) e->Set(MsgGraphData::RefDeleted) << name;
    else if (flags & Create) e->Set(MsgGraphData::RefAdded) << name << hex;
    else if (flags & Force) e->Set(MsgGraphData::RefForced) << name << hex;
    else e->Set(MsgGraphData::RefUpdated) << name << hex;
}

// Gives 1 only when no entry has failed and e holds nothing above E_INFO. An entry that had failed
// before the call also makes the result 0, and the loop still goes on to check the others.
// Deletions are not checked, as they name no new object.
int Dm::VerifyReferenceUpdates(DmServices *services, DmCaller *caller, const StrPtr &repo,
                               std::vector<RefUpdate *> &batch, int skip, GraphImport *import, Error *e) {
    if (skip) return 1;
    StrBuf pack, mapped;
    DmServices::RepoNamePackDir(repo, pack, e);
    if (e->Test() || !services->MapArchive(pack, mapped, e)) return 0;
    GitObjectStore store(mapped);
    GraphCache *cache = GetGraphCache(e);
    if (!cache) return 0;
    bool ok = true;
    for (RefUpdate *entry : batch) {
        if (e->GetSeverity() > E_INFO) break;
        if (entry->Failed()) {
            ok = false;
            continue;
        }
        if (entry->flags & RefUpdate::Delete) continue;
        // A pushed value: whole when everything it names is (the import's
        // check covers its tags, commits, trees and blobs).
        if (import && import->Contains(entry->value)) {
            import->CheckObjects(store, e);
            if (e->Test()) break;
            if (import->IsBroken(entry->value)) {
                ok = false;
                entry->error.Set(MsgGraphData::RefNotValid) << StripGitSuffix(repo);
            }
            continue;
        }
        // Through the tags the value names, to what they name.
        DmCommitish commitish(this, entry->value, &entry->error);
        if (entry->Failed()) {
            ok = false;
            continue;
        }
        GraphCommit *commit = commitish.GetCommit(&entry->error);
        if (entry->Failed()) {
            ok = false;
            continue;
        }
        if (!commit) {
            const GraphSha *first = commitish.FirstInclude();
            // No commit was found, so the value leads to a tree or a blob. If it was a tag, the
            // first include is the object to look at; otherwise it is the value itself.
            GraphSha target = first ? *first : entry->value;
            DmrObject *tree = cache->GetTreeRecord(target, e);
            if (e->Test()) break;
            if (tree) {
                BlobVerifier v(this, services, caller, repo, target, e);
                if (!AllPresent(v, *entry, repo, e)) ok = false;
                continue;
            }
            // Neither commit nor tree, so the object is looked up in the store by its hash. The
            // lookup has its own error object, so a miss is recorded in the entry and does not
            // stop the batch through e.
            Error find;
            if (!GraphObjectExists(&store, repo, ShaHex(target), 1, &find)) {
                ok = false;
                if (!entry->Failed())
                    entry->error.Set(MsgGraphData::RefNonExistent) << entry->name << ShaHex(entry->value);
            }
            continue;
        }
        // The new commit itself, its tree and everything below it.
        BlobVerifier v(this, services, caller, repo, &commitish, true, e);
        if (!AllPresent(v, *entry, repo, e)) ok = false;
    }
    return ok && e->GetSeverity() <= E_INFO ? 1 : 0;
}

void Dm::UpdateReferences(const StrPtr &repo, const StrPtr &user, std::vector<RefUpdate *> &batch, bool firstPush,
                          Error *e) {
    DbLockSet ls(Env());
    DbTable *hist = ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    DbTable *refs = ls.GetDb(TBL_REF, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The test runs under the same write lock as the updates below, so no other writer can get in
    // between. One existing reference is enough to refuse the batch before anything is written.
    if (firstPush) {
        // Another first push may have written since this one looked.
        std::vector<DmrReference> rows;
        ReadAll(refs, repo, rows, e);
        for (const DmrReference &r : rows) {
            if (!HasHistory(r.RFtype)) continue;
            e->Set(MsgGraphData::RefAlreadyExists) << r.RFname;
            return;
        }
        if (e->Test()) return;
    }
    for (RefUpdate *entry : batch) {
        if (e->GetSeverity() > E_INFO) break;
        if (entry->Failed()) continue;
        DmrReference row;
        row.RFrepo.Set(repo);
        row.RFname.Set(entry->name);
        row.RFtype = entry->type;
        memcpy(row.RFref, entry->value.bytes, sizeof(row.RFref));
        // Get fills the row it is given, so it works on a copy and row keeps the new value for the
        // Put below.
        DmrReference stored = row;
        const bool exists = refs->Get(&stored, e) != 0;
        if (e->Test()) break;
        const bool remove = (entry->flags & RefUpdate::Delete) != 0;
        // Deleting what is not there changes nothing and records nothing.
        if (remove && !exists) continue;
        if (HasHistory(entry->type)) {
            DmrReferenceHistory h;
            h.RHrepo.Set(repo);
            h.RHname.Set(entry->name);
            h.RHtype = entry->type;
            // The order of the tests matters. A deletion of a missing row was skipped above, so a
            // missing row here means a new reference, 0, even with Force set. An existing row
            // gives 3 when deleted, 2 when forced and 1 otherwise.
            h.RHaction = !exists ? 0 : remove ? 3 : entry->flags & RefUpdate::Force ? 2 : 1;
            h.RHdate = (int32_t)DateTime::Now();
            h.RHuser.Set(user);
            memcpy(h.RHref, entry->value.bytes, sizeof(h.RHref));
            // History is written before the reference, so if this fails the reference is left as
            // it was.
            hist->Put(&h, e);
            if (e->Test()) break;
        }
        if (remove) refs->Delete(&row, e);
        else refs->Put(&row, e);
    }
}

void Dm::CopyReferences(const StrPtr &user, const StrPtr &from, const StrPtr &to, Error *e) {
    DbLockSet ls(Env());
    ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    DbTable *refs = ls.GetDb(TBL_REF, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrReference> rows;
    ReadAll(refs, from, rows, e);
    if (e->Test()) return;
    // The entries vector owns the updates and batch only points at them, so entries must outlive
    // the use of batch. Each update is allocated on its own, so its address holds while the vector
    // grows.
    std::vector<std::unique_ptr<RefUpdate>> entries;
    std::vector<RefUpdate *> batch;
    for (const DmrReference &r : rows) {
        // A fork has no workspaces yet: their head and have rows stay.
        if (!HasHistory(r.RFtype)) continue;
        auto en = std::make_unique<RefUpdate>();
        en->name.Set(r.RFname);
        en->value.Set(r.RFref);
        en->type = r.RFtype;
        // Sets none of the Force, Create and Delete bits.
        en->flags = 1;
        batch.push_back(en.get());
        entries.push_back(std::move(en));
    }
    UpdateReferences(to, user, batch, e);
}

void Dm::PutGraphObject(const DmrObject &row, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Put(&row, e);
}
