// "dm-ResolvedFile": the client settled a resolve. "confirm2" names the
// step; each step checks its token (the row's index and the step) and
// that this command offered that step for that row and has not had it
// confirmed yet, so a forged index or a repeated confirmation records
// nothing. The content step records the how and updates the opened row
// from the procedure's own copy: what the client echoes is never written.
#include <cstring>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmtraits.h"
#include "dmc/files/dmackrows.h"
#include "dmc/integ/dmresolve.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/integ/msguserresolve.h"
#include "server/integ/userresolve.h"
#include "support/charset.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Turns the client's answers to resolve prompts into database rows. dmResolvedFile picks a handler
// by step, and the handler first calls OfferedRow, which checks the token and uses up the offer.
// Content, filetype, charset and attribute answers are settled in one step; a branch, delete or
// move that changes the workspace sends work to the client and offers a second step, whose handler
// writes the rows. The handlers share the procedure's rows in memory, so a successful write is
// copied back through row->resolve and UpdateWorking, else later steps on the file would start
// from old values.
constexpr int KeywordBits = 0x30;
// The masked type must equal KindUtf8, so the mask bits outside it, 0x90000, must be clear;
// testing for set bits alone would match more types.
constexpr int KindMask = 0x010d0000, KindUtf8 = 0x1040000;
constexpr int ResultYours = 6;

// Seven bits, 24 to 30: 0x05000001 gives 5. The mask also drops what the sign bit leaves after the
// shift.
int RevCharset(const DmrRev &r) { return (r.REalazy >> 24) & 0x7f; }
int WorkingCharset(const DmrWorking &w) { return (w.WOstatus >> 24) & 0x7f; }

// The row the confirmation names, its offer taken; null with the error.
DmpResolve *OfferedRow(Rh *rh, int step, DmResolveData **data, Error *e) {
    // The row is found from the index, then the token is checked, and only then is the offer
    // taken: a bad token must not use up an offer that the real confirmation still needs.
    StrPtr *text = rh->GetVar("index", e);
    if (e->Test()) return nullptr;
    RhResolveProcedures *procs = RhResolveProcedures::Find(rh, e);
    if (!procs) return nullptr;
    DmpResolve *row = procs->Row(text->Atoi(), data, e);
    if (!row) return nullptr;
    int index = 0;
    if (!RhCheckResolveFunc2(rh, step, &index, e)) return nullptr;
    if (!procs->Take(index, step)) {
        e->Set(MsgUserResolve::NotOffered) << StrNum(index);
        return nullptr;
    }
    return row;
}

// The branch, delete and move steps name the source as the record has it,
// a shelf included; the others name a shelved source by its depot file.
enum class From { ShelfAsFile, AsRecorded };

void ReportOutcome(Rh *rh, const DmrResolve &r, DmIntegHow how, bool tagged, From name = From::ShelfAsFile) {
    // A numeric RSffile marks a shelved source; with ShelfAsFile the name then comes from RSbfile
    // instead.
    const StrPtr &from = name == From::ShelfAsFile && DepotNameIsNumeric(r.RSffile) ? r.RSbfile : r.RSffile;
    if (tagged) {
        rh->SetVar("toFile", r.RStfile);
        rh->SetVar("how", DmvFmtIntegHow(how, rh->HowTextLevel()));
        rh->SetVar("fromFile", from);
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error m;
    m.Set(MsgUserResolve::Outcome) << r.RStfile << DmvFmtIntegHow(how, rh->HowTextLevel()) << from;
    rh->ReportError(&m);
}

bool KeepsAction(DmAction a) { return a == ActAdd || a == ActEdit || a == ActMoveAdd; }

// The opened row after the content was settled, by the client's digest.
// False when nothing is to be written.
bool UpdateOpened(Rh *rh, const DmpResolve &row, DmrWorking &w, int result, DmIntegHow &how, const StrPtr *digest,
                  Error *e) {
    // Four cases. A digest with a result other than yours, or with yours of the same kind, goes to
    // the first branch; a digest with yours of another kind only settles the type. Without a
    // digest, yours writes at most the type and the rest clears the digest. how is changed through
    // the reference, and the caller records it.
    const int theirType = row.theirs.REtype;
    const bool yours = result == ResultYours;
    const bool sameKind = DmvFileType::SameKind(w.WOtype, w.WOctype);
    // Marks a row that has a digest and an action other than add, edit or move-add. It runs after
    // the digest is set or cleared, so a cleared digest leaves the mark off.
    auto tamperMark = [&]() {
        if (!w.WOtampered && DmvDigest::IsSet(w.WOdigest) && !KeepsAction(w.WOaction)) w.WOtampered = 1;
    };
    if (digest && (!yours || sameKind)) {
        // In these cases the client's digest is not taken and the stored one is cleared, so
        // tamperMark below does nothing.
        if ((((theirType | w.WOtype) & KeywordBits) && how != HowIgnored) ||
            ((theirType & KindMask) == KindUtf8 && rh->clientLevel < ClientLevels::Utf8Files)) {
            w.WOctype = w.WOtype;
            DmvDigest::Clear(w.WOdigest);
            w.WOtampered = 0;
        } else if (!yours) {
            StrBuf theirs;
            DmvDigest::FmtHex(row.theirs.REdigest, theirs);
            // A copy must equal their revision. When the client's digest differs from theirs, the
            // result is recorded as a merge instead.
            if (how == HowCopyFrom && StrPtr::SCompare(theirs, *digest)) how = HowMergeFrom;
            w.WOctype = w.WOtype;
            DmvDigest::ParseHex(w.WOdigest, *digest, e);
            if (e->Test()) return false;
        }
        tamperMark();
        return true;
    }
    // Yours with another kind: the stored digest stays, and the opened type follows WOctype.
    if (digest) {
        w.WOtype = w.WOctype;
        tamperMark();
        return true;
    }
    if (yours) {
        // Equal types, or types of the same kind, leave nothing to change, so the caller writes no
        // row.
        if (w.WOctype == w.WOtype || sameKind) return false;
        w.WOtype = w.WOctype;
        return true;
    }
    // No digest came for the new content, so the stored one no longer describes the file and is
    // cleared rather than kept.
    w.WOctype = w.WOtype;
    DmvDigest::Clear(w.WOdigest);
    w.WOtampered = 0;
    return true;
}

// The kind's pending bit becomes its done bit.
void SetDone(DmrResolve &rec, int kind) {
    // Bits of the other kinds stay as they are, so a row with content and move pending still has
    // move pending after content is done.
    rec.RSstate = (rec.RSstate & ~ResolveKind::Pending(kind)) | ResolveKind::Done(kind);
}

// A settled step's resolve and opened rows written, and the procedure's
// copies brought along; false with e set when a write failed.
bool Settle(Rh *rh, DmResolveData *data, DmpResolve *row, const DmrResolve &rec, const DmrWorking &w, Error *e) {
    // The copies in memory change only after both writes succeed; a failure leaves them as they
    // were.
    rh->dm->PutResolve(rec, rh->locks, e);
    if (!e->Test()) rh->dm->PutWorking(w, rh->locks, 0, e);
    if (e->Test()) return false;
    row->resolve = rec;
    data->UpdateWorking(w, row->index);
    return true;
}

void serverResolvedContent(Rh *rh, Error *e) {
    // Without mergeHow the opened row is left alone, and the record is marked done with the how it
    // already had.
    StrPtr *mergeHow = rh->GetVar("mergeHow");
    const bool tagged = rh->GetVar("tag") != nullptr;
    StrPtr *force = rh->GetVar("force");
    const bool ignoreIsEdit = rh->GetVar("ignoreIsEdit") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepContent, &data, e);
    if (!row) return;

    DmrResolve rec = row->resolve;
    rec.RSstrev = rec.RSetrev = 0;
    DmIntegHow how = rec.RShow;
    if (mergeHow) {
        int result = 0;
        DmvParseResolveResult(result, *mergeHow, e);
        if (e->Test()) return;
        // Combines the new result with the how already recorded, in place; only a final HowIgnored
        // is then turned into an edit, and only on request.
        IntegHowCombine(how, result);
        if (ignoreIsEdit && how == HowIgnored) how = HowEditFrom;
        DmrWorking w = row->yours;
        // HowCopyFrom says the file equals theirs, type and charset included. Another type makes
        // it a merge.
        if (how == HowCopyFrom) {
            if (row->theirs.REtype != w.WOtype) how = HowMergeFrom;
            else if (RevCharset(row->theirs) != WorkingCharset(w)) {
                // With the tunable set, a charset difference also makes it a merge. Otherwise the
                // opened row takes theirs: WOstatus 0x02000001 and their charset 5 give
                // 0x05000001.
                if (Tunables::Get(TN_SERVER_FILECHARSET)) how = HowMergeFrom;
                else w.WOstatus = (w.WOstatus & ~(0x7f << 24)) | (RevCharset(row->theirs) << 24);
            }
        }
        // False means either nothing to write or an error, so e is tested right after.
        if (UpdateOpened(rh, *row, w, result, how, rh->GetVar("digest"), e)) rh->dm->PutWorking(w, rh->locks, 0, e);
        if (e->Test()) return;
        data->UpdateWorking(w, row->index);
    }
    if (e->GetSeverity() >= E_WARN) return;
    rec.RShow = how;
    SetDone(rec, ResolveKind::Content);
    rh->dm->MergeResolve(rec, force, e);
    if (e->Test()) return;
    row->resolve = rec;
    ReportOutcome(rh, rec, how, tagged);
}

// The choice the client named ("rUserResult") among those the server
// described for the row: 0 merge, 1 yours, 2 theirs, -1 none.
int ChoiceOf(const StrPtr &answer) {
    // On -1 the callers differ: filetype and move stop without recording, charset and attributes
    // go on as yours. The offer is already spent in either case.
    if (answer == "rOptMerge") return ResolveChoices::Merge;
    if (answer == "rOptYours") return ResolveChoices::Yours;
    if (answer == "rOptTheirs") return ResolveChoices::Theirs;
    return -1;
}

DmIntegHow HowOfChoice(int choice) {
    return choice == ResolveChoices::Theirs ? HowCopyFrom : choice == ResolveChoices::Merge ? HowMergeFrom : HowIgnored;
}

// The kind is done in the record, written as it is.
void RecordDone(Rh *rh, DmpResolve &row, int kind, Error *e) {
    DmrResolve rec = row.resolve;
    SetDone(rec, kind);
    rh->dm->PutResolve(rec, rh->locks, e);
    if (!e->Test()) row.resolve = rec;
}

void serverResolvedFiletype(Rh *rh, Error *e) {
    StrPtr *answer = rh->GetVar("rUserResult", e);
    if (e->Test()) return;
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepFiletype, &data, e);
    if (!row) return;
    const int choice = ChoiceOf(*answer);
    if (choice < 0) return;
    // The type comes from the server's own description of the row: the
    // texts the client returns are not read.
    ResolveChoices choices;
    data->DescribeResolve(ResolveKind::Filetype, *row, choices, e);
    if (e->Test()) return;
    const Error &text = choice == ResolveChoices::Theirs  ? choices.theirs
                        : choice == ResolveChoices::Yours ? choices.yours
                                                          : choices.merged;
    // An empty text means this choice was not described for the row, and it is refused like a step
    // never offered.
    const StrPtr *type = text.GetErrorCount() ? text.FindArg(StrRef("type")) : nullptr;
    if (!type) {
        e->Set(MsgUserResolve::NotOffered) << StrNum(row->index);
        return;
    }
    DmrWorking w = row->yours;
    DmvFileType::ParseFull(w.WOtype, *type, e);
    if (e->Test()) return;
    // Yours keeps the opened type, so there is no row to write, only an outcome to report.
    if (choice != ResolveChoices::Yours) {
        rh->dm->PutWorking(w, rh->locks, 0, e);
        if (e->Test()) return;
        data->UpdateWorking(w, row->index);
        if (!tagged) {
            Error m;
            m.Set(MsgUserResolve::Reopened)
                << w.WOdfile << FmtRevSpec(w.WOwrev) << "" << DmvFileType::Fmt(w.WOtype, true) << "";
            rh->ReportError(&m);
        }
    }
    if (tagged || choice == ResolveChoices::Yours) ReportOutcome(rh, row->resolve, HowOfChoice(choice), tagged);
    // Marked done last: if the opened row could not be written, the type stays pending.
    RecordDone(rh, *row, ResolveKind::Filetype, e);
}

void serverResolvedCharset(Rh *rh, Error *e) {
    StrPtr *answer = rh->GetVar("rUserResult", e);
    if (e->Test()) return;
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepCharset, &data, e);
    if (!row) return;
    // There is no merge of charsets here, so whatever is not theirs counts as yours.
    const int choice = ChoiceOf(*answer) == ResolveChoices::Theirs ? ResolveChoices::Theirs : ResolveChoices::Yours;
    if (choice == ResolveChoices::Theirs) {
        const DmrWorking old = row->yours;
        DmrWorking w = old;
        int cs = RevCharset(row->theirs);
        // A number past the server's charset table falls back to 0, which keeps the Name lookup
        // below in range.
        if (cs >= CharSetApi::Count()) cs = 0;
        w.WOstatus = (w.WOstatus & ~(0x7f << 24)) | (cs << 24);
        rh->dm->PutWorking(w, rh->locks, 0, e);
        if (e->Test()) return;
        data->UpdateWorking(w, row->index);
        if (!tagged) {
            Error m;
            m.Set(MsgUserResolve::ReopenedCharset) << w.WOdfile << FmtRevSpec(w.WOwrev) << CharSetApi::Name(cs);
            rh->ReportError(&m);
        }
        // Needs both rows, the file as it was and as it is to be. An error here returns before the
        // step is marked done.
        rh->SendConvertFile(old, w, e);
        if (e->Test()) return;
    }
    ReportOutcome(rh, row->resolve, HowOfChoice(choice), tagged);
    RecordDone(rh, *row, ResolveKind::Charset, e);
}

// Branch and delete: theirs changes the workspace first; the client's
// second confirmation, asked for only then, records it.
void AskDone(Rh *rh, const DmpResolve &row, int index, int doneStep, const StrPtr &answer, bool tagged, Error *e) {
    RhResolveProcedures *procs = RhResolveProcedures::Find(rh, e);
    if (!procs) return;
    // The token and the offer are set before the message leaves, since the confirmation passes
    // through OfferedRow, which needs both.
    RhSetResolveFunc2(rh, index, doneStep, nullptr);
    procs->Offer(index, doneStep);
    rh->SetVar("rUserResult", answer);
    rh->SetVar("handle", "resolve");
    rh->SetVar("confirm", "dm-ResolvedFile");
    rh->SetVar("confirm2", doneStep == StepBranchDone ? "server-ResolvedBranchDone" : "server-ResolvedDeleteDone");
    // Echoed so that the second step reports in the same form as the first would.
    if (tagged) rh->SetVar("tag", "");
    (void)row;
    rh->InvokeFlowControlled("client-Ack");
}

void serverResolvedBranch(Rh *rh, Error *e) {
    StrPtr *answer = rh->GetVar("rUserResult", e);
    if (e->Test()) return;
    const bool tagged = rh->GetVar("tag") != nullptr;
    const bool ignoreIsEdit = rh->GetVar("ignoreIsEdit") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepBranch, &data, e);
    if (!row) return;
    const int index = rh->GetVar("index")->Atoi();
    if (*answer == "rOptYours") {
        DmrResolve rec = row->resolve;
        if (ignoreIsEdit) rec.RShow = HowBranchFrom2;
        ReportOutcome(rh, rec, rec.RShow, tagged, From::AsRecorded);
        SetDone(rec, ResolveKind::Branch);
        rh->dm->PutResolve(rec, rh->locks, e);
        if (!e->Test()) row->resolve = rec;
        return;
    }
    if (*answer != "rOptTheirs") return;
    StrBuf local;
    if (!RhClientToLocal(rh, row->yours.WOcfile, local, e)) return;
    DmrRev theirs = row->theirs;
    const StrRef handle("resolve");
    // A failed delivery is reported from se and returns before AskDone, so AskDone offers no
    // second step and the branch stays pending.
    Error se;
    // Two ways to the client: through a proxy, where the variables and the audit record are set
    // here, or SendFile, which is given the access kind itself.
    if (rh->UseFaultFile(theirs)) {
        rh->AuditFile(theirs, Rh::ACCESS_BRANCH, 1);
        rh->SetVar("path", local);
        rh->SetNoClobber(row->yours.WOctype, 0);
        rh->SetPerms(theirs.REtype, 0);
        rh->SetVar("rUserResult", *answer);
        rh->SetVar("handle", handle);
        rh->SetVar("index", StrNum(index));
        rh->SetVar("confirm", "dm-ResolvedFile");
        rh->SetVar("confirm2", "server-ResolvedBranchDone");
        rh->SetFileType(theirs.REtype, 0, 0);
        rh->SetFaultFile(theirs, &se);
        if (rh->ReportIfError(&se)) return;
        if (Tunables::Get(TN_PROXY_DELIVER_FIX)) rh->InvokeFlowControlled("px-DeliverFile");
        else rh->Invoke("px-DeliverFile");
    } else {
        rh->SendFile(0, 0, local, handle, theirs, row->yours.WOctype, Rh::ACCESS_BRANCH, &se);
    }
    if (rh->ReportIfError(&se)) return;
    AskDone(rh, *row, index, StepBranchDone, *answer, tagged, e);
    rh->WaitFlowAcks();
}

void serverResolvedBranchDone(Rh *rh, Error *e) {
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepBranchDone, &data, e);
    if (!row) return;
    DmrResolve rec = row->resolve;
    DmrWorking w = row->yours;
    rec.RShow = HowBranchFrom;
    SetDone(rec, ResolveKind::Branch);
    // A shelved source, known by its number, opens the file for add; a depot revision opens it for
    // branch.
    w.WOaction = DepotNameIsNumeric(rec.RSffile) ? ActAdd : ActBranch;
    // Type, size and digest come from the same revision that was sent, so the opened row matches
    // the delivered file.
    w.WOtype = w.WOctype = row->theirs.REtype;
    w.WOsize = row->theirs.REsize;
    memcpy(w.WOdigest, row->theirs.REdigest, sizeof w.WOdigest);
    if (!Settle(rh, data, row, rec, w, e)) return;
    ReportOutcome(rh, rec, rec.RShow, tagged, From::AsRecorded);
}

void serverResolvedDelete(Rh *rh, Error *e) {
    StrPtr *answer = rh->GetVar("rUserResult", e);
    if (e->Test()) return;
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepDelete, &data, e);
    if (!row) return;
    const int index = rh->GetVar("index")->Atoi();
    if (*answer == "rOptYours") {
        DmrResolve rec = row->resolve;
        // Yours leaves the workspace alone: the outcome is reported with the recorded how, and
        // only the state changes.
        ReportOutcome(rh, rec, rec.RShow, tagged, From::AsRecorded);
        SetDone(rec, ResolveKind::Delete);
        rh->dm->PutResolve(rec, rh->locks, e);
        if (!e->Test()) row->resolve = rec;
        return;
    }
    // A file opened as move/add is not deleted here: the message is shown, no second step is
    // offered, and the delete stays pending.
    if (row->yours.WOaction == ActMoveAdd) {
        Error w;
        w.Set(MsgUserResolve::DeleteMoved) << row->yours.WOcfile;
        rh->ReportError(&w);
        return;
    }
    StrBuf local;
    if (!RhClientToLocal(rh, row->yours.WOcfile, local, e)) return;
    Error de;
    rh->SendDeleteFile(0, local, StrRef("resolve"), row->yours.WOctype, &de);
    // Without the deletion there must be no second step, or the row would be written as deleted
    // while the file is still there.
    if (rh->ReportIfError(&de)) return;
    AskDone(rh, *row, index, StepDeleteDone, *answer, tagged, e);
}

void serverResolvedDeleteDone(Rh *rh, Error *e) {
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepDeleteDone, &data, e);
    if (!row) return;
    DmrResolve rec = row->resolve;
    DmrWorking w = row->yours;
    rec.RShow = HowDeleteFrom;
    SetDone(rec, ResolveKind::Delete);
    w.WOaction = ActDelete;
    if (!Settle(rh, data, row, rec, w, e)) return;
    ReportOutcome(rh, rec, rec.RShow, tagged, From::AsRecorded);
}

// Attributes: theirs takes their revision's set (its propagating
// attributes, in a set of the opened file's own), merge writes what the
// procedure prepared for this row; yours or any other answer changes
// nothing.
void serverResolvedTrait(Rh *rh, Error *e) {
    StrPtr *answer = rh->GetVar("rUserResult", e);
    if (e->Test()) return;
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepTrait, &data, e);
    if (!row) return;
    const int choice = ChoiceOf(*answer) < 0 ? ResolveChoices::Yours : ChoiceOf(*answer);
    Error te;
    if (choice == ResolveChoices::Theirs) {
        // old is kept because its attribute set can be dropped only after the new row is written;
        // dropping first would leave the stored row naming a set that may be gone if the write
        // failed.
        const DmrWorking old = row->yours;
        DmrWorking w = old;
        w.WOtraitlot = row->theirs.REtraitlot;
        DmTakeTraits(rh->dm, rh->services, w, DmTraits::PassOn, &te);
        if (!te.Test()) rh->dm->PutWorking(w, rh->locks, 0, &te);
        // The set yours held loses a holder, else it would never be freed.
        if (!te.Test() && old.WOtraitlot && old.WOtraitlot != w.WOtraitlot)
            DmDropTraits(rh->dm, old, false, false, &te);
        if (!te.Test()) data->UpdateWorking(w, row->index);
    } else if (choice == ResolveChoices::Merge) {
        // The merge is prepared again for this row: with flow control the
        // prompt of a later row may have been described since. A merge
        // the server would not offer is refused.
        ResolveChoices choices;
        // Also prepares what ApplyTraits writes, so the two calls stay together and in this order.
        const int offered = data->AnalyseTraits(*row, choices, &te);
        if (!te.Test() && offered != ResolveChoices::Merge) te.Set(MsgUserResolve::NotOffered) << StrNum(row->index);
        DmrWorking w = row->yours;
        if (!te.Test()) data->ApplyTraits(*row, w, &te);
        if (!te.Test()) rh->dm->PutWorking(w, rh->locks, 0, &te);
        if (!te.Test()) data->UpdateWorking(w, row->index);
    }
    // Failures are collected in te and reported here, before SetDone, so the attributes stay
    // pending.
    if (te.Test()) {
        rh->ReportError(&te);
        return;
    }
    DmrResolve rec = row->resolve;
    ReportOutcome(rh, rec, HowOfChoice(choice), tagged);
    SetDone(rec, ResolveKind::Attributes);
    rh->dm->MergeResolve(rec, nullptr, e);
    if (!e->Test()) row->resolve = rec;
}

// Move: yours is recorded at once; theirs or merge plans the move to the
// path the server itself described for this row (never one the client's
// texts name) and asks the client to move the file; the second step
// writes the planned rows.
void serverResolvedMove(Rh *rh, Error *e) {
    StrPtr *answer = rh->GetVar("rUserResult", e);
    if (e->Test()) return;
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepMove, &data, e);
    if (!row) return;
    const int index = rh->GetVar("index")->Atoi();
    const int choice = ChoiceOf(*answer);
    if (choice == ResolveChoices::Yours) {
        DmrResolve rec = row->resolve;
        ReportOutcome(rh, rec, rec.RShow, tagged, From::AsRecorded);
        rec.RShow = HowIgnored;
        SetDone(rec, ResolveKind::Move);
        rh->dm->MergeResolve(rec, nullptr, e);
        if (!e->Test()) row->resolve = rec;
        return;
    }
    if (choice != ResolveChoices::Theirs && choice != ResolveChoices::Merge) return;
    ResolveChoices choices;
    data->DescribeResolve(ResolveKind::Move, *row, choices, e);
    if (e->Test()) return;
    StrBuf path;
    // Theirs takes their depot path. Merge needs the server's own suggestion to be merge and a
    // path built from base, theirs and yours; failing either, the answer is refused.
    if (choice == ResolveChoices::Theirs) path.Set(row->theirs.REdfile);
    else if (choices.suggestion != ResolveChoices::Merge ||
             !MergeDepotPaths(row->base.REdfile, row->theirs.REdfile, row->yours.WOdfile, path)) {
        e->Set(MsgUserResolve::NotOffered) << StrNum(index);
        return;
    }
    // True when the record has a content resolve, pending or done. It selects the check, the rows
    // carried and the action sent to the client.
    const bool content = (row->resolve.RSstate &
                          (ResolveKind::Pending(ResolveKind::Content) | ResolveKind::Done(ResolveKind::Content))) != 0;
    DmpResolve::PlannedMove m;
    m.work = row->yours;
    m.work2 = m.work;
    m.work2.WOdfile.Set(path);
    Error pe;
    if (content) {
        data->CheckMoveWithContent(m.work, m.work2, m.have, row->resolve, &pe);
        m.record = row->resolve;
        m.hasHave = true;
    } else {
        data->CheckMoveTarget(m.work, m.work2, m.record, &pe);
    }
    // Counts messages rather than testing for failure, so a warning from the check also stops the
    // move.
    if (pe.GetErrorCount()) {
        rh->ReportError(&pe);
        return;
    }
    // The row's record as it will stand after the move; it is written only by
    // serverResolvedMoveDone.
    m.record2 = row->resolve;
    m.record2.RShow = HowOfChoice(choice);
    SetDone(m.record2, ResolveKind::Move);
    StrBuf local, local2;
    if (!RhClientToLocal(rh, m.work.WOcfile, local, e) || !RhClientToLocal(rh, m.work2.WOcfile, local2, e)) return;
    // With content the action is "sync". Without it, an opened row that is a move/delete gives
    // "edit", and the rest "add".
    m.action.Set(content ? "sync" : m.work.WOaction == ActMoveDelete ? "edit" : "add");

    const DbSchemas &schemas = GetSchemas();
    StrBuf depotRec, integRec, workRec, haveRec;
    schemas.rev->Pack(&row->theirs, depotRec);
    schemas.resolve->Pack(&m.record, integRec);
    // record2 and work2 are packed into the plan itself, because the second step compares them
    // with what the client returns.
    schemas.resolve->Pack(&m.record2, m.packedRecord2);
    schemas.working->Pack(&m.work, workRec);
    schemas.working->Pack(&m.work2, m.packedWork2);
    rh->SetVar("path", local);
    rh->SetVar("path2", local2);
    rh->SetVar("action", m.action);
    if (content) rh->SetVar("force");
    rh->SetVar("clientFile", m.work2.WOcfile);
    rh->SetVar("depotFile", m.work2.WOdfile);
    rh->SetVar("type", DmvFileType::Fmt(m.work.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
    rh->SetVar("type2", DmvFileType::Fmt(m.work2.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
    if (rh->clientLevel >= ClientLevels::ResolveActions) rh->SetPerms(m.work2.WOtype, 0);
    if (rh->caller->HasClient() && (rh->caller->client.DOoptions & 0x40)) rh->SetVar("rmdir");
    if (rh->settings->Unicode()) rh->SetCharset(m.work);
    rh->SetVar("rUserResult", *answer);
    if (tagged) rh->SetVar("tag");
    rh->SetVar("depotRec", depotRec);
    rh->SetVar("integRec", integRec);
    rh->SetVar("integRec2", m.packedRecord2);
    rh->SetVar("workRec", workRec);
    rh->SetVar("workRec2", m.packedWork2);
    if (content) {
        schemas.have->Pack(&m.have, haveRec);
        rh->SetVar("haveRec", haveRec);
    }
    RhResolveProcedures *procs = RhResolveProcedures::Find(rh, e);
    if (!procs) return;
    RhSetResolveFunc2(rh, index, StepMoveDone, &depotRec);
    procs->Offer(index, StepMoveDone);
    rh->SetVar("confirm", "dm-ResolvedFile");
    rh->SetVar("confirm2", "server-ResolvedMoveDone");
    // The plan is stored in the row before the message goes out; the confirmation finds it there.
    m.sent = true;
    row->move = m;
    rh->InvokeFlowControlled("client-MoveFile");
}

void serverResolvedMoveDone(Rh *rh, Error *e) {
    const bool tagged = rh->GetVar("tag") != nullptr;
    DmResolveData *data = nullptr;
    DmpResolve *row = OfferedRow(rh, StepMoveDone, &data, e);
    if (!row) return;
    StrPtr *integRec2 = rh->GetVar("integRec2", e);
    if (e->Test()) return;
    StrPtr *workRec2 = rh->GetVar("workRec2", e);
    if (e->Test()) return;
    // A reference, so clearing sent below changes the row's own plan and not a copy.
    DmpResolve::PlannedMove &m = row->move;
    // Only the rows this command sent are written.
    if (!m.sent || *integRec2 != m.packedRecord2 || *workRec2 != m.packedWork2) {
        e->Set(MsgUserResolve::NotOffered) << StrNum(row->index);
        return;
    }
    // Cleared before the write, so one plan is applied at most once, even if the write fails.
    m.sent = false;
    DmMoveAckRow ack;
    ack.work = m.work;
    ack.work2 = m.work2;
    ack.action.Set(m.action);
    ack.resolve = m.record;
    ack.hasResolve = true;
    ack.have = m.have;
    ack.hasHave = m.hasHave;
    ack.resolve2 = m.record2;
    // Flushed at once rather than gathered with other moves, so an error is known before the
    // memory copies change.
    RhAddMoveBatch(rh, ack, false, e);
    if (!e->Test()) RhFlushMoveBatch(rh, 2, false, e);
    if (e->Test()) return;
    // The client path before the move: RenameWorking needs it to put the new row in place of the
    // old one.
    const StrBuf oldFile(m.work.WOcfile);
    row->resolve = m.record2;
    data->RenameWorking(oldFile, m.work2);
    const DmrWorking &w2 = m.work2;
    if (tagged) {
        rh->SetVar("clientFile", w2.WOcfile);
        rh->SetVar("depotFile", w2.WOdfile);
        if (StrPtr *p2 = rh->GetVar("path2")) rh->SetVar("path", *p2);
        rh->SetVar("action", DmvFmtAction(w2.WOaction, 1));
        rh->SetVar("change", DmvFmtChange(w2.WOchange));
        rh->SetVar("type", DmvFileType::Fmt(w2.WOtype, true));
        rh->SetVar("fromFile", m.work.WOdfile);
        rh->SetCharset(m.work);
        rh->Invoke("client-FstatInfo");
    } else {
        Error o;
        o.Set(MsgUserResolve::Outcome) << w2.WOdfile << DmvFmtIntegHow(HowMovedFrom, rh->HowTextLevel())
                                       << m.work.WOdfile;
        rh->ReportError(&o);
    }
    // These older clients were sent no permissions with the move, so a row marked tampered gets
    // them in a separate message.
    if (rh->clientLevel < ClientLevels::ResolveActions && w2.WOtampered) {
        StrBuf local;
        if (!RhClientToLocal(rh, w2.WOcfile, local, e)) return;
        rh->SetVar("path", local);
        rh->SetFileType(w2.WOtype, 0, 0);
        rh->SetPerms(w2.WOtype, 0);
        rh->SetCharset(w2);
        rh->Invoke("client-ChmodFile");
    }
}

}   // namespace

void dmResolvedFile(Rh *rh, Error *e) {
    StrPtr *confirm2 = rh->GetVar("confirm2", e);
    if (e->Test()) return;
    // The name only selects the handler. The handler passes its own step to OfferedRow, so a name
    // that does not fit the offer is refused there.
    const int step = RhResolveStepOf(*confirm2);
    if (step == StepContent) serverResolvedContent(rh, e);
    else if (step == StepFiletype) serverResolvedFiletype(rh, e);
    else if (step == StepCharset) serverResolvedCharset(rh, e);
    else if (step == StepTrait) serverResolvedTrait(rh, e);
    else if (step == StepBranch) serverResolvedBranch(rh, e);
    else if (step == StepBranchDone) serverResolvedBranchDone(rh, e);
    else if (step == StepDelete) serverResolvedDelete(rh, e);
    else if (step == StepDeleteDone) serverResolvedDeleteDone(rh, e);
    else if (step == StepMove) serverResolvedMove(rh, e);
    else if (step == StepMoveDone) serverResolvedMoveDone(rh, e);
    else e->Set(MsgUserResolve::UnknownStep) << *confirm2;
}
