/*
 * Walks the blobs an outgoing pack would carry and reports, one call at a time, whether the stored
 * copy still matches its id. The constructors leave the selection to SendPackWriter and keep its
 * iterator; NextBlob advances it, and a matching LFS pointer is parked in pending so that the next
 * call goes to CheckLfs. A constructor that fails leaves no iterator and NextBlob then answers
 * End, so test the constructor's error first.
 */
#include "dm/graph/blobverifier.h"

#include <vector>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmrefs.h"
#include "dm/graph/graphsendpack.h"
#include "dm/graph/graphwalker.h"
#include "dm/graph/msggraphdata.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "support/digest.h"
#include "sys/filesys.h"
#include "sys/zlstream.h"

namespace {

constexpr int Chunk = 64 * 1024;

// The id of what a loose object file holds: the digest of its whole
// inflated stream, header included. Read without the store's own check,
// so an altered object gives the id of what it now holds.
bool LooseId(const StrPtr &path, StrBuf &out, Error *e) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(path);
    ZLInflater inflater(f.get());
    inflater.Start(0, e);
    Sha1 sha;
    std::vector<char> buf(Chunk);
    bool end = false;
    while (!end && !e->Test()) {
        const int n = inflater.Read(buf.data(), (int)buf.size(), &end, e);
        if (n > 0) sha.Update(buf.data(), n);
        // A read with neither bytes nor an end mark would repeat for ever. Stopping leaves the
        // digest of what was read so far, which NextBlob compares with the id.
        if (n <= 0 && !end) break;
    }
    // Closing has its own Error, so trouble there doesn't discard a finished digest.
    Error ce;
    f->Close(&ce);
    if (e->Test()) return false;
    unsigned char d[Sha1::Size];
    sha.Final(d);
    Sha1::FmtHex(d, out);
    return true;
}

}   // namespace

BlobVerifier::BlobVerifier(Dm *d, DmServices *s, DmCaller *c, const StrPtr &r, Error *e)
    : dm(d), services(s), caller(c), repo(r), writer(std::make_unique<SendPackWriter>(d, s, c, r, nullptr)) {
    DmReferenceList refs(dm, &repo, nullptr, e);
    if (e->Test()) return;
    while (DmrReference *ref = refs.Next()) {
        if (ref->RFtype == 3 || ref->RFtype == 4) continue;   // workspaces' head and have
        GraphSha id;
        id.Set(ref->RFref);
        if (!ownCommitish) ownCommitish = std::make_unique<DmCommitish>(dm, id, e);
        else ownCommitish->AddSha(dm, id, e);
        if (e->Test()) return;
    }
    if (!ownCommitish) {
        e->Set(MsgGraphData::RepoEmpty) << repo;
        return;
    }
    Select(ownCommitish.get(), false, e);
}

BlobVerifier::BlobVerifier(Dm *d, DmServices *s, DmCaller *c, const StrPtr &r, DmCommitish *commitish, bool tipOnly,
                           Error *e)
    : dm(d), services(s), caller(c), repo(r), writer(std::make_unique<SendPackWriter>(d, s, c, r, nullptr)) {
    Select(commitish, tipOnly, e);
}

BlobVerifier::BlobVerifier(Dm *d, DmServices *s, DmCaller *c, const StrPtr &r, const GraphSha &id, Error *e)
    : dm(d), services(s), caller(c), repo(r), writer(std::make_unique<SendPackWriter>(d, s, c, r, nullptr)) {
    writer->ComputeObject(id, e);
    if (!e->Test()) iterator = writer->MakeIterator();
}

BlobVerifier::~BlobVerifier() {
    // Both go before writer, which made the iterator and whose store may have opened the pending
    // object. The member order gives the same sequence; this keeps it if members are moved.
    pending.reset();
    iterator.reset();
}

void BlobVerifier::Select(DmCommitish *commitish, bool tipOnly, Error *e) {
    {
        GraphWalker walker(dm, caller, commitish, tipOnly ? 1 : 0, e);
        if (e->Test()) return;
        writer->Compute(commitish, &walker, e);
    }
    if (!e->Test()) iterator = writer->MakeIterator();
}

int BlobVerifier::NextBlob(GitObjectStore *store, StrBuf &file, int &lfs, StrBuf &expected, StrBuf &actual, Error *e) {
    file.Clear();
    expected.Clear();
    actual.Clear();
    lfs = 0;
    // Precedes the iterator check, so a pointer that was the last blob still gets its LFS check.
    if (pending) return CheckLfs(file, lfs, expected, actual, e);
    if (!store) store = writer->Store();
    if (!iterator || !store) return End;
    const unsigned char *key;
    void *value;
    PackEntry *en = nullptr;
    while (iterator->Next(key, value)) {
        if (((PackEntry *)value)->type == GK_BLOB) {
            en = (PackEntry *)value;
            break;
        }
    }
    if (!en) return End;
    file.Set(repo);
    en->id.Fmt(expected);

    Error open;
    std::unique_ptr<LbrGit> object(store->OpenObject(expected, &open, false));
    const bool packMissing = open.CheckId(MsgGit::PackMissing);
    if (object && object->FileName() && *object->FileName()) file.Set(object->FileName());
    // An open that fails for a missing pack, or gives no error at all, counts as Missing; another
    // open error means Damaged. The error itself stays local.
    if (!object || open.Test() || !object->Exists()) return packMissing || !open.Test() ? Missing : Damaged;

    if (existenceOnly) {
        actual.Set(expected);
    } else {
        Error read;
        bool ok;
        // A packed object's id comes from the store; a loose file is hashed here from its raw
        // stream.
        if (object->IsPacked()) {
            GraphSha id;
            object->GitBlobId(&id, nullptr, &read);
            if ((ok = !read.Test())) id.Fmt(actual);
        } else {
            ok = LooseId(StrRef(object->FileName()), actual, &read);
        }
        if (!ok) {
            *e = read;
            return Damaged;
        }
    }
    // A mismatch leaves e clear and shows in the two digests, while a read failure also sets e.
    if (actual != expected) return Damaged;
    if (!skipLfs) {
        // A failed scan is treated as "not a pointer" and doesn't spoil the blob's Ok.
        Error scan;
        if (object->IsLfsPointer(&scan) && !scan.Test()) pending = std::move(object);
    }
    return Ok;
}

int BlobVerifier::CheckLfs(StrBuf &file, int &lfs, StrBuf &expected, StrBuf &actual, Error *e) {
    lfs = 1;
    file.Set(repo);
    // Moved out first, so whatever the outcome, the following call returns to the iterator.
    std::unique_ptr<LbrGit> pointer = std::move(pending);
    Error oe;
    expected.Set(pointer->LfsOid(&oe));
    pointer.reset();
    if (oe.Test()) {
        *e = oe;
        return Damaged;
    }
    std::unique_ptr<Lbr> object(services->OpenLfsObject(repo, expected, e));
    if (!object || e->Test()) return Damaged;
    if (object->FileName()) file.Set(object->FileName());
    if (!object->Exists()) return Missing;
    if (existenceOnly) {
        actual.Set(expected);
        return Ok;
    }
    // An LFS id is the SHA-256 of the bare content, unlike a Git blob id, which covers a header
    // too.
    unsigned char d[Sha256::Size];
    object->ContentSha256(d, e);
    if (e->Test()) return Damaged;
    Sha256::FmtHex(d, actual);
    return actual == expected ? Ok : Damaged;
}

// True for an existing object that isn't an LFS pointer; for a pointer the LFS file must exist
// too, unless skipLfs is set. An error gives false, including one already in e on entry.
bool Dm::GraphObjectExists(GitObjectStore *store, const StrPtr &, const StrPtr &id, int skipLfs, Error *e) {
    std::unique_ptr<LbrGit> object(store->OpenObject(id, e, false));
    if (!object || e->Test() || !object->Exists()) return false;
    if (skipLfs || !object->IsLfsPointer(e) || e->Test()) return !e->Test();
    // The LFS object beside the store's objects.
    StrBuf path = GitPaths::Lfs(store->ObjectsDir(), object->LfsOid(e));
    return !e->Test() && FileSys::FileExists(path.Text());
}
