// diff and diff2. diff compares workspace files with depot revisions: the
// server never reads the workspace, it asks the client about each file
// ("client-CheckFile") and streams the revision of a file that differs
// back to it ("client-OpenDiff/WriteDiff/CloseDiff") from the callback
// "server-DiffFile"; with -s the client's answer ("server-CmpFile") only
// decides whether the file is listed. diff2 compares two sets of depot
// revisions on the server.
#include <cstring>
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmdiff.h"
#include "lbr/lbr.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguserrevert.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphdiff.h"
#include "server/reports/userdiffmsg.h"
#include "support/msgsupport.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// The whole masked value must equal one of the three bases, so type bits outside the mask, such as
// 0x30, make no difference, while a mix like 0x10c0000 matches none of them.
bool UnicodeKind(int type) {
    int base = type & 0x10d0000;
    return base == 0x80000 || base == 0x1040000 || base == 0x1080000;
}
// One of the three bases UnicodeKind accepts, so a type that passes here passes there too.
bool Utf8Kind(int type) { return (type & 0x10d0000) == 0x1040000; }

// Sixteen zero bytes stand for "no digest stored"; callers then compute one from the archive or
// send none.
bool DigestSet(const unsigned char *d) {
    for (int i = 0; i < 16; i++)
        if (d[i]) return true;
    return false;
}

// The -s letters: the word the client is told and the query's mode.
struct ListLetter {
    char letter;
    // Travels to the client as "do" and comes back to serverCmpFile, which compares it literally.
    // A word changed here but not there would match no case, and its files would silently go
    // unlisted.
    const char *word;
    // Used as the query mode unless -f or a revision limit overrides it. CheckFile and the row
    // filter in userDiff still go by this field, even when the query itself ran as FORCE.
    int mode;
};
const ListLetter kLetters[] = {
    {'a', "any", DmDiffData::OPENED},        {'r', "reverts", DmDiffData::OPENED},
    {'b', "tampered", DmDiffData::TAMPERED}, {'c', "caret", DmDiffData::UNOPENED},
    {'d', "deletes", DmDiffData::UNOPENED},  {'e', "edits", DmDiffData::UNOPENED},
    {'l', "list", DmDiffData::UNOPENED},
};

// Every character of every -O value must be "d".
bool OutputFlags(Options &opts, bool &quietSame) {
    // With no -O the result is true and quietSame is left alone. "-Odd" passes as well, while
    // "-Odx" fails after quietSame was already set, so callers must give up on false.
    for (int i = 0; const StrPtr *o = opts.GetValue('O', 0, i); i++)
        for (int k = 0; k < o->Length(); k++) {
            if ((*o)[k] != 'd') return false;
            quietSame = true;
        }
    return true;
}

// Values are joined in the order given without a separator: -du -db becomes "ub". userDiff later
// searches this string for 'u' to pick the query mode.
void DiffFlags(Options &opts, StrBuf &flags) {
    for (int i = 0; const StrPtr *d = opts.GetValue('d', 0, i); i++) flags << *d;
}

// One workspace file: the client is asked about it, or (a client of
// level 0) sent the revision at once.
void CheckFile(Rh *rh, DmDiffData &dd, const DmpDiff &row, const ListLetter *list, bool binaryAsText,
               const StrPtr &diffFlags, bool quietSame, Error *fe) {
    StrBuf local;
    // A path that does not map to a local one ends this file only: the caller reports fe and goes
    // on with the next row.
    if (!RhClientToLocal(rh, row.cfile, local, fe)) return;
    // A copy, because the change and date may be replaced below while the row stays as the query
    // returned it.
    DmrRev rev = row.rev;
    std::unique_ptr<Lbr> lbr;
    StrBuf digest;
    // Implies a listing, so the listing branch returns before the code further down that needs an
    // open archive.
    const bool tampered = list && list->mode == DmDiffData::TAMPERED;
    if (!tampered) {
        // Both values must be present to replace the revision's own. The altered copy is used to
        // open the archive and is also what gets packed into depotRec, so serverDiffFile opens the
        // revision with the same change and date.
        if (row.change && row.date) {
            rev.REchange = row.change;
            rev.REdate = row.date;
        }
        lbr.reset(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_DIFF, fe));
        if (!lbr) return;
        // The archive is digested when no digest is stored, or when the client is below the
        // Utf8Files level and the revision is of the Utf8Kind type. Otherwise the stored digest
        // spares reading the contents.
        if (!DigestSet(rev.REdigest) || (rh->clientLevel < ClientLevels::Utf8Files && Utf8Kind(rev.REtype))) {
            rh->DigestLbrFile(lbr.get(), digest, fe);
            if (fe->Test()) return;
        } else {
            digest.Set(DmvFmtDigest(rev.REdigest));
        }
    } else {
        // Tampering is judged against the digest in the workspace record, so no archive is opened
        // and lbr stays null.
        digest.Set(DmvFmtDigest(row.work.WOdigest));
    }
    const int binaryRcs = Tunables::Get(TN_DIFF_BINARY_RCS);
    const bool newTypes = rh->FullFileTypes(Rh::LevelOf::Protocol);
    const bool tagged = rh->TaggedRows();
    if (list) {
        // "deletes" lists a file only when the client answers "missing", which needs no content
        // comparison, so the digest is left out.
        if (list->letter != 'd') rh->SetVar("digest", digest);
        rh->SetVar("do", list->word);
        rh->SetVar("path", local);
        rh->SetFileType(row.type, binaryAsText, binaryRcs);
        // The client's answer is routed to this callback. The name must be the one given to
        // SetFunc2 below, because serverCmpFile checks for it before it does anything else.
        rh->SetVar("confirm", "server-CmpFile");
        if (tagged) {
            rh->SetVar("tag", "");
            rh->SetVar("depotFile", rev.REdfile);
            // The opened-file letters, 'a' and 'r', report the revision in the working record; the
            // others report the one in the have record.
            rh->SetVar("rev", list->mode == DmDiffData::OPENED ? row.work.WOwrev : row.have.HArev);
            rh->SetVar("type2", DmvFileType::Fmt(row.type, newTypes));
        }
        rh->SetFunc2("server-CmpFile");
        rh->InvokeFlowControlled("client-CheckFile");
        return;
    }
    if (rh->clientLevel > LevelNone) {
        // The full revision record makes the round trip through the client, so the callback can
        // open the archive without running the query again.
        StrBuf depotRec;
        GetSchemas().rev->Pack(&rev, depotRec);
        if (tagged) {
            rh->SetVar("tag", "");
            rh->SetVar("depotFile", rev.REdfile);
            rh->SetVar("rev", rev.RErev);
            rh->SetVar("type2", DmvFileType::Fmt(row.type, newTypes));
            // serverDiffFile requires the variable to exist, but accepts it empty and then skips
            // the check of the echoed header.
            rh->SetVar("message", "");
        } else {
            Error header;
            dd.FmtHeader(row, local, newTypes, &header);
            StrBuf packed;
            header.Marshall2(packed);
            rh->SetVar("message", packed);
        }
        // The working record's charset takes precedence when the row has one, recognised by its
        // client path; otherwise the depot revision's is used. Rows of other types get no charset.
        if (UnicodeKind(row.type)) {
            if (row.work.WOcfile.Length()) rh->SetCharset(row.work);
            else rh->SetCharset(rev);
        }
        rh->SetVar("path", local);
        rh->SetFileType(row.type, binaryAsText, binaryRcs);
        rh->SetVar("depotRec", depotRec);
        rh->SetVar("digest", digest);
        rh->SetVar("confirm", "server-DiffFile");
        rh->SetVar("diffFlags", diffFlags);
        // Comes back as "output" and makes the callback drop a file whose status is "same".
        if (quietSame) rh->SetVar("output", "d");
        // The revision is bound into the token: the callback opens only
        // what was sent.
        rh->SetFunc2("server-DiffFile", 0, nullptr, &depotRec);
        rh->InvokeFlowControlled("client-CheckFile");
        return;
    }
    // With no question asked there is no answer to wait for, so the header goes out first and the
    // contents follow directly, whether or not the workspace file differs.
    if (rh->TaggedRows()) {
        rh->SetVar("depotFile", rev.REdfile);
        rh->SetVar("clientFile", local);
        rh->SetVar("rev", rev.RErev);
        rh->SetVar("type", DmvFileType::Fmt(row.type, newTypes));
        rh->Invoke("client-FstatInfo");
    } else {
        Error header;
        dd.FmtHeader(row, local, newTypes, &header);
        rh->ReportError(&header);
    }
    rh->SetVar("path", local);
    rh->SetFileType(row.type, binaryAsText, binaryRcs);
    rh->SetVar("diffFlags", diffFlags);
    StrRef handle("diff");
    rh->SendLbrFile(&handle, lbr.get(), &digest, rev.REsize, rev.REtype & 0x30, "client-OpenDiff", "client-WriteDiff",
                    "client-CloseDiff", fe);
}

}   // namespace

// Options, service and access checks come first and end the command on failure. After that each
// argument gets a query of its own, and each row of it goes through CheckFile. Errors of a single
// argument or file are reported and the loop moves on; errors in e stop the command.
void userDiff(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'d', 'f', 'm', 't', 'O', 's', LO_IGNORE_CHANGEVIEW};
    argList.Parse(codes, "d:fm#s:tO:", 0x2F, MsgUserDiff::DiffUsage, e);
    if (e->Test()) return;
    Options &opts = argList.opts;
    const bool force = opts['f'] != nullptr;
    const StrPtr *letter = opts['s'];
    // An -s with an empty value is not a listing, though it still counts for the client level test
    // below.
    const bool listing = letter && letter->Length();
    int max = 0;
    // -m has no effect on a listing: max stays 0 there.
    if (!listing && opts['m']) max = (int)opts['m']->Atoi64();
    const bool binaryAsText = opts['t'] != nullptr;
    const bool ignoreChangeView = opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    StrBuf diffFlags;
    DiffFlags(opts, diffFlags);
    bool quietSame = false;
    if (!OutputFlags(opts, quietSame)) {
        e->Set(MsgUserDiff::DiffUsage);
        return;
    }
    // Both options depend on the client's verdict about the file, which clients below LevelFirst
    // are not asked for.
    if ((letter || quietSame) && rh->clientLevel < LevelFirst) {
        e->Set(MsgUserRevert::NoDiffSupport);
        return;
    }
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->CheckService(
            listing ? SVCF_OWN_WORKSPACE | SVCF_META_READ : SVCF_OWN_WORKSPACE | SVCF_META_READ | SVCF_ARCHIVE_READ, e))
        return;
    // A graph workspace is handed over whole, after the checks above have passed and before an
    // argument is looked at.
    if (rh->caller && (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH)) return usergraphdiff(rh, e);

    const ListLetter *list = nullptr;
    if (listing) {
        // Only the first character of the value is compared, so "-sab" acts as "-sa".
        for (const ListLetter &l : kLetters)
            if (l.letter == (*letter)[0]) list = &l;
        if (!list) {
            e->Set(MsgUserDiff::DiffUsage);
            return;
        }
    }
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc; i++) {
        // argv can be null while argc is not. That case and an argument without text both end up
        // as a null arg.
        const StrPtr *arg = argList.argv ? &argList.argv[i] : nullptr;
        if (arg && !arg->Text()) arg = nullptr;
        // Each argument has its own error, so a bad one is reported and skipped while the rest
        // still run.
        Error ae;
        fileArgs.SetArg(arg, 10, &ae);
        if (ae.GetSeverity() < E_WARN) rh->CaptureShelves(fileArgs, nullptr, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        const bool limited = fileArgs.Limits().Count() > 0;
        int mode;
        // In a listing, -f or a revision limit widens the query to FORCE, but list->word still
        // decides what is shown. Without -s the first match wins: -f, then a shelf, then another
        // limit, then 'u' among the diff flags. So "-du file@=12", if that limit is a shelf, runs
        // as SHELF and not UNIFIED.
        if (list) mode = (force || limited) ? DmDiffData::FORCE : list->mode;
        else if (force) mode = DmDiffData::FORCE;
        else if (fileArgs.Limits().HasShelve()) mode = DmDiffData::SHELF;
        else if (limited) mode = DmDiffData::LIMITS;
        else mode = strchr(diffFlags.Text(), 'u') ? DmDiffData::UNIFIED : DmDiffData::OPENED;

        auto dd = std::make_unique<DmDiffData>(fileArgs, mode, max, ignoreChangeView, diffFlags, rh->peekLocks, e);
        // A warning from the query is reported and its rows are still read; anything more severe
        // ends the command.
        if (e->GetSeverity() > E_WARN) return;
        rh->ReportError(e);
        while (const DmpDiff *row = dd->NextFile()) {
            if (rh->IsTerminated()) break;
            // Goes by the letter's mode and not the query's, so "-sb -f" still passes over rows
            // that are not marked as tampered.
            if (list && list->mode == DmDiffData::TAMPERED && !row->work.WOtampered) continue;
            // Fresh for each row, so one unreadable file does not stop the others.
            Error fe;
            CheckFile(rh, *dd, *row, list, binaryAsText, diffFlags, quietSame, &fe);
            rh->ReportError(&fe);
        }
        // Called after the loop whether or not rows came; a missing argument is passed as an empty
        // string.
        if (!e->Test()) {
            StrRef none;
            dd->NoRows(arg ? *arg : none, e);
            rh->ReportError(e);
        }
        if (e->Test() || rh->IsTerminated()) return;
    }
    // The file checks were sent flow-controlled, so their acknowledgements are collected before
    // the command is released. The direct sends to a LevelNone client are not flow-controlled and
    // leave nothing to wait for.
    if (rh->clientLevel > LevelNone) rh->WaitFlowAcks();
    rh->Release(e);
}

// Second half of CheckFile: the client returns the variables it was sent together with a status.
// The bound record is checked and unpacked, the header or tagged row is written, and the revision
// is streamed unless the status is "same".
void serverDiffFile(Rh *rh, Error *e) {
    rh->CheckFunc2("server-DiffFile", e);
    if (e->Test()) return;
    StrPtr *path = rh->GetVar("path", e);
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    StrPtr *message = rh->GetVar("message", e);
    StrPtr *status = rh->GetVar("status", e);
    // The four lookups above share e, so one test covers them all. The three below are optional
    // and may be null.
    if (e->Test()) return;
    StrPtr *type = rh->GetVar("type");
    StrPtr *diffFlags = rh->GetVar("diffFlags");
    StrPtr *output = rh->GetVar("output");
    DmrRev rev;
    if (!rh->GetRecord(*depotRec, *GetSchemas().rev, &rev, e)) return;
    // The header the client echoes is never shown as ours: it is checked
    // to be a well-formed message and rebuilt from the bound revision.
    Error echoed;
    if (message->Length() && !echoed.UnMarshall2(*message)) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    const bool same = !strcmp(status->Text(), "same");
    // Under -Od an identical file yields nothing at all, not even its header.
    if (same && output && strchr(output->Text(), 'd')) return;
    const bool newTypes = rh->FullFileTypes(Rh::LevelOf::Protocol);
    StrRef noFlags("");
    const StrPtr &flags = diffFlags ? *diffFlags : noFlags;
    // Presence alone is the signal, since CheckFile sends the tag with an empty value.
    if (rh->GetVar("tag")) {
        StrPtr *type2 = rh->GetVar("type2");
        rh->SetVar("depotFile", rev.REdfile);
        rh->SetVar("clientFile", *path);
        rh->SetVar("rev", rev.RErev);
        // Prefers the type text CheckFile formatted from the row; the revision's own type is the
        // fallback.
        rh->SetVar("type", type2 ? *type2 : StrRef(DmvFileType::Fmt(rev.REtype, newTypes)));
        rh->EchoCharset();
        rh->Invoke("client-FstatInfo");
    } else {
        Error header;
        DmDiffHeader(rev, rev.REtype, *path, flags, newTypes, &header);
        rh->ReportError(&header);
    }
    // Without -Od an identical file still has its header or row shown by now; only the contents
    // are held back.
    if (same) return;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_DIFF, e));
    if (!lbr) return;
    rh->SetVar("path", *path);
    if (type) rh->SetVar("type", *type);
    rh->SetVar("diffFlags", flags);
    rh->EchoCharset();
    StrBuf digest(DmvFmtDigest(rev.REdigest));
    StrRef handle("diff");
    // A revision without a stored digest is sent with a null one here, while CheckFile computes
    // one from the archive before asking.
    rh->SendLbrFile(&handle, lbr.get(), DigestSet(rev.REdigest) ? &digest : nullptr, rev.REsize, rev.REtype & 0x30,
                    "client-OpenDiff", "client-WriteDiff", "client-CloseDiff", e);
}

// Turns the client's status into a yes or no for the "do" word. With "edits", for example,
// "exists" lists the file, while "same" and "missing" drop it.
void serverCmpFile(Rh *rh, Error *e) {
    rh->CheckFunc2("server-CmpFile", e);
    if (e->Test()) return;
    StrPtr *path = rh->GetVar("path", e);
    StrPtr *status = rh->GetVar("status", e);
    StrPtr *what = rh->GetVar("do", e);
    if (e->Test()) return;
    const StrPtr &s = *status, &w = *what;
    const bool same = s == "same", exists = s == "exists", missing = s == "missing";
    // Stays false for a word that matches no case, so such an answer prints nothing.
    bool listed = false;
    StrBuf state(s);
    if (w == "list") {
        listed = true;
        // "list" shows every file with its status, where "exists" is worded as "diff"; "same" and
        // "missing" go out unchanged.
        if (exists) state.Set("diff");
    } else if (w == "deletes") listed = missing;
    else if (w == "edits" || w == "caret") listed = exists;
    else if (w == "tampered" || w == "any") listed = !same;
    else if (w == "reverts") listed = same;
    if (!listed) return;
    if (rh->GetVar("tag")) {
        StrPtr *depotFile = rh->GetVar("depotFile");
        StrPtr *rev = rh->GetVar("rev");
        StrPtr *type2 = rh->GetVar("type2");
        // The tagged extras are copied only if they came back; path, status and "do" were required
        // above.
        if (depotFile) rh->SetVar("depotFile", *depotFile);
        rh->SetVar("clientFile", *path);
        if (rev) rh->SetVar("rev", *rev);
        if (type2) rh->SetVar("type", *type2);
        if (w == "list") rh->SetVar("status", state);
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    if (w == "list") line.Set(MsgUserDiff::ListedState) << state << *path;
    else line.Set(MsgUserDiff::ListedPath) << *path;
    rh->ReportError(&line);
}

namespace {

// The pair is compared as text.
bool Diffable(const DmpDiff2 &p, bool binaryAsText) {
    // -t overrides every type test. Without it both sides must be diffable as RCS text and agree
    // on being Unicode; 0x80000 against 0x1040000 agrees, because UnicodeKind accepts both.
    if (binaryAsText) return true;
    return DmvFileType::DiffableAsRcs(p.left.REtype) && DmvFileType::DiffableAsRcs(p.right.REtype) &&
           UnicodeKind(p.left.REtype) == UnicodeKind(p.right.REtype);
}

// The digest a pair is compared by: the stored one, or for a revision
// without one (or with keywords) the archive's.
bool PairDigest(Rh *rh, const DmrRev &r, Lbr *lbr, StrBuf &out, Error *e) {
    // userDiff2 repeats this test, negated, to decide which archives to open ahead on a replica.
    // The two must change together.
    if (DigestSet(r.REdigest) && !(r.REtype & 0x30)) {
        out.Set(DmvFmtDigest(r.REdigest));
        return true;
    }
    rh->DigestLbrFile(lbr, out, e);
    return !e->Test();
}

void SendPairTagged(Rh *rh, const DmpDiff2 &p) {
    const bool newTypes = rh->FullFileTypes(Rh::LevelOf::Api);
    // The first matching flag names the pair, so one with both CONTENT and TYPES set is reported
    // as "content". No flags at all means identical.
    const char *status = (p.flags & DmpDiff2::LEFT)      ? "left only"
                         : (p.flags & DmpDiff2::RIGHT)   ? "right only"
                         : (p.flags & DmpDiff2::CONTENT) ? "content"
                         : (p.flags & DmpDiff2::TYPES)   ? "types"
                                                         : "identical";
    rh->SetVar("status", status);
    // A one-sided pair sends only the fields of the side it has: "left only" carries depotFile,
    // rev and type but none of the fields ending in 2.
    if (!(p.flags & DmpDiff2::RIGHT)) {
        rh->SetVar("depotFile", p.left.REdfile);
        rh->SetVar("rev", p.left.RErev);
        rh->SetVar("type", DmvFileType::Fmt(p.left.REtype, newTypes));
    }
    if (!(p.flags & DmpDiff2::LEFT)) {
        rh->SetVar("depotFile2", p.right.REdfile);
        rh->SetVar("rev2", p.right.RErev);
        rh->SetVar("type2", DmvFileType::Fmt(p.right.REtype, newTypes));
    }
    rh->Invoke("client-FstatInfo");
}

}   // namespace

// Works out the two sides and the mapping between them, then walks the pairs. Contents are opened
// only for pairs flagged CONTENT, and their digests decide whether the difference stands before
// anything is printed.
void userDiff2(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'b', 'd', 'S', 'P', 'u', 'O', 't', 'q', LO_IGNORE_CHANGEVIEW};
    argList.Parse(codes, "b:d:F:O:P:qS:tu", Options::ANY, MsgUserDiff::Diff2Usage, e);
    if (e->Test()) return;
    Options &opts = argList.opts;
    const StrPtr *branch = opts['b'];
    const StrPtr *stream = opts['S'] ? opts['S'] : opts['F'];
    const StrPtr *parent = opts['P'];
    const bool quiet = opts['q'] != nullptr, binaryAsText = opts['t'] != nullptr, unified = opts['u'] != nullptr;
    const bool fFlag = opts['F'] != nullptr, ignoreChangeView = opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    StrBuf diffFlags;
    DiffFlags(opts, diffFlags);
    bool quietSame = false;
    if (!OutputFlags(opts, quietSame)) {
        e->Set(MsgUserDiff::Diff2Usage);
        return;
    }
    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (IsGraphDiff2(rh, argList.argc, argList.argv)) return usergraphdiff2(rh, e);
    // Declared out here because stream may point into it and must remain valid for as long as the
    // query uses it.
    StrBuf implied;
    bool streamImplied = false;
    // With neither -b nor a stream option, and at most one path, a stream workspace supplies its
    // own stream. Two paths are compared directly instead.
    if (rh->caller && rh->caller->client.DOstream.Length() && !branch && !stream && argList.argc <= 1) {
        implied.Set(rh->caller->client.DOstream);
        stream = &implied;
        streamImplied = true;
    }
    // The implied stream already counts here, so -P without -S is accepted in a stream workspace
    // given at most one path.
    if ((branch && stream) || (parent && !stream)) {
        e->Set(MsgUserDiff::Diff2Usage);
        return;
    }
    const int least = (branch || stream) ? 0 : 2;
    if (argList.argc > 2 || argList.argc < least) {
        e->Set(MsgSupport::OptionWrongCount);
        e->Set(branch   ? MsgUserDiff::Diff2BranchUsage
               : stream ? MsgUserDiff::Diff2StreamUsage
                        : MsgUserDiff::Diff2FilesUsage);
        return;
    }
    DmFileArgs left(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    DmFileArgs right(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    right.SetAltMessages();
    // Arguments are taken from the end: a single one is the right side and leaves the left null.
    const StrPtr *rightArg = argList.argc >= 1 ? &argList.argv[argList.argc - 1] : nullptr;
    const StrPtr *leftArg = argList.argc >= 2 ? &argList.argv[argList.argc - 2] : nullptr;
    // The right side goes first because the left takes over its maximum committed change. Swapping
    // the order would copy a limit that is not worked out yet.
    right.SetArg(rightArg, 7, e);
    if (!e->Test()) right.MaxCommitChange(e);
    if (!e->Test()) left.SetArg(leftArg, 7, e);
    if (!e->Test()) left.CopyMaxCommitChange(right);
    if (e->GetSeverity() >= E_WARN) return;
    e->Clear();
    // A branch or stream can supply the missing side; without one, both arguments need a path and
    // not just a revision.
    if (!branch && !stream && (!left.ArgLength() || !right.ArgLength())) {
        e->Set(MsgUserDiff::NeedPaths);
        return;
    }
    rh->CaptureShelves(left, &right, e);
    if (e->GetSeverity() >= E_WARN) return;
    e->Clear();
    DmDiff2Data dd(left, right, branch, stream, parent, quiet || quietSame, rh->apiLevel >= ClientLevels::TaggedDiff2,
                   rh->apiLevel >= ClientLevels::DifferingWording, fFlag, streamImplied, ignoreChangeView, e);
    if (e->Test()) return;
    const bool newTypes = rh->FullFileTypes(Rh::LevelOf::Api);
    // -u is expressed as a leading 'u' for the differ: with -db the flags become "ub".
    StrBuf uflags("u");
    uflags << diffFlags;
    StrRef no("no");
    const bool replica = rh->settings->GetReplicaFlags() != 0;
    while (DmpDiff2 *p = dd.NextPair()) {
        if (rh->IsTerminated()) break;
        std::unique_ptr<Lbr> a, b;
        StrBuf da, db;
        if (p->flags & DmpDiff2::CONTENT) {
            Error fe;
            a.reset(rh->OpenLbrFile(p->left, Rh::KEYWORDS_NONE, Rh::ACCESS_DIFF, &fe));
            if (a) b.reset(rh->OpenLbrFile(p->right, Rh::KEYWORDS_NONE, Rh::ACCESS_DIFF, &fe));
            // On a replica, an archive that PairDigest will have to read is opened through
            // OpenLbrOrFetch and closed again beforehand. The right side is tried only if the left
            // gave no error.
            if (replica && a && b) {
                if (!DigestSet(p->left.REdigest) || (p->left.REtype & 0x30))
                    if (rh->OpenLbrOrFetch(a.get(), 0, 1, nullptr, 0, &fe)) a->Close(&fe);
                if (!fe.Test() && (!DigestSet(p->right.REdigest) || (p->right.REtype & 0x30)))
                    if (rh->OpenLbrOrFetch(b.get(), 0, 1, nullptr, 0, &fe)) b->Close(&fe);
            }
            if (a && b && !fe.Test() && PairDigest(rh, p->left, a.get(), da, &fe) &&
                PairDigest(rh, p->right, b.get(), db, &fe))
                dd.CompareDigests(*p, da, db);
            // A pair that failed to open or digest is reported and skipped without a header.
            if (rh->ReportIfError(&fe)) continue;
        }
        // Read only after CompareDigests has had the pair, so that its verdict on the flags
        // counts.
        const bool same = !p->flags;
        if (rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedDiff2) {
            if (!(same && (quiet || quietSame))) SendPairTagged(rh, *p);
            continue;
        }
        const bool diffable = Diffable(*p, binaryAsText);
        // Only the left side is looked at. Diffable has already matched the kinds of both sides,
        // except under -t, where they may differ.
        const StrPtr *trans = UnicodeKind(p->left.REtype) ? nullptr : &no;
        Error fe;
        if (unified) {
            // Unified output passes over pairs that differ only in type or exist on one side
            // alone. The header is printed even under -q; only the body is held back.
            if (p->flags & DmpDiff2::CONTENT) {
                Error header;
                dd.FmtUnifiedHeader(*p, diffable, &header);
                rh->ReportError(&header);
                if (diffable && !quiet)
                    rh->DiffLbrFiles(trans, a.get(), b.get(), &da, &db, p->left.REtype & 0x30, uflags, &fe);
            }
        } else {
            // -q and -Od both hide the header of an identical pair, but only -q also suppresses
            // the body of a differing one.
            if (!(same && (quiet || quietSame))) {
                Error header;
                dd.FmtHeader(*p, newTypes, &header);
                rh->ReportError(&header);
            }
            if ((p->flags & DmpDiff2::CONTENT) && !quiet) {
                if (diffable) {
                    rh->DiffLbrFiles(trans, a.get(), b.get(), &da, &db, p->left.REtype & 0x30, diffFlags, &fe);
                } else {
                    Error line;
                    line.Set(MsgUserDiff::FilesDiffer);
                    rh->ReportError(&line);
                }
            }
        }
        rh->ReportError(&fe);
    }
    if (!e->Test()) {
        dd.NoRows(leftArg, rightArg, e);
        rh->ReportError(e);
    }
    if (e->Test() || rh->IsTerminated()) return;
    rh->Release(e);
}
