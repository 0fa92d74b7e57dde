/*
 * Reads and writes reference rows, keyed by repository, type and name, and renders one row as a
 * message or as tagged variables. The single-row operations fill the key through Key and then go
 * to GetReference or WriteRow, each of which opens and locks its own lock set. Clients share the
 * table with the repository's own references: in RT_HEAD and RT_HAVE rows the name field holds the
 * client. Searches over several rows run a cursor, which starts at a lowest key when the
 * repository is known and at the start of the table when it is not.
 */
#include "dm/graph/dmrefs.h"

#include <cstring>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/msggraphdata.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "support/strdict.h"

namespace {

// Sets the key fields only; the rest of the row keeps what it held, so callers fill in the value
// separately.
void Key(DmrReference &row, const StrPtr &repo, int type, const StrPtr &name) {
    row.RFrepo.Set(repo);
    row.RFtype = type;
    row.RFname.Set(name);
}

// Writes (or deletes) one row under the lock set the table asks for.
void WriteRow(Dm *dm, const DmrReference &row, bool withHistory, bool remove, Error *e) {
    DbLockSet ls(dm->Env());
    // History is asked for before the reference table, as in UpdateReferences; keep the two alike.
    if (withHistory) ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    DbTable *t = ls.GetDb(TBL_REF, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    if (remove) t->Delete(&row, e);
    else t->Put(&row, e);
}

// The length is tested first so that memcmp cannot read before the start of a short name.
// "//r/a.git" has 9 characters and gives the first 5, "//r/a"; a name without the ending comes
// back whole.
StrRef WithoutGit(const StrPtr &repo) {
    if (repo.Length() >= 4 && !memcmp(repo.End() - 4, ".git", 4)) return StrRef(repo.Text(), repo.Length() - 4);
    return StrRef(repo);
}

}   // namespace

// Gives 0 both when the row is missing and when the lock or the read fails, so only e tells these
// apart. The key fields of row are overwritten in either case.
int Dm::GetReference(const StrPtr &repo, int type, const StrPtr &name, DmrReference &row, Error *e) {
    Key(row, repo, type, name);
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REF, DbLockSet::PEEK);
    if (!ls.Lock(e)) return 0;
    return t->Get(&row, e) ? 1 : 0;
}

int Dm::GetHaveReference(const StrPtr &repo, const StrPtr &client, DmrReference &row, Error *e) {
    return GetReference(repo, RT_HAVE, client, row, e);
}

// Without a head row the target keeps what it held before the call.
void Dm::GetSymbolicReference(const StrPtr &repo, const StrPtr &client, StrBuf &target, Error *e) {
    DmrReference row;
    if (GetReference(repo, RT_HEAD, client, row, e)) target.Set(row.RFsymref);
}

void Dm::PutReference(const StrPtr &repo, const StrPtr &name, const unsigned char *value, int type, Error *e) {
    DmrReference row;
    Key(row, repo, type, name);
    // Copies the full size of RFref, so value must not be null and must hold at least that many
    // bytes.
    memcpy(row.RFref, value, sizeof(row.RFref));
    WriteRow(this, row, true, false, e);
}

void Dm::PutBranch(const StrPtr &repo, const StrPtr &name, const unsigned char *value, Error *e) {
    PutReference(repo, name, value, RT_BRANCH, e);
}

void Dm::PutSymbolicReference(const StrPtr &repo, const StrPtr &client, const StrPtr &target, Error *e) {
    DmrReference row;
    Key(row, repo, RT_HEAD, client);
    row.RFsymref.Set(target);
    WriteRow(this, row, true, false, e);
}

void Dm::DeleteSymbolicReference(const StrPtr &repo, const StrPtr &client, Error *e) {
    DmrReference row;
    Key(row, repo, RT_HEAD, client);
    WriteRow(this, row, true, true, e);
}

void Dm::SetHaveReference(const StrPtr &repo, const StrPtr &client, const unsigned char *commit, int remove, Error *e) {
    DmrReference row;
    Key(row, repo, RT_HAVE, client);
    // A null commit leaves the reference bytes as constructed, which is enough for a removal,
    // where the key picks the row.
    if (commit) memcpy(row.RFref, commit, sizeof(row.RFref));
    WriteRow(this, row, false, remove != 0, e);
}

int Dm::ListClientHaveReferences(const StrPtr &client, DbArray &out, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REF, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DbCursor c(t);
    // The client is the last part of the key, after repository and type, so no start position can
    // narrow the search and the whole table is read.
    c.Position(nullptr);
    DmrReference r;
    while (c.Next(&r, e)) {
        if (r.RFtype == RT_HAVE && r.RFname == client) out.Put(&r, e);
        r = DmrReference();
    }
    // Counts everything in out, including rows the caller already had there.
    return out.Count();
}

void Dm::DeleteClientReferences(const StrPtr &client, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REF, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Rows are collected first and deleted after the scan, so the cursor never steps through a
    // table that is changing under it.
    std::vector<DmrReference> gone;
    DbCursor c(t);
    c.Position(nullptr);
    DmrReference r;
    while (c.Next(&r, e)) {
        // Byte for byte: a client's rows carry its name exactly.
        if ((r.RFtype == RT_HEAD || r.RFtype == RT_HAVE) && r.RFname == client) gone.push_back(r);
        r = DmrReference();
    }
    for (const DmrReference &g : gone) {
        if (e->Test()) return;
        t->Delete(&g, e);
    }
}

int Dm::RepoHasReferences(const StrPtr &repo, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REF, DbLockSet::PEEK);
    if (!ls.Lock(e)) return 0;
    DmrReference pos;
    // Lowest values for type and name place the cursor ahead of the repository's rows, so a single
    // Next decides: it yields either the repository's first row or one of another repository. A
    // client's head or have row counts too.
    t->Key()->SetLowest(&pos);
    pos.RFrepo.Set(repo);
    DbCursor c(t);
    c.Position(&pos);
    DmrReference r;
    return c.Next(&r, e) && !StrPtr::SCompare(r.RFrepo, repo) ? 1 : 0;
}

DmReferenceList::DmReferenceList(Dm *dm, const StrPtr *repo, const StrPtr *typeName, Error *e)
    : rows(*GetSchemas().reference) {
    // An unknown type name leaves the list empty, with the reason in e.
    if (typeName) {
        DmvParseRefType(key.RFtype, *typeName, e);
        if (e->Test()) return;
    }
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REF, DbLockSet::PEEK);
    if (!ls.Lock(e)) return;
    DmrReference pos;
    t->Key()->SetLowest(&pos);
    if (repo) {
        pos.RFrepo.Set(*repo);
        if (typeName) pos.RFtype = key.RFtype;
    }
    DbCursor c(t);
    c.Position(repo ? &pos : nullptr);
    DmrReference r;
    while (c.Next(&r, e)) {
        if (repo && StrPtr::SCompare(r.RFrepo, *repo)) break;
        if (typeName && r.RFtype != key.RFtype) {
            // Inside one repository rows are ordered by type, so another type ends the run: asked
            // for type 2, the cursor starts there and stops at the first higher type. Without a
            // repository, matching rows are scattered and the others are only skipped.
            if (repo) break;
        } else {
            rows.Put(&r, e);
        }
        r = DmrReference();
    }
}

void ReferenceMessage(const DmrReference &row, Error *e) {
    const StrRef depot = WithoutGit(row.RFrepo);
    if (row.RFtype == RT_HEAD) e->Set(MsgGraphData::RefShowClient) << depot << row.RFname << row.RFsymref;
    else if (row.RFtype == RT_HAVE) e->Set(MsgGraphData::RefShowClient) << depot << row.RFname << ShaHex(row.RFref);
    else e->Set(MsgGraphData::RefShow) << depot << ShaHex(row.RFref) << row.RFname;
}

// Fills out in stages and returns at the first one that does not apply or fails, so variables set
// earlier remain.
void ReferenceTag(StrDict *out, const DmrReference &row, Dm *dm, Error *e) {
    out->SetVar("repo", row.RFrepo);
    out->SetVar("repoName", WithoutGit(row.RFrepo));
    out->SetVar("name", row.RFname);
    out->SetVar("type", DmvFmtRefType(row.RFtype));
    if (row.RFtype == RT_HEAD) {
        out->SetVar("symref", row.RFsymref);
        return;
    }
    out->SetVar("sha", ShaHex(row.RFref));
    GraphSha id;
    id.Set(row.RFref);
    GraphCache *cache = dm->GetGraphCache(e);
    if (!cache) return;
    DmrObject *object = cache->GetAnyRecord(id, e);
    // An object without a record in the cache is reported as a blob.
    out->SetVar("targetType", object ? GraphKindWord(object->OBtype) : "blob");
    if (!object || object->OBtype != GOT_COMMIT) return;
    GraphCommit *commit = dm->GetCommit(&id, e);
    if (!commit || e->Test()) return;
    const StrBuf *author = commit->AuthorName(e);
    if (!author) return;
    out->SetVar("author", *author);
    if (e->Test()) return;
    char date[64];
    DateTime::Fmt(commit->CommitterTime(e), date);
    out->SetVar("committerDate", date);
}

StrBuf GraphRepoOfPath(const StrPtr &path) {
    // For "//r/a.git/src/x" the match is at offset 5, and 5 + 4 keeps "//r/a.git".
    const char *at = strstr(path.Text(), ".git");
    return at ? StrBuf(StrRef(path.Text(), (int)(at - path.Text()) + 4)) : StrBuf();
}
