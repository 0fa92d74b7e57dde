// "reconcile" ("rec"), "clean" and "status": the workspace compared with
// the depot through a conversation with the client, which alone can see
// the workspace. The server lists what the have list and the opened files
// say is there; the client answers, per file, whether it is the same,
// changed or missing ("client-ReconcileEdit"), and walks its directories
// for files the depot does not know ("client-ReconcileAdd"). The last step
// opens the files (reconcile, status -A), restores the workspace (clean),
// takes matching revisions onto the have list (-k) or only shows them.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/ident/dmprotect.h"
#include "dm/streams/dmstream.h"
#include "dmc/files/dmreconcile.h"
#include "dmc/files/msgdmopen.h"
#include "dmc/files/msgdmreconcile.h"
#include "dmc/files/msgdmsync.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/rhdeliver.h"
#include "server/files/msguseropen.h"
#include "server/files/msguserreconcile.h"
#include "server/files/userreconcile.h"
#include "server/files/walkstart.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphopen.h"
#include "support/charset.h"
#include "support/protolevels.h"
#include "support/tunables.h"
#include "sys/pathsys.h"

namespace {

// Run installs the DmReconcileData among the handler's batches under this name, the client's
// callbacks find it there through DataOf, and ~Reconciler takes it out again. Nothing else may be
// stored under the name, since DataOf casts whatever it finds without a check.
const char *const DataName = "reconciledata";
// The right the found files are checked against goes in the callback's
// name, so the client cannot choose it.
const char *const AddsOpen = "server-ReconcileAdds/open";
const char *const AddsRead = "server-ReconcileAdds/read";

// Unset is tested before the bit, so a file whose type is not yet known does not count as
// exclusive, whatever bits the constant itself has.
bool Exclusive(int type) { return type != DmvFileType::Unset && (type & 0x40); }

// Null when no reconcile data is installed, with e set by then, so a callback that arrives outside
// a running Reconciler ends there. The pointer is borrowed: the batches own the data, and it must
// not be kept beyond the callback.
DmReconcileData *DataOf(Rh *rh, Error *e) {
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return nullptr;
    auto *d = static_cast<DmReconcileData *>(b->Procedure(DataName));
    if (!d) e->Set(MsgUserOpen::NoOpenData) << DataName;
    return d;
}

// Looks at n characters only, so the text needs no terminator at n. Three dots must fit within the
// bound: in "a..." (n is 4) they are found at i = 1, while "a.." has no wildcard.
bool HasWildcard(const char *s, int n) {
    for (int i = 0; i < n; i++)
        if (s[i] == '*' || (i + 2 < n && s[i] == '.' && s[i + 1] == '.' && s[i + 2] == '.')) return true;
    return false;
}

// The first line of a limit map that is no exclusion, when both its sides
// are single files.
ViewMapEntry *FileLine(ViewMap *limit) {
    // The first line that is not an exclusion decides. If it has a wildcard on either side the
    // answer is null at once, and later lines are not tried. FoundFile relies on this to tell one
    // file from a pattern.
    if (!limit) return nullptr;
    for (int i = 0; i < limit->Count(); i++) {
        ViewMapEntry *line = limit->GetEntry(i);
        if (!line || line->Type() == MapExclude) continue;
        if (line->Half(0).HasWild() || line->Half(1).HasWild()) return nullptr;
        return line;
    }
    return nullptr;
}

// What a move-matching callback's token covers: the deleted row and the
// added rows offered for it, so that a reply pairs only those.
StrBuf MatchBound(int key, const std::vector<int> &offered) {
    // Key 4 with rows 7 and 9 offered gives "key:4:7,9,". The text is compared as a whole when the
    // reply comes, so the order of the rows counts as well as their numbers, and both ends must
    // build it here.
    StrBuf b;
    b << "key:" << key << ":";
    for (int i : offered) b << i << ",";
    return b;
}

// The rows a reply names as offered ("index"N), read back for its token.
std::vector<int> OfferedIn(Rh *rh) {
    // Reading stops at the first number that is absent, so the sender must count the offers from 0
    // without gaps. The order read is the order sent, as MatchBound needs. The plain "index" of a
    // reply, the client's choice, is a separate variable and is not read here.
    std::vector<int> out;
    for (int i = 0;; i++) {
        StrPtr *v = rh->GetVar("index", i);
        if (!v) break;
        out.push_back(v->Atoi());
    }
    return out;
}

// One run of the command. The public fields are the options, set by the caller before Run; the
// private ones are working state. Results do not come back through return values: the client's
// replies enter the server callbacks below, which alter the rows in the installed data while this
// object waits for acknowledgements.
class Reconciler {
public:
    Reconciler(Rh *handler, int count, StrPtr *list) : rh(handler), argc(count), argv(list) {}
    // Removes the data on every way out of Run once it was installed, so a callback that comes
    // later finds none. The error is a local one because a destructor has nobody to hand it to.
    ~Reconciler() {
        if (installed) {
            Error e;
            if (RhBatches *b = RhBatches::Of(rh, &e)) b->SetProcedure(DataName, nullptr);
        }
    }
    Reconciler(const Reconciler &) = delete;
    Reconciler &operator=(const Reconciler &) = delete;

    void Run(Error *e);

    int change = 0;
    bool preview = false, clean = false, status = false, localSyntax = false;
    bool deletes = false, edits = false, adds = false;
    bool keep = false, modTime = false, force = false, noIgnore = false;
    bool moveDetect = false, quiet = false, summary = false, listOpened = false;
    bool bypassExclusive = false, switchMode = false;
    // Borrowed from the parsed arguments, which must outlive Run. Null means that no change was
    // named, which is different from a named change that parses to 0: Finish filters the opened
    // files by change only when this is set.
    const StrPtr *changeText = nullptr;
    StrBuf os;

private:
    void ScanArgs(Error *e);
    void CheckFiles(Error *e);
    void CheckOpenLimit(Error *e);
    void FindAdds(Error *e);
    void CheckOpens(Error *e);
    void MatchDigests(Error *e);
    void Finish(Error *e);
    void FinishRow(DmReconcileRow &row, int level, bool tagged, Error *e);
    bool RelativePath(const DmReconcileRow &row, const StrPtr &local, StrBuf &out);
    void Report(Error *msg) { rh->ReportError(msg); }

    Rh *rh;
    int argc;
    StrPtr *argv;
    // The right the arguments are checked against. Run settles it before building the DmFileArgs,
    // and FindAdds later picks the callback's name by it, so both halves of the command apply the
    // same right.
    DmRight argsFlags = PB_OPEN;
    int charset = 0;
    // Each argument is tried on trialArgs first. One that fails there is reported and dropped
    // before fileArgs, which the later steps go on using, has seen it.
    std::unique_ptr<DmFileArgs> fileArgs, trialArgs;
    // Borrowed. ScanArgs builds the object in "owned"; Run takes this pointer and then moves the
    // ownership to the batches, after which "owned" is empty and only "data" may be used.
    DmReconcileData *data = nullptr;
    std::unique_ptr<DmReconcileData> owned;
    bool installed = false;
    std::unique_ptr<PathSys> pathSys;
    int maxTextSize = 0, checkLinksMode = 0;
    StrBuf stream;
    // processed counts the rows FinishRow took up, successful or not, and decides whether "no
    // files" is reported. moveAdds counts the rows put in the integration batch, so that Finish
    // flushes that batch only when something was added.
    int processed = 0, moveAdds = 0;
};

// The order is fixed: ScanArgs collects the rows, CheckFiles and FindAdds let the client correct
// and extend them, CheckOpens and MatchDigests judge the result, and Finish acts on it. An error
// before Finish ends the run with no row acted on.
void Reconciler::Run(Error *e) {
    // Opening files needs the open right. Clean, preview and -k open nothing, so the read right is
    // enough for them.
    argsFlags = clean || preview || keep ? PB_READ : PB_OPEN;
    fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, argsFlags, e);
    if (e->Test()) return;
    trialArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, argsFlags, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    const StrPtr &client = caller->ClientName();
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    if (changeText) {
        DmvParseChange(change, *changeText, e);
        if (e->Test()) return;
        // A parsed change of 0 has no owner to check and is not logged; the files then go to
        // change 0, the default of the field.
        if (change) {
            rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
            if (e->Test()) return;
            rh->dm->LogChange(change);
        }
    }
    charset = rh->ClientCharset();
    // An unknown or out of range character set falls back to 0, so the data object gets a valid
    // index.
    if (charset < 0 || charset >= CharSetApi::Count()) charset = 0;
    // Moves are sought only when both adds and deletes are wanted, since a move pairs one of each.
    // Both tunables must be nonzero too: a match threshold of 0 turns detection off here instead
    // of accepting every pair.
    moveDetect = adds && deletes && !clean && !summary && !keep && rh->clientLevel >= ClientLevels::ReconcileMoves &&
                 rh->apiLevel >= ClientLevels::ReconcileMoves && Tunables::Get(TN_RUN_MOVE_ALLOW) &&
                 Tunables::Get(TN_DM_STATUS_MATCHLINES);

    ScanArgs(e);
    if (e->Test()) return;
    // The data must be installed before CheckFiles sends its first message, because the replies
    // look it up by name while this function is still waiting in the steps below.
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    data = owned.get();
    b->SetProcedure(DataName, std::move(owned));
    installed = true;
    CheckFiles(e);
    // The limit on opened files is tested twice. The first test stops an oversized request before
    // the client is made to walk its directories; the second counts the rows that walk has added.
    if (!e->Test()) CheckOpenLimit(e);
    if (!e->Test()) FindAdds(e);
    if (!e->Test()) CheckOpenLimit(e);
    if (!e->Test()) CheckOpens(e);
    if (!e->Test()) MatchDigests(e);
    if (e->Test()) return;
    Finish(e);
}

void Reconciler::CheckOpenLimit(Error *e) { rh->caller->CheckLimit(DbKeepAlive::OpenFiles, data->RowCount(), e); }

// Turns each argument into a limit map and rows in the data. A bad argument is reported and
// skipped, and the others still count; only a failure of the shared objects or of AddArg ends the
// scan.
void Reconciler::ScanArgs(Error *e) {
    owned = std::make_unique<DmReconcileData>(*fileArgs, change, (edits || deletes) && !clean && !keep, edits, deletes,
                                              clean, charset, bypassExclusive, switchMode);
    pathSys = PathSys::Create(os, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    // Without arguments the loop still runs once, with a null arg standing for everything under
    // the working directory.
    const int count = argc ? argc : 1;
    for (int i = 0; i < count; i++) {
        const StrPtr *arg = argc ? &argv[i] : nullptr;
        StrBuf local;
        int localPrefix = 0, summarySlash = 0;
        bool starInName = false, plain = false;
        if (arg) {
            pathSys->SetLocal(caller->cwd, *arg);
            local.Set(*pathSys);
            const char *slash = strrchr(arg->Text(), '/');
            const char *last = slash ? slash + 1 : arg->Text();
            int dirLen = (int)(last - arg->Text());
            starInName = strchr(last, '*') != nullptr;
            plain = !HasWildcard(last, (int)strlen(last)) && !memchr(arg->Text(), '*', (size_t)dirLen);
        } else {
            pathSys->SetLocal(caller->cwd, StrRef("..."));
            local.Set(*pathSys);
            // With "/ws/a/..." (9 characters) the prefix is 6, so output paths begin after the
            // last slash, and the summary slash is 5, the position of that slash itself.
            localPrefix = local.Length() - 3;
            if (summary) summarySlash = local.Length() - 4;
        }
        // Arguments in depot or client syntax begin with "//" and have no text in the local path
        // to line up with, so their prefix and summary slash stay 0 and paths are shown whole.
        if (arg && strncmp(arg->Text(), "//", 2)) {
            if (summary && !plain) {
                // The slash before the component of the first wildcard.
                const char *t = local.Text();
                int first = -1;
                for (int k = 0; t[k]; k++)
                    if (t[k] == '*' || !strncmp(t + k, "...", 3)) {
                        first = k;
                        break;
                    }
                // In "/ws/src/f*.c" the first wildcard is at 9 and the search goes back to the
                // slash at 7. That equals the length of "/ws/src", which FindAdds compares with
                // the directory it sends.
                if (first > 0) {
                    int k = first;
                    while (k > 0 && t[k] != '/') k--;
                    summarySlash = k;
                }
            }
            if (status || localSyntax) {
                // Where the argument's own text begins in the local path.
                int p = local.Length() - 1, q = arg->Length() - 1;
                const char *lt = local.Text(), *at = arg->Text();
                while (p >= 0 && q >= 0 && (lt[p] == at[q] || (at[q] == '/' && lt[p] == '\\'))) {
                    p--;
                    q--;
                }
                localPrefix = q < 0 ? p + 1 : p + 2;
                if (localPrefix < 0) localPrefix = 0;
            }
        }
        // Patterns are set with 1 and plain names with 2, or 3 under force. serverReconcileAdds
        // makes the same choice between 2 and 3 for the files the client finds, so an argument and
        // a found file are held to the same rule for wildcard characters in names.
        int syntax = plain ? (force ? 3 : 2) : 1;
        const StrPtr &text = arg ? *arg : local;
        Error te;
        trialArgs->SetArg(&text, syntax, &te);
        // The general message about wildcards in an added name is exchanged for this command's
        // own, which names the argument as the user typed it.
        if (te.Test() && te.CheckId(MsgVocab::AddWildcards)) {
            te.Clear();
            te.Set(MsgUserReconcile::WildcardName) << text;
        }
        if (te.GetSeverity() >= E_WARN) {
            rh->ReportError(&te);
            continue;
        }
        // The same call again, now on the real object. Its errors are moved out of e before being
        // reported, since an error left in e would end the whole scan instead of this argument.
        fileArgs->SetArg(&text, syntax, e);
        if (e->GetSeverity() >= E_WARN) {
            Error w = *e;
            e->Clear();
            rh->ReportError(&w);
            continue;
        }
        e->Clear();
        if (adds && (!arg || strstr(arg->Text(), "..."))) {
            // The walk starts from the working directory, which must
            // itself make a valid pattern.
            Error ce;
            if (!CheckWalkStart(caller->cwd, &ce)) {
                rh->ReportError(&ce);
                continue;
            }
        }
        // Stays 0 unless a summary is wanted for a pattern. A nonzero depth or the listing of
        // opened files makes the next to last flag given to AddArg true.
        int depth = 0;
        if (summary && !plain) {
            std::unique_ptr<MapStrings> fixed(fileArgs->LimitMap()->Strings(1));
            for (int k = 0; k < fixed->Count(); k++) {
                StrRef prefix;
                int flag = 0;
                fixed->Get(k, prefix, flag);
                if (!flag) continue;
                // Slashes after the first component, up to a wildcard.
                const char *t = prefix.Text();
                // The count begins after the client's name. For "//ws/src/lib/..." start stops at
                // 4, the slashes at 8 and 12 are counted and the depth becomes 3. The deepest line
                // of the map wins, so one argument over several view lines gets a single depth.
                int n = prefix.Length(), start = 2;
                while (start < n && t[start] != '/') start++;
                int slashes = 0;
                for (int j = start + 1; j < n; j++) {
                    if (!strncmp(t + j, "...", 3) || !strncmp(t + j, "%%", 2)) break;
                    if (t[j] == '/') slashes++;
                }
                if (1 + slashes > depth) depth = 1 + slashes;
            }
        }
        owned->AddArg(*fileArgs, localPrefix, summarySlash, starInName, depth, depth > 0 || listOpened, arg, e);
        if (e->Test()) return;
    }
}

// Asks the client about each listed row and waits for the verdicts, which serverReconcileFile
// writes into the rows. Nothing is asked when only adds are wanted, nor for -k, which compares
// contents on the server instead.
void Reconciler::CheckFiles(Error *e) {
    if ((!edits && !deletes) || keep) return;
    data->Rewind();
    int index = 0;
    bool sent = false;
    for (DmReconcileRow &row : data->Results()) {
        // The index is the row's position and comes back in the reply for GetRow. It is advanced
        // before anything can skip the row, so skipped rows still count, and the rows must not be
        // sorted or removed until the replies are in.
        const int i = index++;
        if (rh->IsTerminated()) break;
        // full asks for a comparison of content, for files that are not opened. exists covers a
        // file opened for delete that may be present again in the workspace: there only its
        // presence matters, so no digest is sent.
        bool full = edits && !row.opened;
        bool exists = row.opened && row.w.WOaction == ActDelete && edits;
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, row.file, local, &le)) {
            rh->ReportError(&le);
            continue;
        }
        if (full) {
            const bool utf8 = (row.rev.REtype & DmvFileType::KindMask) == 0x1040000;
            // The archive is read only for a digest the revision lacks.
            if (!DmvDigest::IsSet(row.rev.REdigest) || (rh->clientLevel < ClientLevels::Utf8Files && utf8)) {
                // The digest is written into the row itself, not only into the message, so
                // MatchDigests later uses the same value. An archive that cannot be read costs
                // this one file, which is reported and not sent to the client.
                Error ae;
                std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(row.rev, Rh::KEYWORDS_FULL, Rh::ACCESS_RECONCILE, &ae));
                StrBuf hex;
                if (lbr && !ae.Test()) rh->DigestLbrFile(lbr.get(), hex, &ae);
                if (!ae.Test()) DmvDigest::ParseHex(row.rev.REdigest, hex, &ae);
                // Closed with an error object of its own, so trouble in closing neither hides nor
                // replaces the outcome of the digest.
                if (lbr) {
                    Error ce;
                    lbr->Close(&ce);
                }
                if (ae.Test()) {
                    rh->ReportError(&ae);
                    continue;
                }
            }
            StrBuf hex;
            DmvDigest::FmtHex(row.rev.REdigest, hex);
            rh->SetVar("digest", hex);
            int t = row.rev.REtype;
            if ((t & 0x10000) && (t & DmvFileType::KindMask) != 0xd0000 && row.rev.REsize >= 0)
                rh->SetVar("fileSize", StrNum(row.rev.REsize));
            // The have list's time is preferred, and the revision's date stands in when that time
            // is 0.
            if (modTime) rh->SetVar("time", StrNum((int64_t)(row.haveTime ? row.haveTime : row.rev.REdate)));
        }
        // The request must agree with what serverReconcileFile accepts. With edits and deletes
        // both wanted, an unopened file gives "all" and one opened for edit gives "deletes"; with
        // edits alone the unopened file gives "edits" and the one opened for edit "unsupported",
        // which the callback turns into no action.
        const char *what = full && deletes ? "all" : full || exists ? "edits" : deletes ? "deletes" : "unsupported";
        rh->SetVar("do", what);
        rh->SetFunc2("server-ReconcileFile");
        rh->SetVar("path", local);
        rh->SetFileType(row.fileType, 0, 0);
        rh->SetVar("index", StrNum(i));
        rh->SetVar("handle", "reconcile");
        rh->SetVar("confirm", "server-ReconcileFile");
        rh->SetCharset(row.rev);
        rh->InvokeFlowControlled("client-ReconcileEdit");
        sent = true;
    }
    // The rows are complete only when all the replies have been handled, and the steps after this
    // one read them. With nothing sent there is nothing to wait for.
    if (sent) rh->WaitFlowAcks();
    if (e->Test() || rh->IsTerminated()) rh->Invoke("client-ReconcileFlush");
}

// Sends the client one request per starting directory, together with the view lines it needs to
// pick files by itself. The answers come to serverReconcileAdds, or to serverReconcileHave for -k.
void Reconciler::FindAdds(Error *e) {
    if (!adds) return;
    data->Rewind();
    const char *callback = keep ? "server-ReconcileHave" : argsFlags == PB_OPEN ? AddsOpen : AddsRead;
    for (int a = 0; a < data->ArgCount(); a++) {
        DmReconcileArg *entry = data->GetArg(a);
        ViewMap &map = entry->map;
        if (!map.Count()) continue;
        std::unique_ptr<MapStrings> fixed(map.Strings(1));
        std::vector<StrBuf> sent;
        for (int k = 0; k < fixed->Count(); k++) {
            StrRef text;
            int flag = 0;
            fixed->Get(k, text, flag);
            StrBuf dir;
            // A pattern is cut back to its directory and the trailing slash dropped, unless that
            // slash is all there is: the fixed text "//ws/src/f" of a pattern becomes "//ws/src".
            // Without a wildcard the whole text stays and names a single file.
            const char *cut = text.Text() + text.Length();
            if (flag || entry->starInName)
                while (cut > text.Text() && cut[-1] != '/') cut--;
            dir.Set(text.Text(), (int)(cut - text.Text()));
            if ((flag || entry->starInName) && dir.Length() > 1 && dir.Text()[dir.Length() - 1] == '/')
                dir.SetLength(dir.Length() - 1);
            Error le;
            StrBuf localDir;
            if (!RhClientToLocal(rh, dir, localDir, &le)) {
                rh->ReportError(&le);
                continue;
            }
            // Several view lines can start inside one another, and walking both would report files
            // twice. A directory under one already sent is left out; the test works in that
            // direction only, so a parent that comes after its child is still walked. The clearing
            // drops what a failed path object may have left in le.
            if (fixed->Count() > 1) {
                bool under = false;
                for (const StrBuf &s : sent) {
                    std::unique_ptr<PathSys> p = PathSys::Create(os, &le);
                    if (!p) break;
                    p->Set(localDir);
                    if (p->IsUnder(s)) under = true;
                }
                le.Clear();
                if (under) continue;
                sent.push_back(localDir);
            }
            rh->SetFunc2(callback);
            // Without a wildcard the client is asked about that one path and walks nothing, so the
            // traversal and summary settings do not apply.
            if (flag) {
                rh->SetVar("traverse", 1);
                if (summary) {
                    rh->SetVar("summary", 1);
                    // For "/ws/..." the summary slash is 3. If the view line starts at
                    // "/ws/src/lib", of length 11, the walk begins below the level being summed
                    // up, and the client is told to leave out the current directory. When the
                    // lengths agree it is not.
                    if (entry->summarySlash && entry->summarySlash != localDir.Length()) rh->SetVar("skipCurrent");
                }
            }
            if (force) rh->SetVar("force");
            if (noIgnore) rh->SetVar("skipIgnore");
            if (argsFlags == PB_READ) rh->SetVar("nodm");
            rh->SetVar("dir", localDir);
            if (keep) rh->SetVar("sendDigest");
            rh->SetVar("handle", "reconcile");
            rh->SetVar("confirm", keep ? "server-ReconcileHave" : "server-ReconcileAdds");
            // The lines go out in reverse numbering: of three, entry 0 becomes mapTable2 and entry
            // 2 becomes mapTable0. The sign in front gives the kind of line: none for an include,
            // "-" for an exclusion, "+" for an overlay. Order matters in a view, so the numbers
            // must be kept reversed as a whole.
            int n = map.Count();
            for (int m = 0; m < n; m++) {
                ViewMapEntry *line = map.GetEntry(m);
                StrBuf value;
                switch (line->Type()) {
                case MapInclude: break;
                case MapExclude: value.Set("-"); break;
                case MapOverlay: value.Set("+"); break;
                default: value.Append(StrRef(&"$@&"[0], 1)); break;
                }
                Error pe;
                StrBuf pattern;
                if (!RhClientToLocal(rh, line->Half(1).Text(), pattern, &pe)) continue;
                value.Append(pattern);
                StrBuf name;
                name << "mapTable" << (n - 1 - m);
                rh->SetVar(name, value);
            }
            // Gives the client the names just below the walked directory that the server already
            // knows. With dir "//ws/src", the entry "//ws/src/lib/x" yields "lib"; "//ws/srcs/x"
            // shares the text but fails the test for a slash at that position.
            if (flag && summary) {
                int d = 0;
                for (const StrBuf &s : data->SummaryDirs()) {
                    if (s.Length() <= dir.Length() + 1 || StrPtr::SCompareN(dir, s) || s.Text()[dir.Length()] != '/')
                        continue;
                    const char *comp = s.Text() + dir.Length() + 1;
                    const char *end = strchr(comp, '/');
                    StrBuf name;
                    name << "depotDirs" << d++;
                    rh->SetVar(name, StrRef(comp, end ? (int)(end - comp) : (int)strlen(comp)));
                }
                // The number advances only after a path was translated, so the names sent are
                // consecutive even when some opened file has no local path.
                int o = 0;
                for (const DmReconcileOpened &op : data->Opened()) {
                    Error oe;
                    StrBuf path;
                    if (!RhClientToLocal(rh, op.w.WOcfile, path, &oe)) continue;
                    StrBuf name;
                    name << "depotFiles" << o++;
                    rh->SetVar(name, path);
                }
            }
            rh->InvokeFlowControlled("client-ReconcileAdd");
            // Each walk is finished before the next is sent, because the callbacks add rows and
            // sort them. Positions taken before this point no longer hold, hence the rewind.
            rh->WaitFlowAcks();
            data->Rewind();
            if (rh->IsTerminated()) {
                rh->Invoke("client-ReconcileFlush");
                return;
            }
        }
    }
    rh->Invoke("client-ReconcileFlush");
    (void)e;
}

// The head and lock check comes first, and exclusive files are looked at only if it succeeded. For
// -k no file is opened, so neither applies.
void Reconciler::CheckOpens(Error *e) {
    if (keep) return;
    data->CheckHeadAndLocks(*fileArgs, clean, e);
    if (!e->Test()) data->CheckExclusive(*fileArgs, preview || clean, e);
}

// Offers each deleted row to the client together with the added rows that could be its new place.
// serverMatchDigest handles the reply and may follow it with a content comparison; the pairing
// itself is done in PairMatchReply.
void Reconciler::MatchDigests(Error *) {
    if (keep || !moveDetect) return;
    data->PrepareMoves();
    const int64_t matchSize = Tunables::Get(TN_DM_STATUS_MATCHSIZE);
    // The cursor doubles as the row's number: NextDeleted leaves in it the position that goes out
    // as "key" and that the reply hands to GetRow. The rows must keep their places until the
    // matching is over. ai works the same way for the added rows.
    int di = 0;
    while (DmReconcileRow *d = data->NextDeleted(&di)) {
        StrBuf from;
        Error le;
        if (!RhClientToLocal(rh, d->file, from, &le)) {
            rh->ReportError(&le);
            continue;
        }
        StrBuf hex;
        DmvDigest::FmtHex(d->rev.REdigest, hex);
        std::vector<int> offered;
        int ai = 0;
        while (DmReconcileRow *a = data->NextAddedMatch(&ai, matchSize)) {
            StrBuf to;
            Error te;
            if (!RhClientToLocal(rh, a->file, to, &te)) continue;
            // Numbers are taken from the size of offered, so a candidate whose path cannot be
            // translated leaves no gap. OfferedIn stops at the first gap, and a gap would make the
            // rebuilt token differ from the one sent.
            StrBuf name;
            name << "toFile" << (int)offered.size();
            rh->SetVar(name, to);
            name.Clear();
            name << "index" << (int)offered.size();
            rh->SetVar(name, StrNum(ai));
            offered.push_back(ai);
        }
        // Nothing was set for the message yet at this point, so leaving here carries no variables
        // over to the next file.
        if (offered.empty()) continue;
        rh->SetFileType(d->fileType, 0, 0);
        rh->SetVar("digest", hex);
        rh->SetVar("fileSize", StrNum(d->rev.REsize));
        rh->SetCharset(d->rev);
        rh->SetVar("confirm", "server-MatchDigest");
        rh->SetVar("fromFile", from);
        rh->SetVar("key", StrNum(di));
        // Ties the reply to this key and these candidates. PairMatchReply builds the same text
        // from the reply's own variables, and the check fails if the client changed any of them.
        const StrBuf bound = MatchBound(di, offered);
        rh->SetFunc2("server-MatchDigest", 0, nullptr, &bound);
        rh->InvokeFlowControlled("client-ExactMatch");
        // The answer (and its content pass) comes before the next deleted
        // file's offers, so a file paired is offered no more.
        rh->WaitFlowAcks();
    }
}

// Drops the part of the path the user did not type, as ScanArgs measured it for the row's
// argument. With prefix 4, "/ws/src/a.c" becomes "src/a.c". A prefix beyond the end of this path
// is taken as 0 and the path is shown whole.
bool Reconciler::RelativePath(const DmReconcileRow &row, const StrPtr &local, StrBuf &out) {
    DmReconcileArg *a = data->GetArg(row.argIndex);
    int p = a ? a->localPrefix : 0;
    if (p < 0 || p > local.Length()) p = 0;
    out.Set(StrRef(local.Text() + p, local.Length() - p));
    return true;
}

// Walks the settled rows and lets FinishRow act on each, then flushes what the client's
// confirmations have gathered. The stream, text size and link mode are read once here because they
// are the same for all the rows.
void Reconciler::Finish(Error *e) {
    data->Rewind();
    maxTextSize = Tunables::Get(TN_FILETYPE_MAXTEXTSIZE);
    // Values 1 and 4 hold even under force, 2 and 3 only without it, and anything else switches
    // the check off. With 2 and force the mode is 0, and client-CheckFile is sent without the link
    // variables.
    int links = Tunables::Get(TN_FILESYS_CHECKLINKS);
    checkLinksMode = links == 1 || links == 4 ? links : (links == 2 || links == 3) && !force ? links : 0;
    const StrPtr &clientStream = rh->caller->client.DOstream;
    stream.Set(clientStream);
    // A virtual stream is replaced by the stream it resolves to, so the comparison in FinishRow is
    // made with the path the files really have. A name with "@" is left as it is, and the part
    // from "@" on is cut off where it is compared.
    if (!clientStream.IsEmpty() && !strchr(clientStream.Text(), '@')) {
        DmrStream st;
        if (rh->dm->ResolveVirtualStream(clientStream, st, e)) stream.Set(st.STstream);
        if (e->Test()) return;
    }
    const int level = rh->ActionTextLevel();
    const bool tagged = rh->TaggedRows();

    if (listOpened) {
        for (const DmReconcileOpened &op : data->Opened()) {
            if (changeText && op.w.WOchange != change) continue;
            Error le;
            StrBuf local, rel;
            if (!RhClientToLocal(rh, op.w.WOcfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            // RelativePath reads nothing of a row but its argument number, so an otherwise empty
            // row is enough for an opened file, which has no row of its own here.
            DmReconcileRow probe;
            probe.argIndex = op.argIndex;
            RelativePath(probe, local, rel);
            if (tagged) {
                rh->SetVar("depotFile", op.w.WOdfile);
                rh->SetVar("clientFile", local);
                rh->SetVar("localFile", rel);
                rh->SetVar("workRev", DmvFmtRev(op.w.WOwrev));
                rh->SetVar("action", DmvFmtAction(op.w.WOaction, level));
                rh->SetVar("change", DmvFmtChange(op.w.WOchange));
                rh->SetVar("type", DmvFileType::Fmt(op.w.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
                rh->Invoke("client-FstatInfo");
            } else if (!quiet) {
                Error msg;
                DmReconcileData::ReportOpened(rel, op.w, level, &msg);
                Report(&msg);
            }
        }
    }

    while (DmReconcileRow *row = data->NextRow()) {
        if (e->Test() || rh->IsTerminated()) break;
        FinishRow(*row, level, tagged, e);
    }
    if (!quiet && !processed && !e->Test()) {
        Error msg;
        // The argument is named in the message only when there was exactly one; with none or
        // several no single name would be right.
        DmReconcileData::ReportNoFiles(argc == 1 ? &argv[0] : nullptr, &msg);
        Report(&msg);
    }
    if (e->Test() || rh->IsTerminated()) {
        // The batches must be flushed even after a failure, but into a scratch error, so that the
        // first error in e is the one the user sees.
        Error scratch;
        if (keep) RhFlushSyncBatch(rh, 0, &scratch);
        else RhFlushOpenBatch(rh, 0, bypassExclusive, &scratch);
        if (moveAdds) RhFlushIntegBatch(rh, 0, &scratch);
    } else {
        // The confirmations of the files sent out must have arrived before the flush, as they are
        // what fills the batch. The integration batch follows the open batch and is left alone if
        // that one failed.
        rh->WaitFlowAcks();
        if (keep) RhFlushSyncBatch(rh, 0, e);
        else RhFlushOpenBatch(rh, 0, bypassExclusive, e);
        if (moveAdds && !e->Test()) RhFlushIntegBatch(rh, 0, e);
    }
    // Reservations of files that did not end up opened go back.
    if (!data->ExclusiveFiles().empty() && rh->services)
        rh->services->CleanExclusiveLocks(data->ExclusiveFiles(), rh->caller->ClientName(), rh->caller->user.USuser);
}

// Reports one row and, unless it is a preview, carries it out. There are three separate paths: -k
// records the file as had, clean puts the workspace right, and the rest opens the file. The code
// of the row says whether it may go ahead; a row that may not is reported and nothing more.
void Reconciler::FinishRow(DmReconcileRow &row, int level, bool tagged, Error *e) {
    DmrWorking &w = row.w;
    DmAction act = w.WOaction;
    // Rows that serverReconcileFile found unchanged carry RcNoAction and leave here, before they
    // are counted, so a workspace with no differences ends in the "no files" message.
    if (act != ActAdd && act != ActEdit && act != ActDelete && act != ActMoveDelete && act != ActMoveAdd) return;
    if (rh->services && rh->services->DepotType(w.WOdfile) == 7) return;
    processed++;
    StrBuf local, rel;
    Error le;
    if (!RhClientToLocal(rh, row.file, local, &le)) {
        rh->ReportError(&le);
        return;
    }
    const bool showRel = status || localSyntax;
    if (showRel) RelativePath(row, local, rel);
    const StrPtr *path = showRel ? &rel : &local;
    const bool good = row.code == RC_EDIT || row.code == RC_ADD;

    if (keep) {
        // The have record is built from the row's working record, whose revision is the one
        // serverReconcileHave matched by content. The file itself is not sent, since the workspace
        // already holds it.
        DmrHave h;
        h.HAcfile.Set(w.WOcfile);
        h.HAdfile.Set(w.WOdfile);
        h.HArev = w.WOwrev;
        h.HAtype = w.WOtype;
        if (tagged && good) {
            rh->SetVar("depotFile", w.WOdfile);
            rh->SetVar("clientFile", local);
            if (showRel) rh->SetVar("localFile", rel);
            rh->SetVar("rev", DmvFmtRev(w.WOwrev));
            rh->SetVar("action", "added");
            rh->Invoke("client-FstatInfo");
        } else if (!(quiet && good)) {
            // quiet hides only the rows that succeed. A row that cannot go ahead is reported even
            // then, and in plain text for tagged output too, as the tagged form is for good rows.
            // The two other paths below follow the same rule.
            Error msg;
            DmReconcileData::ReportRow(row, level, path, preview, false, true, &msg);
            Report(&msg);
        }
        if (good && !preview) {
            StrBuf packed;
            GetSchemas().have->Pack(&h, packed);
            // The token is made from the same packed record and action that go out as variables
            // just below, so the three must be kept in step.
            Syncer::SetTookFunc2(rh, packed, "add");
            rh->SetVar("haveRec", packed);
            rh->SetVar("action", "add");
            rh->SetVar("confirm", "dm-TookFile");
            rh->InvokeFlowControlled("client-Ack");
        }
        return;
    }

    // Codes that would stop a file from being opened for add do not stop clean: the file is only
    // going to be deleted from the workspace, so such a row is turned into a good one before the
    // test.
    if (clean) {
        if (act == ActAdd && (row.code == RC_NOT_LOCAL || row.code == RC_CHANGEVIEW || row.code == RC_MAPPED))
            row.code = RC_ADD;
        const bool ok = row.code == RC_EDIT || row.code == RC_ADD;
        if (tagged && ok) {
            rh->SetVar("depotFile", w.WOdfile);
            rh->SetVar("clientFile", local);
            if (showRel) rh->SetVar("localFile", rel);
            rh->SetVar("rev", DmvFmtRev(w.WOhrev));
            rh->SetVar("action", act == ActAdd || act == 3 || act == 5 || act == ActMoveAdd ? "deleted" : "refreshed");
            rh->Invoke("client-FstatInfo");
        } else if (!(quiet && ok)) {
            Error msg;
            DmReconcileData::ReportRow(row, level, path, preview, true, false, &msg);
            Report(&msg);
        }
        if (!ok || preview) return;
        Error se;
        static const StrRef handle("reconcile");
        // Changed and missing files are written again from the row's revision, either as a fault
        // file or directly; files the depot does not know are deleted. The revision is copied so
        // that preparing the delivery leaves the row as it was.
        if (act == ActEdit || act == ActDelete || act == ActMoveDelete) {
            DmrRev rev = row.rev;
            if (rh->UseFaultFile(rev)) {
                rh->SetVar("path", local);
                rh->SetPerms(rev.REtype, 0);
                rh->SetNoClobber(w.WOtype, 1);
                rh->AuditFile(rev, Rh::ACCESS_RECONCILE, 1);
                rh->SetVar("handle", "reconcile");
                rh->SetFileType(rev.REtype, 0, 0);
                rh->SetFaultFile(rev, &se);
                if (!se.Test()) rh->Invoke("px-DeliverFile");
            } else {
                rh->SetDeliveryLbrType(rev);
                rh->SendFile(1, 0, local, handle, rev, DmvFileType::Unset, Rh::ACCESS_RECONCILE, &se);
            }
        } else {
            rh->SendDeleteFile(1, local, handle, w.WOtype, &se);
        }
        // A failed delivery concerns this file alone. It is reported here and not put in e, so the
        // loop in Finish goes on with the next row.
        rh->ReportIfError(&se);
        return;
    }

    // Reconcile and status.
    if (act == ActAdd && Exclusive(w.WOtype) && !bypassExclusive && good) {
        // An exclusive file about to be added has its locks looked at once more right before it is
        // opened. This can change the row, which is why the code is read again into ok further
        // down instead of using good.
        data->RecheckLocks(row, *fileArgs, e);
        if (e->Test()) return;
    }
    const DmrResolve *move = data->GetMoveResolve(row);
    const bool summaryEntry = act == ActAdd && summary && w.WOdfile.Length() >= 3 &&
                              !strcmp(w.WOdfile.Text() + w.WOdfile.Length() - 3, "...");
    // A summary entry stands for a whole directory and not for a file, so it has no working
    // revision. It is shown in the output and leaves before anything is opened.
    if (summaryEntry) w.WOwrev = 0;
    const bool ok = row.code == RC_EDIT || row.code == RC_ADD;
    if (tagged && ok) {
        // A tagged plain add is not reported here. It goes on to client-CheckFile with "tag" set,
        // even in a preview, because the client has yet to look at the file to settle its type.
        if (act != ActAdd || summaryEntry) {
            rh->SetVar("depotFile", w.WOdfile);
            rh->SetVar("clientFile", local);
            if (showRel) rh->SetVar("localFile", rel);
            rh->SetVar("workRev", DmvFmtRev(w.WOwrev));
            rh->SetVar("action", DmvFmtAction(act, level));
            rh->SetVar("type", DmvFileType::Fmt(w.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
            if (move) {
                rh->SetVar("how0", DmvFmtIntegHow(move->RShow, rh->HowTextLevel()));
                rh->SetVar("fromFile0", move->RSffile);
                rh->SetVar("startFromRev0", FmtRevSpec(move->RSsfrev));
                rh->SetVar("endFromRev0", FmtRevSpec(move->RSefrev));
            }
            rh->Invoke("client-FstatInfo");
        }
    } else if (!(quiet && ok)) {
        Error msg;
        DmReconcileData::ReportRow(row, level, showRel ? &rel : nullptr, preview, false, false, &msg);
        Report(&msg);
        if (move) {
            msg.Set(MsgDmReconcile::MoveHow) << DmvFmtIntegHow(move->RShow, rh->HowTextLevel()) << move->RSffile
                                             << FmtRevRangeSpec(move->RSsfrev, move->RSefrev);
            Report(&msg);
        }
    }
    if (!ok) return;
    if (row.headDelta) {
        Error msg;
        DmReconcileData::ReportOutOfDate(row, &msg);
        Report(&msg);
    }
    if (rh->apiLevel >= ClientLevels::StreamWarnings) {
        Error msg;
        // A file belongs to the stream if its path is longer, starts with the stream's path and
        // has a slash right after it. For "//st/main", the file "//st/main/a" passes, while
        // "//st/mainline/a" matches as text but fails on the slash and gets the warning.
        if (!stream.IsEmpty()) {
            const char *at = strchr(stream.Text(), '@');
            StrRef sp(stream.Text(), at ? (int)(at - stream.Text()) : stream.Length());
            if (!(w.WOdfile.Length() > sp.Length() && !StrPtr::SCompareN(sp, w.WOdfile) &&
                  w.WOdfile[sp.Length()] == '/')) {
                msg.Set(MsgDmOpen::OtherStream) << w.WOdfile << stream;
                Report(&msg);
            }
        } else if (rh->services && rh->services->DepotType(w.WOdfile) == DDT_STREAM) {
            msg.Set(MsgDmOpen::NoStream) << w.WOdfile;
            Report(&msg);
        }
    }
    if (!quiet)
        while (const DmrLocks *l = data->NextLock()) {
            Error msg;
            DmReconcileData::ReportLock(*l, &msg);
            Report(&msg);
        }
    if (summaryEntry) return;
    const bool plainAdd = act == ActAdd;
    // Everything after this line changes something, apart from a tagged plain add, which is sent
    // with "nodm" and so can be shown with its type without being opened.
    if (preview && !(plainAdd && tagged)) return;
    // The new half of a move needs its resolve record as well as its working record, so it goes
    // into the integration batch directly, with no round trip to the client. A move row without a
    // resolve goes on and is opened like the others.
    if (act == ActMoveAdd && move) {
        w.WOsize = -1;
        Error ie;
        RhAddIntegBatch(rh, w, *move, nullptr, &ie);
        moveAdds++;
        rh->ReportIfError(&ie);
        return;
    }
    // The file already has the user's changes; it is only made writable, before the
    // acknowledgement that opens it.
    if (act == ActEdit) {
        rh->SetVar("path", local);
        rh->SetFileType(w.WOctype, 0, 0);
        rh->SetPerms(w.WOctype, 1);
        rh->SetCharset(w);
        rh->Invoke("client-ChmodFile");
    }
    if (act == ActDelete || act == ActMoveDelete) rh->SetVar("handle", "delete");
    // The size the client reported is for matching only.
    if (plainAdd) w.WOsize = -1;
    // Packed only after the last change to the record. The token below covers these bytes, so a
    // field altered later would reach neither the token nor the opened file.
    StrBuf packed;
    GetSchemas().working->Pack(&w, packed);
    rh->SetVar("workRec", packed);
    rh->SetVar("confirm", "dm-OpenFile");
    if (bypassExclusive) rh->SetVar("bypassExclusiveLock");
    // For anything but an add the type is known already and the client has only to acknowledge;
    // its confirmation opens the file. Adds go on, since their content has to be examined first.
    if (!plainAdd) {
        StrBuf type;
        type.Set(DmvFileType::Fmt(w.WOtype));
        RhSetOpenFunc2(rh, packed, &type, nullptr, bypassExclusive);
        rh->SetVar("type", type);
        rh->InvokeFlowControlled("client-Ack");
        return;
    }
    if (tagged) rh->SetVar("tag");
    if (preview) rh->SetVar("nodm");
    rh->SetVar("fileSize", StrNum(maxTextSize));
    rh->SetVar("path", local);
    int t = w.WOtype;
    // Tells the client how far the type is settled. Unset sends nothing and leaves the choice to
    // its examination, one particular kind goes as "type2", and any other type is given as
    // "forceType".
    const char *sent = nullptr;
    if (t != DmvFileType::Unset && (t & DmvFileType::KindMask) == 0x1000000) sent = "type2";
    else if (t != DmvFileType::Unset) sent = "forceType";
    RhSetCheckType(rh, packed, sent, t, bypassExclusive);
    if (showRel) rh->SetVar("localFile", rel);
    // The character set is held in seven bits of the status word, from bit 24 up: 0x05000000 gives
    // 5. Zero means that none was recorded, and nothing is sent.
    if (int cs = (w.WOstatus >> 24) & 0x7f) rh->SetVar("charset", StrNum(cs));
    if (checkLinksMode) {
        rh->SetVar("checkLinksN", StrNum(checkLinksMode));
        rh->SetVar("checkLinks", rh->caller->root);
    }
    rh->InvokeFlowControlled("client-CheckFile");
}

}   // namespace

// For other commands that need the same work done. It passes no arguments, so Run takes everything
// under the working directory. The client level, access and service checks of userReconcile are
// not made here, nor is the handler released at the end.
void RhReconcileWorkspace(Rh *rh, bool adds, bool edits, bool deletes, const StrPtr &os, bool quiet, Error *e) {
    Reconciler r(rh, 0, nullptr);
    r.adds = adds;
    r.edits = edits;
    r.deletes = deletes;
    r.quiet = quiet;
    r.switchMode = true;
    r.os.Set(os);
    r.Run(e);
}

// One handler for the three commands, told apart by the function name. The options are translated
// into the fields of a Reconciler, combinations that contradict each other are refused, and the
// checks on client and service come before Run.
void userReconcile(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    StrPtr *os = rh->GetVar("os", e);
    if (e->Test()) return;
    const bool isStatus = *func == "user-status";
    const bool isClean = *func == "user-clean";

    enum : int { BypassLock = RhLong::Own };
    static const RhLong forms[] = {
        {"--bypass-exclusive-lock", BypassLock, RhLong::Flag},
        {"--change", 'c', RhLong::Letter, true},
        {"--force", 'f', RhLong::Letter},
        {"--keep-client", 'k', RhLong::Letter},
        {"--no-ignore", 'I', RhLong::Letter},
        {"--preview", 'n', RhLong::Letter},
        {"--edit", 'e', RhLong::Letter},
        {"--add", 'a', RhLong::Letter},
        {"--delete", 'd', RhLong::Letter},
        {"--local", 'l', RhLong::Letter},
        {"--modtime", 'm', RhLong::Letter},
        {"--erase", 'w', RhLong::Letter},
        {"--summary", 's', RhLong::Letter},
    };
    const ErrorId &usage = isStatus  ? MsgUserReconcile::StatusUsage
                           : isClean ? MsgUserReconcile::CleanUsage
                                     : MsgUserReconcile::Usage;
    const char *flags = isStatus ? "Aac:defkmIs" : isClean ? "adelmnI" : "ac:defklmnIw";
    RhArgs a(rh);
    if (!a.Parse(forms, flags, Options::ANY, usage, e)) return;
    const bool bypassGiven = a.Taken(BypassLock) != nullptr;
    auto opt = [&](char c) { return a.opts[c] != nullptr; };

    Reconciler r(rh, a.argc, a.argv);
    r.status = isStatus;
    // status only shows, unless -A cancels the preview further down, so that line must stay after
    // this one.
    r.preview = isStatus || opt('n');
    r.edits = opt('e');
    r.adds = opt('a');
    r.deletes = opt('d');
    // Naming none of the three kinds means all of them. The later tests ask opt() and not these
    // fields, because they need to know what the user really typed.
    if (!r.edits && !r.adds && !r.deletes) r.edits = r.adds = r.deletes = true;
    r.force = opt('f') || isClean;
    r.noIgnore = opt('I');
    r.localSyntax = opt('l');
    r.modTime = opt('m');
    r.summary = opt('s');
    r.keep = opt('k');
    r.clean = isClean || opt('w');
    // -k changes only the have list, so options that choose kinds of change, a change number or a
    // way of opening make no sense with it. For status, whose usage is narrower, -l and -n are
    // refused as well.
    if (r.keep) {
        if (opt('e') || opt('d') || opt('a') || opt('c') || opt('f') || opt('I') || opt('m') || opt('w') || opt('A') ||
            opt('s') || (isStatus && (opt('l') || opt('n')))) {
            e->Set(isStatus ? MsgUserReconcile::StatusKeepUsage : MsgUserReconcile::KeepUsage);
            return;
        }
    }
    if (opt('A') && opt('s')) {
        e->Set(MsgUserReconcile::StatusUsage);
        return;
    }
    if (opt('A')) r.preview = false;
    if (opt('s') && (opt('e') || opt('d') || opt('a'))) {
        e->Set(MsgUserReconcile::StatusUsage);
        return;
    }
    r.listOpened = rh->clientLevel >= ClientLevels::StatusListsOpened && isStatus && !opt('A');
    // The option has an effect only if the tunable permits it; otherwise it is accepted and
    // ignored.
    r.bypassExclusive = bypassGiven && Tunables::Get(TN_FILETYPE_BYPASSLOCK) != 0;
    if (rh->clientLevel < ClientLevels::ReconcileClient) {
        e->Set(MsgUserReconcile::ClientTooOld);
        return;
    }
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    // Refused only when bit 0x10000 is set and 0x100000 is clear. With both set the test fails and
    // the command goes on.
    if ((rh->caller->client.DOoptions & 0x110000) == 0x10000) {
        e->Set(MsgUserOpen::ReadonlyClient);
        return;
    }
    // Clean is asked for before preview: it writes to the workspace but not to the metadata.
    // Opening needs both, and a mere preview needs the metadata for reading only.
    const SvcFlags service = r.clean      ? SVCF_OWN_WORKSPACE | SVCF_META_READ
                             : !r.preview ? SVCF_OWN_WORKSPACE | SVCF_META_RW
                                          : SVCF_META_READ;
    if (rh->CheckService(service, e)) return;
    if (e->Test()) return;
    // Graph workspaces have their own implementation, which takes the whole command from here. The
    // checks above hold for both kinds.
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        usergraphreconcile(rh, e);
        return;
    }
    r.changeText = a.opts['c'];
    r.os.Set(*os);
    r.Run(e);
    if (e->Test()) return;
    rh->Release(e);
}

// The client's verdict on one listed file.
void serverReconcileFile(Rh *rh, Error *e) {
    // The token is checked before any variable is used. From then on the row number alone decides
    // which row is changed.
    rh->CheckFunc2("server-ReconcileFile", e);
    if (e->Test()) return;
    StrPtr *status = rh->GetVar("status", e);
    if (e->Test()) return;
    StrPtr *what = rh->GetVar("do", e);
    if (e->Test()) return;
    StrPtr *index = rh->GetVar("index", e);
    if (e->Test()) return;
    DmReconcileData *data = DataOf(rh, e);
    if (!data) return;
    DmReconcileRow *row = data->GetRow(index->Atoi(), e);
    if (!row) return;
    // For "all", only "same" means no action. For "edits" only "exists" counts, so a missing file
    // is passed over when deletes were not asked for; for "deletes" only "missing" counts.
    const bool unchanged = *what == "unsupported" || (*what == "all" && *status == "same") ||
                           (*what == "edits" && *status != "exists") || (*what == "deletes" && *status != "missing");
    if (unchanged) {
        row->w.WOaction = RcNoAction;
        return;
    }
    // "missing" gets this far only where deletes were wanted, so it can become a delete directly;
    // whatever else remains is an edit. A file that is opened already may also have a resolve
    // waiting, which is looked at last because it needs the new action.
    row->w.WOaction = *status == "missing" ? ActDelete : ActEdit;
    if (row->opened) data->CheckPendingResolve(*row, e);
}

namespace {

// A path the client found: its depot and client files through the
// scratch bundle, or false (reported) when it is not the workspace's.
bool FoundFile(Rh *rh, DmFileArgs &scratch, const StrPtr &path, bool summaryEntry, DmrRev &out) {
    Error fe;
    scratch.SetArg(&path, summaryEntry ? 1 : 3, &fe);
    if (fe.GetSeverity() >= E_WARN) {
        rh->ReportError(&fe);
        return false;
    }
    fe.Clear();
    // An ordinary file must map to a single line without wildcards. A summary entry is itself a
    // pattern, so it falls back on the first line that is not an exclusion, wildcards included.
    ViewMapEntry *line = FileLine(scratch.LimitMap());
    if (!line && !summaryEntry) return false;
    if (!line) {
        ViewMap *limit = scratch.LimitMap();
        for (int i = 0; limit && i < limit->Count(); i++)
            if (limit->GetEntry(i)->Type() != MapExclude) {
                line = limit->GetEntry(i);
                break;
            }
        if (!line) return false;
    }
    StrBuf dfile(line->Half(0).Text()), cfile(line->Half(1).Text());
    // A summary entry ends in its directory's "...".
    const int rules = summaryEntry ? VN_FILE_NAME | VN_ALLOW_WILDCARDS : VN_FILE_NAME;
    // Both sides are checked, the client side only if the depot side passed. A bad name is
    // reported for a file, but a bad summary entry is dropped silently.
    DmvValidateName(dfile, rules, &fe);
    if (!fe.Test()) DmvValidateName(cfile, rules, &fe);
    if (fe.Test()) {
        if (summaryEntry) return false;
        Error w;
        w.Set(MsgUserReconcile::IllegalName) << path;
        rh->ReportError(&w);
        return false;
    }
    ViewMap *access = scratch.AccessMap();
    // The access map is asked about the depot side. A path it does not cover is left out without a
    // message, so the caller simply goes on to the next file.
    if (access && !access->Check(0, dfile)) return false;
    out.REdfile.Set(dfile);
    out.REafile.Set(cfile);
    return true;
}

}   // namespace

// The files the client found in its workspace.
void serverReconcileAdds(Rh *rh, Error *e) {
    // The two callback names are tried in turn, and the one whose token holds gives the right. The
    // first failure goes into an error of its own, so that it leaves no trace when the second
    // succeeds.
    Error oe;
    DmRight right = PB_OPEN;
    rh->CheckFunc2(AddsOpen, &oe);
    if (oe.Test()) {
        right = PB_READ;
        rh->CheckFunc2(AddsRead, e);
        if (e->Test()) return;
    }
    DmReconcileData *data = DataOf(rh, e);
    if (!data) return;
    const bool force = rh->GetVar("force") != nullptr;
    const bool summary = rh->GetVar("summary") != nullptr;
    // The right the command chose, bound into the token; "nodm" from the
    // client changes nothing of it.
    DmFileArgs scratch(rh->dm, rh->services, rh->caller, right, e);
    if (e->Test()) return;
    // Two lists in step: entry i of one belongs to entry i of the other, so both are appended to
    // together. All the paths are gathered before the first row is added.
    std::vector<DmrRev> found;
    std::vector<bool> summaryEntries;
    for (int i = 0;; i++) {
        StrPtr *path = rh->GetVar("file", i);
        if (!path) break;
        bool entry = summary && path->Length() >= 3 && !strcmp(path->Text() + path->Length() - 3, "...");
        DmrRev r;
        if (!FoundFile(rh, scratch, *path, entry, r)) continue;
        r.RErev = 1;
        // Means that the client sent no size; it is replaced when one came with the file.
        r.REsize = -1;
        if (StrPtr *size = rh->GetVar("fileSize", i)) r.REsize = size->Atoi64();
        r.REtype = DmvFileType::Unset;
        // Known files are no adds, with summary output too: only a
        // summary entry stands for files the depot may know.
        if (!entry && (data->KnownDepotFile(r.REdfile) || data->KnownClientFile(r.REafile))) continue;
        found.push_back(r);
        summaryEntries.push_back(entry);
    }
    std::unique_ptr<ViewMap> typeMap;
    bool typeMapRead = false;
    bool added = false;
    for (size_t i = 0; i < found.size(); i++) {
        DmrRev &r = found[i];
        Error fe;
        // The name is tested again, now by the rule for added files, since FoundFile accepts names
        // with wildcard characters. Without force such a name is refused here with the message
        // about wildcards.
        scratch.SetArg(&r.REafile, force ? 3 : 2, &fe);
        if (fe.GetSeverity() >= E_WARN) {
            Error w;
            if (fe.CheckId(MsgVocab::AddWildcards)) w.Set(MsgUserReconcile::WildcardName) << r.REdfile;
            else w.Set(MsgUserReconcile::IllegalName) << r.REdfile;
            rh->ReportError(&w);
            continue;
        }
        // Read at most once per reply, and only when a file has got this far, so a reply whose
        // files are all known or refused does not touch the type map.
        if (!typeMapRead) {
            typeMap.reset(rh->dm->GetView(StrRef("typemap"), e));
            if (e->Test()) return;
            e->Clear();
            typeMapRead = true;
        }
        data->AddFile(typeMap.get(), summaryEntries[i], r, false, &fe);
        if (fe.Test()) {
            rh->ReportError(&fe);
            continue;
        }
        added = true;
    }
    // Sorted once after the whole batch and not per file. This moves rows, which is allowed
    // because FindAdds waits for the replies and rewinds before it goes on.
    if (added) data->SortResults();
}

// -k: the files the client found, with their digests; a revision with the
// same content goes onto the have list.
void serverReconcileHave(Rh *rh, Error *e) {
    // Gathers the client's files first, and only then locks the revision table and looks for a
    // revision of each file with the same digest.
    rh->CheckFunc2("server-ReconcileHave", e);
    if (e->Test()) return;
    DmReconcileData *data = DataOf(rh, e);
    if (!data) return;
    DmFileArgs scratch(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    struct Found {
        DmrRev rev;
        StrBuf digest;
    };
    std::vector<Found> found;
    for (int i = 0;; i++) {
        StrPtr *path = rh->GetVar("file", i);
        if (!path) break;
        Error fe;
        scratch.SetArg(path, 7, &fe);
        if (fe.GetSeverity() >= E_WARN) {
            rh->ReportError(&fe);
            continue;
        }
        Found f;
        if (!FoundFile(rh, scratch, *path, false, f.rev)) continue;
        if (data->KnownDepotFile(f.rev.REdfile)) continue;
        if (StrPtr *d = rh->GetVar("digest", i)) f.digest.Set(*d);
        found.push_back(std::move(f));
    }
    // The lock is taken after the client's variables have been read and the paths checked, so it
    // covers only the search.
    DbLockSet ls(rh->dm->Env());
    DbTable *rt = ls.GetDb(TBL_REV, DbLockSet::ReadMode(Tunables::Get(TN_DB_PEEKING)));
    if (!ls.Lock(e)) return;
    bool added = false;
    for (Found &f : found) {
        // Without a digest there is nothing to compare, and the file is left out silently.
        if (f.digest.IsEmpty()) continue;
        for (DmrRev &rev : DmRowsUnder(rt, f.rev.REdfile, &DmrRev::REdfile, e)) {
            StrBuf hex;
            // A stored digest is used as it is. Otherwise the archive is read to make one, and a
            // revision whose archive cannot be read is passed over so that the others still get
            // their chance.
            if (DmvDigest::IsSet(rev.REdigest)) {
                DmvDigest::FmtHex(rev.REdigest, hex);
            } else {
                Error le;
                std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_DIGEST, &le));
                if (!lbr || le.Test()) continue;
                rh->DigestLbrFile(lbr.get(), hex, &le);
                Error ce;
                lbr->Close(&ce);
                if (le.Test()) continue;
            }
            // A nonzero result means that they differ. The first revision in table order that
            // agrees is taken, and the break keeps a file from being added more than once.
            if (hex.CCompare(f.digest)) continue;
            rev.REafile.Set(f.rev.REafile);
            Error ae;
            data->AddFile(nullptr, true, rev, true, &ae);
            if (ae.Test()) rh->ReportError(&ae);
            else added = true;
            break;
        }
        if (e->Test()) return;
    }
    if (added) data->SortResults();
}

namespace {

// The client's pairing of a deleted row ("key") with one of the added rows
// offered for it ("index"): true when paired; d is the deleted row (null
// when the reply names none it may).
bool PairMatchReply(Rh *rh, const char *callback, DmReconcileData *&data, DmReconcileRow *&d, Error *e) {
    // Cleared first, so that each early return leaves the caller with a null row. A false result
    // does not by itself mean an error: an answer without a choice is false too, with e clear and
    // d set.
    d = nullptr;
    StrPtr *key = rh->GetVar("key", e);
    if (e->Test()) return false;
    const std::vector<int> offered = OfferedIn(rh);
    // The token is rebuilt from what the reply says was offered. If the key or any offered number
    // differs from what was sent, the check fails here, before a row is looked up.
    const StrBuf bound = MatchBound(key->Atoi(), offered);
    rh->CheckFunc2(callback, &bound, e);
    if (e->Test()) return false;
    data = DataOf(rh, e);
    if (!data) return false;
    StrPtr *index = rh->GetVar("index");
    for (int n : {key->Atoi(), index ? index->Atoi() : 0})
        if (n < 0) {
            e->Set(MsgDmSync::IndexRange) << n << 1;
            return false;
        }
    d = data->GetRow(key->Atoi(), e);
    // d is already set when the client names no match. serverMatchDigest depends on that to go on
    // and compare contents with the deleted row.
    if (!d || !index) return false;
    const int chosen = index->Atoi();
    bool wasOffered = false;
    // The choice itself is not part of the token, so it is compared with the offers. With rows 7
    // and 9 offered, an answer of 8 pairs nothing.
    for (int i : offered) wasOffered = wasOffered || i == chosen;
    if (!wasOffered) return false;
    DmReconcileRow *a = data->GetRow(chosen, e);
    if (!a) return false;
    return data->PairMove(*a, *d);
}

}   // namespace

// The client's answer to an exact match: paired, or the deleted revision's
// text goes to the client for a content comparison.
void serverMatchDigest(Rh *rh, Error *e) {
    DmReconcileData *data = nullptr;
    DmReconcileRow *d = nullptr;
    const bool paired = PairMatchReply(rh, "server-MatchDigest", data, d, e);
    // With a threshold of 100 only the exact match counts, and that has just failed, so the text
    // is not sent. A reply that named no row ends here as well.
    if (paired || !d || e->Test() || Tunables::Get(TN_DM_STATUS_MATCHLINES) == 100) return;
    StrPtr *from = rh->GetVar("fromFile", e);
    if (e->Test()) return;
    StrPtr *key = rh->GetVar("key", e);
    if (e->Test()) return;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(d->rev, Rh::KEYWORDS_FULL, Rh::ACCESS_RECONCILE, e));
    if (!lbr || e->Test()) return;
    const std::vector<int> offered = OfferedIn(rh);
    // Puts the offers back under the names they came with. It is called twice: once for the
    // transfer of the file and once for the acknowledgement, whose reply serverMatchContent has to
    // check against the same list.
    auto pairs = [&]() {
        for (size_t i = 0; i < offered.size(); i++) {
            StrPtr *to = rh->GetVar("toFile", (int)i);
            if (!to) break;
            StrBuf name;
            name << "index" << (int)i;
            rh->SetVar(name, StrNum(offered[i]));
            name.Clear();
            name << "toFile" << (int)i;
            rh->SetVar(name, *to);
        }
    };
    // Copies, because variables of the same names are set again below while the received ones are
    // still needed.
    const StrBuf path(*from), keyText(*key);
    rh->SetVar("path", path);
    rh->SetFileType(d->fileType, 0, 0);
    rh->SetVar("diffFlags", "w");
    rh->SetVar("fromFile", path);
    rh->SetVar("key", keyText);
    pairs();
    StrBuf hex;
    DmvDigest::FmtHex(d->rev.REdigest, hex);
    static const StrRef handle("matchHandle");
    rh->SendLbrFile(&handle, lbr.get(), &hex, d->rev.REsize, d->rev.REtype & 0x30, "client-OpenMatch",
                    "client-WriteMatch", "client-CloseMatch", e);
    if (e->Test()) return;
    rh->SetVar("handle", handle);
    rh->SetVar("confirm", "server-MatchContent");
    rh->SetVar("key", keyText);
    pairs();
    const StrBuf bound = MatchBound(keyText.Atoi(), offered);
    rh->SetFunc2("server-MatchContent", 0, nullptr, &bound);
    rh->InvokeFlowControlled("client-AckMatch");
}

// The client's best content match: paired when enough lines match.
void serverMatchContent(Rh *rh, Error *e) {
    // The threshold is tested before the reply's token, but nothing is changed until
    // PairMatchReply has checked it. A reply without both counts can pair only when the threshold
    // is 0.
    const int64_t matchLines = Tunables::Get(TN_DM_STATUS_MATCHLINES);
    StrPtr *lower = rh->GetVar("lower");
    StrPtr *upper = rh->GetVar("upper");
    if (lower && upper) {
        // No lines to compare are no match, whatever the threshold.
        const int64_t up = upper->Atoi64(), low = lower->Atoi64();
        if (up <= 0 || low < 0) {
            if (matchLines) return;
        } else if ((__int128)low * 100 < (__int128)matchLines * up) {
            return;
        }
    } else if (matchLines) {
        return;
    }
    DmReconcileData *data = nullptr;
    DmReconcileRow *d = nullptr;
    PairMatchReply(rh, "server-MatchContent", data, d, e);
}
