// The content dialogue of one resolve row: the announcement, then by the
// row's content mode a two-way choice (their revision streamed), a
// three-way merge (the client uploads its file, the server merges and
// streams the result), or an automatic acceptance of yours or theirs. Each
// ends with the client's "dm-ResolvedFile" (or "dm-ResolvedFailed").
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dmc/integ/dmresolve.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/serversettings.h"
#include "server/integ/userresolve.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The two bits AcceptTheirs compares between their type and the opened one; a difference in either
// means their text has to be digested again under the opened type.
constexpr int KeywordBits = 0x30;
// Cuts a file type down to its kind, so that other bits don't disturb a comparison: 0x1040030 &
// KindMask gives 0x1040000, which is KindUtf8. Kinds share bits (0x80000 lies in KindUtf16 as
// well), so compare the whole masked value and don't test single bits.
constexpr int KindMask = 0x010d0000;
constexpr int KindUnicode = 0x80000, KindUtf8 = 0x1040000, KindUtf16 = 0x1080000;

bool IsUnicode(int type) {
    const int k = type & KindMask;
    return k == KindUnicode || k == KindUtf8 || k == KindUtf16;
}

// Gives 0 when the request has no caller or the caller has no client, so the result can go to
// ClientCode without a check at each call.
int ClientOptions(Rh *rh) { return rh->caller && rh->caller->HasClient() ? rh->caller->client.DOoptions : 0; }

// Empties the buffer first, so a reused one ends up with this digest alone.
void Hex(const unsigned char d[16], StrBuf &out) {
    out.Clear();
    DmvDigest::FmtHex(d, out);
}

// The confirmation's common part: the step, the index, tagged output.
void SetConfirm(Rh *rh, const ResolveOptions &o) {
    rh->SetVar("confirm2", "server-ResolvedContent");
    if (o.tagged) rh->SetVar("tag", "");
    if (o.ignoreIsEdit) rh->SetVar("ignoreIsEdit", "");
}

// Tells the client which row is at hand, as a message or as tagged variables. A TheirsDeleted row
// takes the message form even under tagged output, and an empty message is not sent. It also runs
// for a preview, so it must leave the row and the stored data as they are.
void Announce(Rh *rh, const DmpResolve &row, const DmResolveData &data, const StrPtr &local, const ResolveOptions &o) {
    const DmrResolve &r = row.resolve;
    if (!o.tagged || row.kind == DmpResolve::TheirsDeleted) {
        Error m;
        data.ResolvingMessage(row, local, ResolveKind::Content, o.showBase, rh->FullFileTypes(Rh::LevelOf::Api), &m);
        if (m.GetSeverity() != E_EMPTY) rh->ReportError(&m);
        return;
    }
    // A shelved source is recognised by a number in the depot name of RSffile. RSbfile then
    // supplies the path to show, and the number goes out separately as shelvedChange.
    const bool shelved = DepotNameIsNumeric(r.RSffile);
    const bool full = rh->FullFileTypes(Rh::LevelOf::Api);
    rh->SetVar("clientFile", local);
    rh->SetVar("fromFile", shelved ? r.RSbfile : r.RSffile);
    rh->SetVar("startFromRev", DmvFmtRev(r.RSsfrev));
    rh->SetVar("endFromRev", DmvFmtRev(r.RSefrev));
    if (shelved) rh->SetVar("shelvedChange", DepotNameNumber(r.RSffile));
    if (row.kind == DmpResolve::ThreeWayRaw) {
        rh->SetVar("baseType", DmvFileType::Fmt(row.base.REtype, full));
        rh->SetVar("headType", DmvFileType::Fmt(row.theirs.REtype, full));
    }
    if (o.showBase && (row.kind == DmpResolve::ThreeWayRaw || row.kind == DmpResolve::ThreeWayText)) {
        rh->SetVar("baseFile", r.RSbfile);
        rh->SetVar("baseRev", DmvFmtRev(r.RSbrev));
    }
    rh->SetVar("resolveType", "content");
    rh->SetVar("resolveFlag", "c");
    // Three labels cover all kinds, so rows that are accepted automatically and sent as tagged
    // output are announced as "2wayraw" too.
    rh->SetVar("contentResolveType", row.kind == DmpResolve::ThreeWayRaw    ? "3wayraw"
                                     : row.kind == DmpResolve::ThreeWayText ? "3waytext"
                                                                            : "2wayraw");
    rh->Invoke("client-FstatInfo");
}

// Streams their revision to the client under the handle "resolve", then closes that handle with a
// message that carries the confirmation and the rows it needs. Whatever the client needs for its
// choice is set before the stream starts.
void TwoWay(Rh *rh, DmpResolve &row, int index, const StrPtr &local, bool keep, const ResolveOptions &o,
            RhResolveProcedures &procs, Error *e) {
    const DmrWorking &w = row.yours;
    std::unique_ptr<Lbr> theirs(rh->OpenLbrFile(row.theirs, Rh::KEYWORDS_NONE, Rh::ACCESS_RESOLVE, e));
    if (!theirs) return;
    const int opts = ClientOptions(rh);
    rh->SetModTime(row.theirs, "theirTime");
    rh->SetVar("path", local);
    rh->SetFileType(w.WOctype, 0, 0);
    rh->SetVar("type2", DmvFileType::ClientCode(w.WOtype, opts, false, false));
    rh->SetVar("type3", DmvFileType::ClientCode(row.theirs.REtype, opts, false, false));

    // The base's digest tells the client which side changed.
    StrBuf digest("00000000000000000000000000000000");
    // A row without a base revision skips this block and sends the initial digest. Otherwise a
    // stored digest is preferred, and the base's text is read for one when none is stored.
    if (row.base.RErev > 0) {
        if (DmvDigest::IsSet(row.base.REdigest)) Hex(row.base.REdigest, digest);
        std::unique_ptr<Lbr> base(rh->OpenLbrFile(row.base, Rh::KEYWORDS_NONE, Rh::ACCESS_DIGEST, e));
        // No digest is computed for a KindUtf8 base when the client is older than Utf8Files; the
        // initial value goes out in that case.
        if (base && !DmvDigest::IsSet(row.base.REdigest) &&
            ((row.base.REtype & KindMask) != KindUtf8 || rh->clientLevel >= ClientLevels::Utf8Files))
            rh->DigestLbrFile(base.get(), digest, e);
        // Also catches a failure to open the base, so the row ends here before any of their text
        // is sent.
        if (e->Test()) return;
    }
    rh->SetVar("digest", digest);
    StrBuf theirDigest;
    if (DmvDigest::IsSet(row.theirs.REdigest)) Hex(row.theirs.REdigest, theirDigest);
    const StrRef handle("resolve");
    rh->SendLbrFile(&handle, theirs.get(), theirDigest.IsEmpty() ? nullptr : &theirDigest, row.theirs.REsize, 0,
                    "client-OpenMerge2", "client-WriteMerge", nullptr, e);
    // Their file is let go as soon as it has been streamed, not held while the client's answer is
    // awaited below.
    theirs.reset();
    if (rh->IsTerminated()) return;
    // The confirmation is set up when the transfer gave nothing as bad as a warning. After a
    // failed transfer CloseMerge still goes out, with handle and index but no "mergeConfirm", so
    // the handle is closed and the row is not offered for recording.
    if (e->GetSeverity() < E_WARN) {
        StrBuf depotRec;
        GetSchemas().rev->Pack(&row.theirs, depotRec);
        // The step is bound to the same packed revision that is sent as "depotRec" below, so pack
        // it once and use that buffer for both. The offer is made before the invoke, since the
        // client's answer may arrive while the acknowledgements are awaited.
        RhSetResolveFunc2(rh, index, StepContent, &depotRec);
        procs.Offer(index, StepContent);
        if (o.mergeAuto) rh->SetVar("mergeAuto", o.mergeAuto);
        rh->SetVar("mergeConfirm", "dm-ResolvedFile");
        rh->SetVar("mergeDecline", "dm-ResolvedFailed");
        SetConfirm(rh, o);
        rh->SetMergePerms(w.WOtype, keep);
        // The working row travels when the file is not already opened for add, edit or move/add;
        // see keep in RhResolveContent.
        if (!keep) rh->PutRecord("workRec", *GetSchemas().working, &w);
        rh->SetVar("depotRec", depotRec);
        rh->PutRecord("integRec", *GetSchemas().resolve, &row.resolve);
    }
    rh->SetVar("handle", handle);
    rh->SetVar("index", StrNum(index));
    rh->InvokeFlowControlled("client-CloseMerge");
    rh->WaitFlowAcks();
}

// Sends no text itself: it asks the client to upload its file and names the server functions that
// open, write, merge or drop the upload. The rows and names needed by the later merge and its
// confirmation travel with this one message.
void ThreeWay(Rh *rh, DmpResolve &row, int index, const DmResolveData &data, const StrPtr &local, bool keep,
              const ResolveOptions &o, RhResolveProcedures &procs) {
    const DmrWorking &w = row.yours;
    const DmrResolve &r = row.resolve;
    const bool raw = row.kind == DmpResolve::ThreeWayRaw;
    const bool hasBase = row.base.RErev > 0;
    const int opts = ClientOptions(rh);
    rh->SetVar("path", local);
    rh->SetFileType(w.WOctype, raw, Tunables::Get(TN_DIFF_BINARY_RCS) != 0);
    rh->SetVar("type2", DmvFileType::ClientCode(w.WOtype, opts, raw, false));
    rh->SetVar("type3", DmvFileType::ClientCode(row.theirs.REtype, opts, raw, false));
    // With no base type known, their type stands in for it, so "type4" is sent in either case.
    const int baseType = row.base.REtype == DmvFileType::Unset ? row.theirs.REtype : row.base.REtype;
    rh->SetVar("type4", DmvFileType::ClientCode(baseType, opts, raw, false));
    // On a Unicode server the character set comes from the first Unicode file in the order yours,
    // theirs, base. If none of them is Unicode, no character set is set here.
    if (rh->settings->Unicode()) {
        if (IsUnicode(w.WOtype)) rh->SetCharset(w);
        else if (IsUnicode(row.theirs.REtype)) rh->SetCharset(row.theirs);
        else if (hasBase && IsUnicode(row.base.REtype)) rh->SetCharset(row.base);
    }
    if (o.showAll) rh->SetVar("showAll", "");
    // Without a base every line is a change of both: the merge is told so.
    StrBuf flags(o.diffFlags);
    if (!hasBase) flags << "t";
    if (!flags.IsEmpty()) rh->SetVar("diffFlags", flags);
    StrBuf name;
    DmResolveData::RevName(row.base, name);
    rh->SetVar("baseName", name);
    // A shelved source has a change number where the depot name would be, so its display name is
    // built from the whole row and not from their revision.
    if (DepotNameIsNumeric(r.RSffile)) DmResolveData::ShelvedSourceName(row, name);
    else DmResolveData::RevName(row.theirs, name);
    rh->SetVar("theirName", name);
    rh->SetVar("yourName", r.RStfile);
    rh->SetModTime(row.theirs, "theirTime");
    rh->SetMergePerms(w.WOtype, keep);
    if (o.mergeAuto) rh->SetVar("mergeAuto", o.mergeAuto);
    // With auditing on, the client, user and peer address go along in the message, next to the
    // merge data.
    if (rh->settings->AuditOn()) {
        if (StrPtr *v = rh->GetVar("client")) rh->SetVar("client", *v);
        if (StrPtr *v = rh->GetVar("user")) rh->SetVar("user", *v);
        rh->SetVar("host", rh->PeerAddressText());
    }
    StrBuf depotRec;
    GetSchemas().rev->Pack(&row.theirs, depotRec);
    RhSetResolveFunc2(rh, index, StepContent, &depotRec);
    procs.Offer(index, StepContent);
    rh->PutRecord("integRec", *GetSchemas().resolve, &r);
    if (!keep) rh->PutRecord("workRec", *GetSchemas().working, &w);
    rh->SetVar("mergeConfirm", "dm-ResolvedFile");
    rh->SetVar("mergeDecline", "dm-ResolvedFailed");
    SetConfirm(rh, o);
    if (raw) rh->SetVar("asBinary", "");
    rh->SetVar("depotRec", depotRec);
    if (hasBase) rh->PutRecord("baseDepotRec", *GetSchemas().rev, &row.base);
    // When there is a revision behind the opened file, its digest and record go along. They are
    // left out for a KindUtf8 file on a client older than Utf8Files, the same limit that TwoWay
    // puts on digesting the base.
    const DmrRev *mine = data.OpenedRevision(row);
    if (mine && ((w.WOtype & KindMask) != KindUtf8 || rh->clientLevel >= ClientLevels::Utf8Files)) {
        StrBuf d;
        Hex(mine->REdigest, d);
        rh->SetVar("serverDigest", d);
        rh->PutRecord("yourDepotRec", *GetSchemas().rev, mine);
    }
    // Two pairs of answers are in play: "confirm" and "decline" end the upload and lead to the
    // merge or to dropping the file, while "mergeConfirm" and "mergeDecline" above name the end of
    // the resolve itself.
    rh->SetVar("handle", "integ");
    rh->SetVar("open", "lbr-OpenMerge");
    rh->SetVar("write", "lbr-WriteFile");
    rh->SetVar("confirm", "lbr-MergeFile3");
    rh->SetVar("decline", "lbr-ForsakeFile");
    rh->InvokeFlowControlled("client-SendFile");
    rh->WaitFlowAcks();
}

// No file text moves here: the client just acknowledges, and its "dm-ResolvedFile" answer records
// the result.
void AcceptYours(Rh *rh, DmpResolve &row, int index, bool keep, const ResolveOptions &o, RhResolveProcedures &procs) {
    if (!keep) {
        // Works on a copy, so that changing WOtype to the client's type affects the record sent
        // and not the caller's row.
        DmrWorking w = row.yours;
        if (DmvDigest::IsSet(w.WOdigest)) {
            StrBuf d;
            Hex(w.WOdigest, d);
            rh->SetVar("digest", d);
        }
        w.WOtype = w.WOctype;
        rh->PutRecord("workRec", *GetSchemas().working, &w);
    }
    RhSetResolveFunc2(rh, index, StepContent, nullptr);
    procs.Offer(index, StepContent);
    rh->PutRecord("integRec", *GetSchemas().resolve, &row.resolve);
    rh->SetVar("mergeHow", "yours");
    rh->SetVar("confirm", "dm-ResolvedFile");
    SetConfirm(rh, o);
    rh->InvokeFlowControlled("client-Ack");
    // Waits when the row has other kinds of resolve pending, so this answer is in before they are
    // dealt with. Otherwise the acknowledgement is left for a later wait.
    if (row.pending & ResolveKind::AllPending) rh->WaitFlowAcks();
}

// Delivers their text in place of the opened file, through a proxy or directly, and then asks for
// an acknowledgement that records the row. An error before that point leaves the row without an
// offer.
void AcceptTheirs(Rh *rh, DmpResolve &row, int index, const StrPtr &local, bool keep, const ResolveOptions &o,
                  RhResolveProcedures &procs, Error *e) {
    const DmrWorking &w = row.yours;
    DmrRev copy = row.theirs;
    // Their text as the opened type expands it: that is what the client
    // gets, and its digest is what the opened file holds afterwards.
    if ((row.theirs.REtype ^ w.WOtype) & KeywordBits) {
        // The whole 0xf0 group is taken over, though 0x30 alone decides whether to do so. If
        // theirs has 0x10 and the opened type 0x20, the XOR gives 0x30 and the copy ends up with
        // 0x20.
        copy.REtype = (copy.REtype & ~0xf0) | (w.WOtype & 0xf0);
        std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(copy, Rh::KEYWORDS_FULL, Rh::ACCESS_DIGEST, e));
        // Overwrites the digest in the copy; row.theirs keeps the digest of the stored revision.
        if (lbr) Lbr::Digest(lbr.get(), nullptr, copy.REdigest, nullptr, e);
        if (e->Test()) return;
    }
    StrBuf digest;
    if (DmvDigest::IsSet(copy.REdigest)) Hex(copy.REdigest, digest);
    const StrRef handle("resolve");
    // The working row as it stands after delivery: the client's file then has the opened type, so
    // WOctype is set equal to WOtype.
    DmrWorking sent = w;
    sent.WOctype = sent.WOtype;
    // The proxy's message needs its own set of rows and confirmation. The code after the two
    // branches sets them again for client-Ack.
    if (rh->UseFaultFile(copy)) {
        rh->AuditFile(copy, Rh::ACCESS_RESOLVE, 1);
        rh->SetVar("path", local);
        rh->SetPerms(row.theirs.REtype, keep);
        if (!keep) {
            if (!digest.IsEmpty()) rh->SetVar("digest", digest);
            rh->PutRecord("workRec", *GetSchemas().working, &sent);
        }
        rh->PutRecord("integRec", *GetSchemas().resolve, &row.resolve);
        rh->SetVar("mergeHow", "theirs");
        rh->SetVar("confirm", "dm-ResolvedFile");
        SetConfirm(rh, o);
        rh->SetVar("handle", handle);
        rh->SetVar("index", StrNum(index));
        rh->SetFileType(w.WOtype, 0, 0);
        rh->SetCharset(w);
        rh->SetFaultFile(copy, e);
        if (rh->ReportIfError(e)) return;
        if (Tunables::Get(TN_PROXY_DELIVER_FIX)) rh->InvokeFlowControlled("px-DeliverFile");
        else rh->Invoke("px-DeliverFile");
    } else {
        copy.REtype = w.WOtype;
        // Carries bits 24 to 30 over from the working row and keeps the rest: REalazy 0x12000003
        // with WOstatus 0x05000000 gives 0x05000003.
        copy.REalazy = (copy.REalazy & ~(0x7f << 24)) | (w.WOstatus & (0x7f << 24));
        // The file is opened here, a scheduled one too: integrate made it
        // writable itself, so no-clobber would refuse every such resolve.
        rh->SendFile(1, keep, local, handle, copy, w.WOctype, Rh::ACCESS_RESOLVE, e);
    }
    // Must come before the offer below, or a file that failed to go out could still be confirmed
    // as resolved.
    if (rh->ReportIfError(e)) return;
    if (!keep) {
        if (!digest.IsEmpty()) rh->SetVar("digest", digest);
        rh->PutRecord("workRec", *GetSchemas().working, &sent);
    }
    RhSetResolveFunc2(rh, index, StepContent, nullptr);
    procs.Offer(index, StepContent);
    rh->PutRecord("integRec", *GetSchemas().resolve, &row.resolve);
    rh->SetVar("mergeHow", "theirs");
    rh->SetVar("confirm", "dm-ResolvedFile");
    SetConfirm(rh, o);
    rh->SetVar("handle", handle);
    rh->InvokeFlowControlled("client-Ack");
    if (row.pending & ResolveKind::AllPending) rh->WaitFlowAcks();
}

}   // namespace

// Order matters: the path is mapped first because the announcement shows it, and a preview ends
// after the announcement, before any step is offered.
void RhResolveContent(Rh *rh, DmpResolve &row, int base, DmResolveData &data, const ResolveOptions &o, Error *e) {
    StrBuf local;
    if (!RhClientToLocal(rh, row.resolve.RStfile, local, e)) return;
    Announce(rh, row, data, local, o);
    if (o.preview) return;
    RhResolveProcedures *procs = RhResolveProcedures::Of(rh, e);
    if (!procs) return;
    const DmAction a = row.yours.WOaction;
    // True for a file already opened for add, edit or move/add. The helpers then send no
    // "workRec", and pass the flag on where they set permissions.
    const bool keep = a == ActAdd || a == ActEdit || a == ActMoveAdd;
    // Places the row in the numbering of the whole request: with base 40, row 3 becomes step 43.
    // The same index must go to the offer and to the resolve function.
    const int index = base + row.index;
    switch (row.kind) {
    case DmpResolve::TwoWayRaw: TwoWay(rh, row, index, local, keep, o, *procs, e); break;
    case DmpResolve::ThreeWayRaw:
    case DmpResolve::ThreeWayText: ThreeWay(rh, row, index, data, local, keep, o, *procs); break;
    case DmpResolve::AcceptYours: AcceptYours(rh, row, index, keep, o, *procs); break;
    case DmpResolve::AcceptTheirs: AcceptTheirs(rh, row, index, local, keep, o, *procs, e); break;
    // Kinds with no dialogue, such as TheirsDeleted, end with their announcement.
    default: rh->ClearSend(); break;
    }
}
