// Librarian handles: content the client sends for a merge or a new
// revision, under a handle name, and the three-way merge streamed back.
#include <memory>

#include "db/lockset.h"
#include "diff/diffoptions.h"
#include "diff/threewaymerge.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmkeywords.h"
#include "dm/dmservices.h"
#include "lbr/lbr.h"
#include "lbr/lbrfile.h"
#include "lbr/lbrkeyed.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/delivery/msgrhcontent.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgrmtshelf.h"
#include "server/replica/shelffetcher.h"
#include "support/msgsupport.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

// With a null e a missing handle is simply null, which lbrWriteFile relies on. The cast also turns
// away a handle of another kind registered under the same name.
LbrHandle *FindHandle(Rh *rh, const StrPtr &name, Error *e) {
    LastChance *h = rh->Handles().Get(name, e);
    if (e && e->Test()) return nullptr;
    LbrHandle *l = dynamic_cast<LbrHandle *>(h);
    if (!l && h && e) e->Set(MsgSupport::NoSuchHandle) << name;
    return l;
}

// The transfer handle the request's "handle" names, or null (why in lookup).
LbrHandle *RequestHandle(Rh *rh, Error *lookup) {
    StrPtr *handle = rh->GetVar("handle", lookup);
    return handle ? FindHandle(rh, *handle, lookup) : nullptr;
}

// A revision row the client sent back without a token over it must be a
// revision of this server as stored (its archive included), so it can
// name no other archive.
bool KnownRevision(Rh *rh, const DmrRev &sent, Error *e) {
    if (rh->dm) {
        for (int table : {TBL_REV, TBL_REVSH}) {
            // Declared inside the loop, so each table's lock set is gone before the next table is
            // tried.
            DbLockSet ls(rh->dm->Env());
            DbTable *t = ls.GetDb(table, DbLockSet::READ);
            // Lock and read errors stay local: a table that cannot be read counts as having no
            // such row, and the refusal after the loop covers it.
            Error le;
            if (!ls.Lock(&le)) continue;
            // File, revision and change form the key; the archive file, archive revision and
            // archive type of the stored row must then equal what was sent.
            DmrRev stored;
            stored.REdfile.Set(sent.REdfile);
            stored.RErev = sent.RErev;
            stored.REchange = sent.REchange;
            if (t->Get(&stored, &le) && !le.Test() && stored.REafile == sent.REafile && stored.REarev == sent.REarev &&
                stored.REatype == sent.REatype)
                return true;
        }
    }
    e->Set(MsgRhContent::UnknownRevRecord) << sent.REdfile;
    return false;
}

// Nor may it name one the user may not read: the merge would send its
// text back. Refused as unknown, so it tells nothing of the file.
bool Readable(Rh *rh, const DmrRev &r, Error *e) {
    if (!rh->caller || !rh->services) return true;
    if (RhCallerMayRead(rh, r.REdfile, e)) return true;
    // An error from the protection check itself is kept; the refusal is set only when the check
    // worked and said no.
    if (!e->Test()) e->Set(MsgRhContent::UnknownRevRecord) << r.REdfile;
    return false;
}

// The order matters: the row is unpacked, matched with a stored revision and checked for read
// access before its archive is touched. Keywords are opened empty, as for the other merge inputs.
Lbr *OpenEchoed(Rh *rh, const StrPtr &packed, Error *e) {
    DmrRev r;
    if (!rh->GetRecord(packed, *GetSchemas().rev, &r, e) || !KnownRevision(rh, r, e) || !Readable(rh, r, e))
        return nullptr;
    return rh->OpenLbrFile(r, Rh::KEYWORDS_EMPTY, Rh::ACCESS_MERGE, e);
}

}   // namespace

// Builds the protection maps afresh on each call, so a loop over many paths pays for it each time.
// Only the access map decides; list and graphVisible just receive the call's other results. A
// failed build counts as no.
bool RhCallerMayRead(Rh *rh, const StrPtr &depotPath, Error *e) {
    if (!rh->caller || !rh->services) return false;
    ViewMap access, list;
    int graphVisible = 0;
    rh->services->BuildProtectMaps(rh->caller->protections.get(), rh->caller->graphPerms.get(), PB_READ, access, list,
                                   graphVisible, e);
    return !e->Test() && access.Check(0, depotPath);
}

// --- "lbr-" callbacks ----------------------------------------------------

void lbrOpenMerge(Rh *rh, Error *e) {
    // The token is checked before the variables are used, and nothing is created when it fails.
    rh->CheckFunc2("dm-Transfer", e);
    if (e->Test()) return;
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    StrPtr *handle = rh->GetVar("handle", e);
    if (e->Test()) return;
    DmrRev rev;
    if (!rh->GetRecord(*depotRec, *GetSchemas().rev, &rev, e)) return;
    Lbr *temp = Lbr::CreateTemp(rh->GetVar("asBinary") ? 1 : 0);
    Lbr *lbr = temp;
    // The temporary file is wrapped so that keywords are treated as in the archives opened with
    // KEYWORDS_EMPTY. From here on lbr stands for the pair and the handle owns it.
    if (rev.REtype & 0x30)
        lbr = new LbrKeyed(temp, new PxKeywords(rev.REtype & 0x20, nullptr, nullptr, nullptr, nullptr, 0));
    LbrHandle *h = new LbrHandle(lbr);
    // A handle that could not be installed has no other owner, so it is deleted here together with
    // its archive.
    if (!rh->InstallHandle(*handle, h, e)) {
        delete h;
        return;
    }
    // A failed open is not reported now. It marks the handle, lbrWriteFile then ignores the data,
    // and lbrMergeFile3 answers with the merge error.
    Error open;
    lbr->Open(1, &open);
    if (open.Test()) h->SetError();
}

void lbrWriteFile(Rh *rh, Error *e) {
    StrPtr *handle = rh->GetVar("handle", e);
    StrPtr *data = rh->GetVar("data", e);
    if (e->Test() || !rh->caller) return;
    // Looked up without an Error: data for an unknown or already failed handle is dropped without
    // a reply, since more chunks may still be on their way.
    LbrHandle *h = FindHandle(rh, *handle, nullptr);
    if (!h || h->IsError()) return;
    rh->SetReceiving(true);
    // The chunk is counted before it is written, so a refused one never reaches the archive.
    if (!h->Take(data->Length())) {
        h->SetError();
        return;
    }
    Error w;
    h->Archive()->Write(data->Text(), data->Length(), &w);
    // The reason is kept in the handle, not in e; RhCloseTransferHandle reports it when the upload
    // ends.
    if (w.Test()) h->Fail(w);
    // Runs over the bytes as the client sent them, before any archive wrapper changes them.
    if (h->Digest()) h->Digest()->Update(*data);
}

// Builds the text that ties a token to one row, handle and shelf value, for example
// "R\nhandle:h1\nshelved:1". RhCheckTransferToken rebuilds it from the request, so a change in its
// form must reach both sides together.
void RhShelveTransferBinding(const StrPtr &depotRec, const StrPtr &handle, const StrPtr &shelved, StrBuf &out) {
    out.Set(depotRec);
    out << "\nhandle:" << handle << "\nshelved:" << shelved;
}

// Gives 0 for a plain transfer, 1 for a shelved one and 2 for "edgeSubmit". The number alone
// proves nothing: 1 or 2 also comes back when the token check failed, so callers must test e
// first.
int RhCheckTransferToken(Rh *rh, Error *e) {
    StrPtr *shelved = rh->GetVar("shelved");
    if (!shelved) {
        rh->CheckFunc2("dm-Transfer", e);
        return 0;
    }
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    StrPtr *handle = e->Test() ? nullptr : rh->GetVar("handle", e);
    if (e->Test()) return 0;
    StrBuf bound;
    RhShelveTransferBinding(*depotRec, *handle, *shelved, bound);
    rh->CheckFunc2("dm-Transfer", &bound, e);
    return *shelved == "edgeSubmit" ? 2 : 1;
}

void lbrForsakeFile(Rh *rh, Error *e) {
    // Receiving ends even when the token is refused below.
    rh->SetReceiving(false);
    RhCheckTransferToken(rh, e);
    if (e->Test()) return;
    StrPtr *handle = rh->GetVar("handle", e);
    if (e->Test()) return;
    LbrHandle *h = FindHandle(rh, *handle, e);
    if (!h) return;
    // Marked as failed before the delete, so the handle is destroyed in the error state and not as
    // a finished upload.
    h->SetError();
    delete h;
}

void lbrMergeFile3(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Transfer", e);
    if (e->Test()) return;
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    StrPtr *handle = rh->GetVar("handle", e);
    StrPtr *path = rh->GetVar("path", e);
    // Only checks that the four are present; a missing one sets e and the merge does not start.
    for (const char *v : {"type", "type2", "type3", "type4"}) rh->GetVar(v, e);
    if (e->Test()) return;
    StrPtr *baseRec = rh->GetVar("baseDepotRec");
    StrPtr *status = rh->GetVar("status");
    StrPtr *yourRec = rh->GetVar("yourDepotRec");
    StrPtr *serverDigest = rh->GetVar("serverDigest");
    StrPtr *digest = rh->GetVar("digest");
    const StrBuf handleName(*handle);

    // Your version: the stored one when the client says it is unchanged,
    // else what it uploaded under the handle.
    std::unique_ptr<LbrHandle> own;
    LbrHandle *yours = nullptr;
    if (status && *status == "same" && yourRec) {
        own = std::make_unique<LbrHandle>(OpenEchoed(rh, *yourRec, e));
        yours = own.get();
    } else {
        yours = FindHandle(rh, handleName, e);
        if (!yours) return;
        // Some part of the upload failed earlier, so the handle is dropped and no merge is tried.
        if (yours->IsError()) {
            e->Set(MsgRhContent::LbrMerge);
            delete yours;
            return;
        }
        // The uploaded content must be closed before MergeLbrFiles can read it back.
        yours->Archive()->Close(e);
    }
    // Each open is tried only while e is clear. Without "baseDepotRec" base stays null, and
    // MergeLbrFiles then uses an empty file.
    std::unique_ptr<Lbr> base, theirs;
    if (!e->Test() && baseRec) base.reset(OpenEchoed(rh, *baseRec, e));
    if (!e->Test()) theirs.reset(rh->OpenLbrFromRecord(*depotRec, Rh::KEYWORDS_EMPTY, Rh::ACCESS_MERGE, e));
    if (!e->Test() && serverDigest && digest && *serverDigest != *digest) e->Set(MsgRhContent::Tampered) << *path;

    auto finish = [&]() {
        if (!own) delete yours;   // a registered handle leaves its slot
    };
    // OpenEchoed may have given null, which leaves own holding no archive.
    if (e->Test() || !yours->Archive()) {
        yours->SetError();
        finish();
        return;
    }

    // Hands the request's own values on to the client with the merge; those absent are skipped.
    for (const char *v : {"path", "type", "type2", "type3", "type4", "showAll", "diffFlags", "baseName", "theirName",
                          "yourName", "charset", "theirTime"})
        if (StrPtr *x = rh->GetVar(v)) rh->SetVar(v, *x);
    const StrPtr *noDigests[3] = {nullptr, nullptr, nullptr};
    const int noKeywords[3] = {0, 0, 0};
    rh->MergeLbrFiles(handleName, base.get(), theirs.get(), yours->Archive(), noDigests, noKeywords,
                      rh->GetVar("diffFlags"), e);
    if (e->Test()) yours->SetError();
    finish();
    if (e->Test() || rh->IsTerminated()) return;
    // The closing message goes out only after a complete merge. On an error the client gets no
    // client-CloseMerge from here.
    rh->CopyVars();
    rh->RemoveVar("digest");
    rh->InvokeWithReply("client-CloseMerge");
}

// Shelf text is kept only while this command waits for the shelf it asked
// its caller for; otherwise a caller could grow the buffer without end.
// The asked one is held whole until it is replayed: past the bound none of
// it is kept, and the connection ends with the rest unread, which would
// otherwise be read as the caller's next request.
void rplShelfXfer(Rh *rh, Error *e) {
    if (!rh->shelfTransfer) {
        e->Set(MsgRmtShelf::ShelfNotAsked);
        return;
    }
    StrPtr *data = rh->GetVar("data");
    const int64_t bound = ShelfTextBound();
    // Tested before the text is added, and in 64 bits so that the sum of two int lengths cannot
    // overflow.
    if (data && (int64_t)rh->ShelfData().Length() + data->Length() > bound) {
        rh->DropShelfData();
        rh->GetRecvError()->Set(MsgRmtShelf::CallerShelfTooLarge) << StrNum(bound);
        return;
    }
    // The cast picks the overload that takes an Rpc; without it this function would call itself.
    rplShelfXfer(static_cast<Rpc *>(rh), e);
}

// --- The merge stream ------------------------------------------------------

void Rh::MergeLbrFiles(const StrPtr &handle, Lbr *base, Lbr *theirs, Lbr *yours, const StrPtr *digests[3],
                       const int keywordBits[3], const StrPtr *diffFlags, Error *e) {
    // The three slots are base, theirs and yours throughout, in files, in, digests and keywordBits
    // alike.
    std::unique_ptr<FileSys> files[3];
    for (auto &f : files) {
        f = FileSys::Create(FST_BINARY);
        f->MakeGlobalTemp();
    }
    Lbr *in[3] = {base, theirs, yours};
    // As in DiffLbrFiles, digests and keyword bits can only be used by OpenLbrOrFetch, so it runs
    // before the copies.
    if (settings->GetReplicaFlags()) {
        for (int i = 0; i < 3; i++) {
            if (!in[i]) continue;
            if (!OpenLbrOrFetch(in[i], 0, 1, digests[i], keywordBits[i], e)) {
                e->Set(MsgRhContent::LbrMerge);
                return;
            }
            in[i]->Close(e);
        }
    }
    for (int i = 0; i < 3 && !e->Test(); i++) {
        if (in[i]) {
            Lbr::CopyToFile(in[i], files[i].get(), e);
        } else {
            // No base: the merge is against an empty file.
            files[i]->Open(FOM_WRITE, e);
            if (!e->Test()) files[i]->Close(e);
        }
    }
    // The options are parsed from a local copy that outlives them; null flags become an empty
    // string.
    const StrBuf flags(diffFlags ? StrRef(*diffFlags) : StrRef(""));
    DiffOptions opts(flags.Text());
    ThreeWayMerge merge;
    if (!e->Test()) merge.Open(files[0].get(), files[1].get(), files[2].get(), opts, 0, e);
    if (e->Test()) {
        e->Set(MsgRhContent::LbrMerge);
        return;
    }
    // Sent only after the copies and merge.Open have succeeded, so an earlier failure leaves the
    // client with no merge to clean up.
    SetVar("handle", handle);
    Invoke("client-OpenMerge3");
    const int chunk = Lbr::BufferSize();
    while (!IsTerminated()) {
        StrBuf *data = MakeVar("data");
        char *p = data->Alloc(chunk);
        int length = 0;
        // Each read gives one piece of the merge, with bits telling the client which kind it is
        // and length its size. Zero bits end the stream.
        const int bits = merge.Read(p, chunk, &length);
        data->SetLength(bits ? length : 0);
        if (!bits) {
            RemoveVar("data");
            break;
        }
        SetVar("bits", bits);
        SetVar("handle", handle);
        Invoke("client-WriteMerge");
    }
    // A file that could not be read again ended the pieces early: the
    // client has part of a merge, not all of it.
    if (merge.ReadFailed(e)) e->Set(MsgRhContent::LbrMerge);
}

// --- Submit and shelve uploads ----------------------------------------------------

void Rh::OpenTransferHandle(Error *e) {
    StrPtr *depotRec = GetVar("depotRec", e);
    StrPtr *handle = GetVar("handle", e);
    if (e->Test()) return;
    // Installed before the archive is opened, so that a failed open still has a handle to carry
    // its reason until the close.
    LbrHandle *h = new LbrHandle;
    if (!InstallHandle(*handle, h, e)) {
        delete h;
        return;
    }
    Error open;
    Lbr *lbr = OpenLbrFromRecord(*depotRec, KEYWORDS_EMPTY, ACCESS_SUBMIT, &open);
    if (lbr) {
        // Given to the handle before Open, so the archive has an owner even if opening fails.
        h->SetArchive(lbr);
        lbr->Open(1, &open);
    }
    // Open errors stay out of e. A null archive also marks the handle as failed, which is why
    // RhCloseTransferHandle can use Archive() unchecked on a handle without an error.
    if (open.Test()) h->Fail(open);
    else if (!lbr) h->SetError();
    if (Tunables::Get(TN_LBR_VERIFY_IN)) h->StartDigest();
}

void RhFailTransferHandle(Rh *rh, const Error &why) {
    Error lookup;
    if (LbrHandle *h = RequestHandle(rh, &lookup)) h->Fail(why);
}

int64_t RhTransferHandleReceived(Rh *rh) {
    Error lookup;
    LbrHandle *h = RequestHandle(rh, &lookup);
    // -1 means there is no such handle, as distinct from 0 for one that has received nothing.
    return h ? h->Received() : -1;
}

void RhBoundTransferHandle(Rh *rh, int64_t most) {
    Error lookup;
    if (LbrHandle *h = RequestHandle(rh, &lookup)) h->Bound(most);
}

void Rh::TransferHandleDigest(StrBuf &out) {
    Error local;
    LbrHandle *h = RequestHandle(this, &local);
    // Leaves out unchanged for a missing or failed handle, or when no digest was started.
    if (!h || h->IsError() || !h->Digest()) return;
    out.Clear();
    h->Digest()->Final(out);
}

void Rh::CloseTransferHandle(Error *e) { RhCloseTransferHandle(this, nullptr, e); }

void RhCloseTransferHandle(Rh *rh, LbrFlushBatch *batch, Error *e) {
    Error lookup;
    LbrHandle *h = RequestHandle(rh, &lookup);
    if (!h) {
        if (lookup.Test()) *e = lookup;
        return;
    }
    // An error the caller already has stops the check-in, even though the upload itself was
    // complete.
    if (e->Test()) h->SetError();
    if (!h->IsError()) {
        Error c;
        Lbr *l = h->Archive();
        // Close comes first, and only a clean close leads to a check-in, directly or into the
        // batch when one is given.
        l->Close(&c);
        if (!c.Test() && batch) l->CheckinInto(batch, &c);
        else if (!c.Test()) l->Checkin(&c);
        if (c.Test()) h->Fail(c);
    }
    if (h->IsError()) {
        const StrBuf name(h->Archive() ? StrRef(h->Archive()->File()) : StrRef("(unknown)"));
        // The reason goes first: the client and the log read why.
        if (h->Reason().Test() && !e->Test()) *e = h->Reason();
        e->Set(MsgRhContent::LbrCheckin) << name;
    }
    // A handle that was found is removed on success and failure alike, so a second close finds
    // none.
    delete h;
}
