// The client's answers to "client-SendFile": "dm-LbrOpen" opens the
// archive for the content that follows, "dm-SubmitFile" checks what
// arrived, completes the opened-file row and commits the archive. The
// revision ("depotRec") is bound into the token; the opened-file row the
// client echoes ("workRec") only names the file: what is written is the
// stored row of this client and change, with what the client measured.
#include <cstring>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/graph/graphobjects.h"
#include "dm/msgdm.h"
#include "dmc/files/dmackrows.h"
#include "dmc/submit/dmshelve.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/msgrhcontent.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/crashpoint.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphsubmit.h"
#include "server/submit/usershelvemsg.h"
#include "server/submit/usersubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/charset.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// The stored opened-file row the echoed one names, when it is this
// client's, opened in the revision's change for the revision's file and
// locked by the submit.
// A shelve (shelve set) takes the row as the client has it opened; a
// submit only a row its lock holds.
bool StoredRow(Rh *rh, const StrPtr &workRec, const DmrRev &rev, DmrWorking &out, Error *e, bool shelve = false) {
    DmrWorking sent;
    if (!rh->GetRecord(workRec, *GetSchemas().working, &sent, e)) return false;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return false;
    }
    DmrWorking stored;
    stored.WOcfile.Set(sent.WOcfile);
    bool own = false;
    int found = DmSubmitGetWorking(rh->dm, stored, e, shelve ? nullptr : &own);
    if (e->Test()) return false;
    if (!found || StrPtr::SCompare(stored.WOcfile, sent.WOcfile) ||
        StrPtr::SCompare(stored.WOclient, rh->caller->ClientName()) || StrPtr::SCompare(stored.WOdfile, rev.REdfile) ||
        stored.WOchange != rev.REchange || (!shelve && !(stored.WOislocked & 1))) {
        e->Set(MsgUserSubmit::NotOpenedHere) << sent.WOdfile;
        return false;
    }
    if (shelve) {
        out = stored;
        return true;
    }
    // No archive is written for a file whose lock is not this submit's.
    if (!own) {
        e->Set(MsgUserSubmit::BecameUnlocked) << stored.WOdfile;
        return false;
    }
    out = stored;
    return true;
}

// A graph submit's row: this client's stored db.workingg row of the
// revision's file, opened in the revision's change and locked by the
// submit. What the client echoes only names it.
bool StoredGraphRow(Rh *rh, const StrPtr &workRec, const DmrRev &rev, DmrWorkingG &out, Error *e) {
    DmrWorkingG sent;
    if (!rh->GetRecord(workRec, *GetSchemas().workingG, &sent, e)) return false;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return false;
    }
    DbLockSet ls(rh->dm->Env(), rh->caller);
    DbTable *t = ls.GetDb(TBL_WORKINGG, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    DmrWorkingG stored;
    stored.WOcfile.Set(sent.WOcfile);
    const int found = t->Get(&stored, e);
    if (e->Test()) return false;
    if (!found || StrPtr::SCompare(stored.WOclient, rh->caller->ClientName()) ||
        StrPtr::SCompare(stored.WOdfile, rev.REdfile) || stored.WOchange != rev.REchange || !(stored.WOislocked & 1)) {
        e->Set(MsgUserSubmit::NotOpenedHere) << sent.WOdfile;
        return false;
    }
    out = stored;
    return true;
}

bool IsGraphHandle(Rh *rh) {
    StrPtr *h = rh->GetVar("handle");
    return h && *h == "graph-submit";
}

bool TransferRevision(Rh *rh, DmrRev &rev, Error *e) {
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    if (e->Test()) return false;
    return rh->GetRecord(*depotRec, *GetSchemas().rev, &rev, e);
}

void Forsake(Rh *rh) {
    Error fe;
    lbrForsakeFile(rh, &fe);
}

// The size of a shelved file the client did not send again, from what
// this server holds: the shelf's row when it has this content (the shelf
// keeps its archive), else the archive the revision names; -1 when
// neither tells. The size the client echoes is never taken.
int64_t HeldShelvedSize(Rh *rh, const DmrRev &rev, const StrPtr *digest) {
    if (!rh->dm || !rh->services) return -1;
    Error le;
    if (digest) {
        unsigned char sent[DmvDigest::Size];
        DmvDigest::ParseHex(sent, *digest, &le);
        int64_t shelved = -1;
        if (!le.Test() && DmShelveData::ShelvedSize(rh->dm, rev.REchange, rev.REdfile, sent, &shelved, &le))
            return shelved;
    }
    le.Clear();
    std::unique_ptr<Lbr> held(rh->services->MakeLbr(rev.REafile, rev.REarev, rev.REatype, &le));
    if (le.Test() || !held || !held->Exists()) return -1;
    const int64_t size = Lbr::Size(held.get(), &le);
    return le.Test() ? -1 : size;
}

}   // namespace

void dmLbrOpen(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Transfer", e);
    if (e->Test()) return;
    DmrRev rev;
    if (!TransferRevision(rh, rev, e)) return;
    // Whatever fails here fails the submit's handle, so the commit
    // refuses.
    struct FailOnError {
        Rh *rh;
        Error *e;
        ~FailOnError() {
            if (!e->Test()) return;
            if (StrPtr *h = rh->GetVar("handle")) RhSubmitMarkFailed(rh, *h);
        }
    } guard{rh, e};
    StrPtr *workRec = rh->GetVar("workRec");
    StrPtr *timeText = rh->GetVar("time");
    if (workRec && timeText && IsGraphHandle(rh)) {
        DmrWorkingG g;
        if (!StoredGraphRow(rh, *workRec, rev, g, e)) return;
        DmvParseDate(g.WOmodtime, *timeText, e);
        if (e->Test()) return;
    } else if (workRec && timeText) {
        DmrWorking w;
        if (!StoredRow(rh, *workRec, rev, w, e)) return;
        // The date must parse; the row is completed by "dm-SubmitFile".
        DmvParseDate(w.WOmodtime, *timeText, e);
        if (e->Test()) return;
    }
    rh->OpenTransferHandle(e);
    if (e->Test()) return;
    // A large file is refused unless its depot keeps the configured room:
    // the checks before the transfer could not know its size. The content
    // that follows is dropped, and the checkin tells why.
    StrPtr *fileSize = rh->GetVar("fileSize");
    if (fileSize && rh->services && fileSize->Atoi64() > 2000000) {
        Error space;
        rh->services->CheckDiskSpace(DmServices::FS_DEPOTS, fileSize->Atoi64(), &space);
        if (space.Test()) RhFailTransferHandle(rh, space);
    }
}

void dmSubmitFile(Rh *rh, Error *e) {
    rh->SetReceiving(false);
    const int mode = RhCheckTransferToken(rh, e);
    if (e->Test()) return;
    const bool shelve = mode != 0;
    StrPtr *workRec = rh->GetVar("workRec");
    StrPtr *digest = rh->GetVar("digest");
    StrPtr *timeText = rh->GetVar("time");
    StrPtr *fileSize = rh->GetVar("fileSize");
    StrPtr *status = rh->GetVar("status");
    StrPtr *charset = rh->GetVar("charset");
    const bool transferred = !(status && *status == "same");
    DmrRev depotRecord;
    DmrWorking completed;

    if (workRec) {
        DmrRev &rev = depotRecord;
        DmrWorking w;
        if (!TransferRevision(rh, rev, e) || !StoredRow(rh, *workRec, rev, w, e, shelve)) {
            if (transferred) Forsake(rh);
            return;
        }
        // A file sent is judged by the bytes that came, one not sent again
        // by what the server holds of it: never by the size claimed.
        const int64_t maxSize = Tunables::Get(TN_DM_SHELVE_MAXSIZE);
        const int64_t held = transferred || !shelve ? -1 : HeldShelvedSize(rh, rev, digest);
        const int64_t size = transferred ? RhTransferHandleReceived(rh) : held;
        if (mode == 1 && maxSize && size > maxSize) {
            if (transferred) Forsake(rh);
            else if (StrPtr *h = rh->GetVar("handle")) RhSubmitMarkFailed(rh, *h);
            Error big;
            big.Set(MsgUserShelve::TooBig) << w.WOcfile << StrNum(maxSize);
            rh->ReportError(&big);
            return;
        }
        if (timeText || digest || fileSize || DmvDigest::IsSet(w.WOdigest) || w.WOsize >= 0) {
            if (Tunables::Get(TN_LBR_VERIFY_IN) && digest && transferred) {
                StrBuf server;
                rh->TransferHandleDigest(server);
                if (server.Length() && server != *digest) {
                    Forsake(rh);
                    Error c;
                    c.Set(MsgUserSubmit::Corrupted) << w.WOcfile << *digest << server;
                    rh->ReportError(&c);
                    return;
                }
            }
            bool oldUtf8 = (w.WOtype & DmvFileType::KindMask) == 0x1040000 && rh->clientLevel < ClientLevels::Utf8Files;
            if (oldUtf8 || !digest) {
                DmvDigest::Clear(w.WOdigest);
            } else {
                unsigned char sent[DmvDigest::Size];
                DmvDigest::ParseHex(sent, *digest, e);
                if (!e->Test() && !shelve && DmvDigest::IsSet(w.WOdigest) && w.WOtampered) {
                    bool changed = DmvDigest::Differs(sent, w.WOdigest);
                    w.WOtampered = changed ? 2 : 1;
                    if (changed) {
                        Error pe;
                        rh->dm->PutWorking(w, rh->peekLocks, 0, &pe);
                        Forsake(rh);
                        Error t;
                        t.Set(MsgUserSubmit::Tampered) << w.WOcfile;
                        rh->ReportError(&t);
                        return;
                    }
                }
                if (!e->Test()) memcpy(w.WOdigest, sent, sizeof w.WOdigest);
            }
            if (!e->Test()) {
                // Not sent again: a submit's commit measures the archive.
                if (!transferred) w.WOsize = held;
                else if (fileSize) w.WOsize = fileSize->Atoi64();
                else w.WOsize = -1;
                if (timeText) DmvParseDate(w.WOmodtime, *timeText, e);
            }
            // Only a character set the server knows is recorded.
            int64_t cs = charset ? charset->Atoi64() : 0;
            if (!e->Test() && cs > 0 && cs < CharSetApi::Count() && !((w.WOstatus >> 24) & 0x7f))
                w.WOstatus |= (int)(cs << 24);
            if (!e->Test()) completed = w;
        }
    }
    if (!transferred) {
        // "Same" is taken as received only for a file the server offered
        // as already in its archive, and only with that content's digest;
        // otherwise the file must turn out unchanged at the commit.
        if (e->Test() || !completed.WOcfile.Length()) return;
        if (shelve) {
            // Nothing was written: the shelve's final pass checks that the
            // shelf or the head already holds this content.
            RhSubmitBatchAdd(rh, completed, depotRecord.REchange, nullptr, e);
            return;
        }
        if (!depotRecord.RErev) return;
        StrBuf held;
        bool forced = false, inArchive = false;
        if (RhSubmitHeldDigest(rh, depotRecord.REchange, depotRecord.REdfile, held, forced)) {
            unsigned char archived[DmvDigest::Size];
            Error pe;
            DmvDigest::ParseHex(archived, held, &pe);
            inArchive = !pe.Test() && (forced || (digest && !DmvDigest::Differs(archived, completed.WOdigest)));
            if (inArchive) memcpy(completed.WOdigest, archived, sizeof completed.WOdigest);
        }
        RhSubmitBatchAdd(rh, completed, depotRecord.REchange, inArchive ? &depotRecord.REdfile : nullptr, e);
        return;
    }
    // A submit's archives wait for the batch flush; a shelve's are durable
    // now, its rows being written by other steps.
    RhCloseTransferHandle(rh, shelve ? nullptr : RhSubmitArchives(rh), e);
    if (!e->Test()) RhCrashPoint("submit-archived");
    if (!e->Test() && shelve && completed.WOcfile.Length())
        RhSubmitBatchAdd(rh, completed, depotRecord.REchange, nullptr, e);
    else if (!e->Test() && depotRecord.RErev && completed.WOcfile.Length())
        RhSubmitBatchAdd(rh, completed, depotRecord.REchange, &depotRecord.REdfile, e);
}

void dmLazyCheck(Rh *rh, Error *e) {
    StrPtr *status = rh->GetVar("status", e);
    StrPtr *workRec = e->Test() ? nullptr : rh->GetVar("workRec", e);
    StrPtr *handle = e->Test() ? nullptr : rh->GetVar("handle", e);
    StrPtr *depotRec = e->Test() ? nullptr : rh->GetVar("depotRec", e);
    if (e->Test()) return;
    // A shelve's token also covers its handle.
    StrPtr *shelved = rh->GetVar("shelved");
    const bool shelve = shelved != nullptr;
    if (shelve) {
        StrBuf bound;
        RhShelveTransferBinding(*depotRec, *handle, *shelved, bound);
        rh->CheckFunc2("dm-LazyCheck", &bound, e);
    } else {
        rh->CheckFunc2("dm-LazyCheck", e);
    }
    if (e->Test()) return;
    DmrRev rev;
    if (!TransferRevision(rh, rev, e)) return;
    // Only a lazy copy the submit planned was asked about; the answer
    // changes nothing but the stored row's tamper state.
    DmrWorking w;
    if (!(rev.REalazy & 1) || *handle != (shelve ? "shelve" : "submit")) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    if (!StoredRow(rh, *workRec, rev, w, e, shelve)) return;
    int finding = *status == "same" ? 1 : 2;
    if (w.WOtampered != finding) {
        w.WOtampered = finding;
        rh->dm->PutWorking(w, rh->peekLocks, 0, e);
        if (e->Test()) return;
    }
    if (finding == 2) {
        // Before any transfer the name is not known yet: a failed handle
        // installed and finished records it.
        Error unknown;
        rh->Handles().SetError(*handle, &unknown);
        if (unknown.Test()) RhSubmitMarkFailed(rh, *handle);
        Error t;
        t.Set(MsgUserSubmit::Tampered) << w.WOcfile;
        rh->ReportError(&t);
    }
}

void dmSubmitFileGraph(Rh *rh, Error *e) {
    rh->SetReceiving(false);
    rh->CheckFunc2("dm-Transfer", e);
    StrPtr *handle = e->Test() ? nullptr : rh->GetVar("handle", e);
    if (e->Test()) return;
    StrPtr *workRec = rh->GetVar("workRec");
    StrPtr *timeText = rh->GetVar("time");
    StrPtr *sha = rh->GetVar("sha");
    StrPtr *fileSize = rh->GetVar("fileSize");
    StrPtr *status = rh->GetVar("status");
    const bool transferred = !(status && *status == "same");
    // Whatever fails fails the submit's handle, so the commit refuses.
    struct FailOnError {
        Rh *rh;
        const StrPtr &handle;
        Error *e;
        ~FailOnError() {
            if (e->Test()) RhSubmitMarkFailed(rh, handle);
        }
    } guard{rh, *handle, e};
    DmrRev rev;
    DmrWorkingG w;
    if (!TransferRevision(rh, rev, e)) {
        if (transferred) Forsake(rh);
        return;
    }
    if (!workRec) {
        if (transferred) Forsake(rh);
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    if (!StoredGraphRow(rh, *workRec, rev, w, e)) {
        if (transferred) Forsake(rh);
        return;
    }
    DmvDigest::Clear(w.WOdigest);
    // A file not sent again keeps its stored blob, whose size the client's
    // echo cannot tell: it stays unknown.
    if (!transferred) w.WOsize = -1;
    else if (fileSize) w.WOsize = fileSize->Atoi64();
    else w.WOsize = -1;
    if (timeText) DmvParseDate(w.WOmodtime, *timeText, e);
    // A file sent takes the id of what arrived; one not sent keeps the
    // stored row's: the client's word would let a commit name a blob the
    // repository does not hold.
    GraphSha id;
    if (!e->Test() && sha && GraphParseSha(*sha, id, e) && transferred) memcpy(w.WObsha, id.bytes, sizeof w.WObsha);
    if (transferred) {
        auto *h = dynamic_cast<LbrHandle *>(rh->Handles().Get(*handle, e));
        if (!h) {
            if (!e->Test()) e->Set(MsgServer::IllegalUsage);
            return;
        }
        if (e->Test()) h->SetError();
        if (!h->IsError()) {
            Error c;
            Lbr *l = h->Archive();
            l->Close(&c);
            if (!c.Test()) l->Checkin(&c);
            if (c.Test()) h->Fail(c);
        }
        // The blob id is the one the server computed from what arrived.
        auto *writer = dynamic_cast<LbrGraphLooseWriter *>(h->Archive());
        if (!h->IsError() && !writer) h->SetError();
        if (h->IsError()) {
            if (h->Reason().Test() && !e->Test()) *e = h->Reason();
            e->Set(MsgRhContent::LbrCheckin) << (h->Archive() ? StrRef(h->Archive()->File()) : StrRef("(unknown)"));
        } else {
            StrBuf hex;
            writer->BlobId(hex);
            if (GraphParseSha(hex, id, e)) memcpy(w.WObsha, id.bytes, sizeof w.WObsha);
        }
        delete h;
    }
    if (e->Test()) return;
    // The submit writes its rows together after the transfer.
    if (auto *submitter = dynamic_cast<GraphSubmitter *>(rh->Handles().Get(GraphSubmitter::HandleName))) {
        submitter->AddSubmitted(w);
        return;
    }
    // Written only over the row as it was offered.
    std::vector<const DmrWorkingG *> changed;
    if (DmWriteOfferedGraphRows(rh->dm, rh->caller, {w}, changed, e) && !changed.empty())
        e->Set(MsgDm::AlteredDuringSubmit) << w.WOcfile;
}
