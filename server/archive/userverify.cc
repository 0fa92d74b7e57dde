// verify: the archives of revisions against the digests and sizes their rows
// record; -u and -v record what is missing.
#include <cstring>
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmloggable.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmreplayhooks.h"
#include "dmc/archive/dmverify.h"
#include "dmc/archive/msgdmverify.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"

namespace {

// Rows read per pass when -b is absent. userVerify works in passes so that it can pause between
// them.
constexpr int DEFAULT_BATCH = 10000;
constexpr int TYPE_PURGES_OLD = 0x80;   // the +S modifier

// The options as the row checks see them. mode decides what is computed and compared, while update
// alone decides whether a missing value may be stored; -t and -v share a mode and differ in
// update.
struct VerifyOpts {
    int mode = DmVerifyData::MODE_REPORT;
    bool quiet = false, sizes = false, update = false, skipTriggered = false;
};

// Sixteen zero bytes mean that the row records no digest.
bool HasDigest(const DmrRev &r) {
    static const unsigned char none[16] = {};
    return memcmp(r.REdigest, none, sizeof none) != 0;
}

// Checks one row's archive; the status (null for none). row takes the
// computed digest and size where they were missing; a mismatch leaves the
// recorded values cleared in row and is never stored.
const char *Check(Rh *rh, DmrRev &row, const VerifyOpts &o, bool &store, Error *e) {
    store = false;
    // A deleting revision has no archive, so there is nothing to be missing.
    if (DmActionDeletes(row.REaction)) return nullptr;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(row, Rh::KEYWORDS_FULL, Rh::ACCESS_DIGEST, e));
    if (!lbr || e->Test()) return nullptr;
    bool exists = lbr->Exists();
    bool hadDigest = HasDigest(row);
    // With no recorded digest and no wish to print or store one, reading the whole archive would
    // tell nothing. It is enough to see that it exists and can be opened.
    if (o.quiet && o.mode == DmVerifyData::MODE_REPORT && !hadDigest) {
        if (!exists) return "MISSING!";
        Error oe;
        lbr->Open(0, &oe);
        if (!oe.Test()) lbr->Close(&oe);
        return oe.Test() ? "BAD! (open failed)" : nullptr;
    }
    // -u fills gaps and skips the digest work where one is recorded already. The other modes
    // compute it each time, to compare or to show.
    bool wantDigest = !hadDigest || o.mode != DmVerifyData::MODE_UPDATE;
    bool wantSize = row.REsize == -1 || o.sizes;
    unsigned char digest[16] = {};
    int64_t size = row.REsize;
    Error re;
    // Digest and size come from the same pass over the content when both are wanted. Errors go to
    // re and not e, so that a bad archive becomes a status and not a failed check.
    if (wantDigest) Lbr::Digest(lbr.get(), nullptr, digest, wantSize ? &size : nullptr, &re);
    else if (wantSize) size = Lbr::Size(lbr.get(), &re);
    // Nothing was computed, so the recorded digest stands in, and the copies into row further down
    // leave it unchanged.
    if (!wantDigest) memcpy(digest, row.REdigest, sizeof digest);
    if (re.Test() && (row.REtype & TYPE_PURGES_OLD)) {
        // A revision of a file that keeps few revisions may have been
        // purged since the batch was read.
        DmrRev now;
        now.REdfile.Set(row.REdfile);
        now.RErev = row.RErev;
        Error ge;
        // The row is read again under the same file and revision. If it has become a deletion
        // meanwhile, the unreadable archive is expected and no status is given.
        if (rh->dm->GetRev(now, &ge) && DmActionDeletes(now.REaction)) return nullptr;
    }
    // Tested before the read error, because an archive that does not exist will normally fail to
    // read as well, and MISSING! says more than BAD!.
    if (!exists) return "MISSING!";
    if (re.Test()) return "BAD! (open failed)";
    const char *status = nullptr;
    bool compareSize = o.sizes || o.mode != DmVerifyData::MODE_REPORT;
    // A recorded size makes wantSize depend on o.sizes alone, so sizes are compared under -s and
    // -v. With 120 recorded and 118 found the status is the filesize one.
    if (wantSize && compareSize && row.REsize != -1 && size != row.REsize) {
        row.REsize = -1;
        status = "BAD (filesize)!";
    }
    // Runs after the size check and overwrites its status, so a revision wrong in both is shown as
    // BAD!.
    if (hadDigest && wantDigest && memcmp(digest, row.REdigest, sizeof digest)) {
        memset(row.REdigest, 0, sizeof row.REdigest);
        status = "BAD!";
    }
    if (status) {
        // Shown, never recorded: a later verify must still see the damage.
        memcpy(row.REdigest, digest, sizeof digest);
        return status;
    }
    // Reached only when nothing recorded disagreed. Just the missing values are filled in: a row
    // with a digest but size -1 gets the size and keeps its digest.
    if (o.update && (!hadDigest || row.REsize == -1)) {
        if (!hadDigest) memcpy(row.REdigest, digest, sizeof digest);
        if (row.REsize == -1) row.REsize = size;
        store = true;
    } else {
        // Nothing is stored here; the digest is put in row so that Output can show it.
        memcpy(row.REdigest, digest, sizeof digest);
    }
    return nullptr;
}

// An unload file against its row: "MISSING!" when it cannot be read.
const char *CheckUnload(Rh *rh, DmrRev &row, const VerifyOpts &o, bool &store) {
    store = false;
    if (!rh->services) return "MISSING!";
    UnloadArchive file(0);
    Error ue;
    file.SetArchive(*rh->services, row, &ue);
    StrBuf hex;
    if (!ue.Test()) file.Digest(*rh->services, hex, &ue);
    int64_t size = ue.Test() ? -1 : file.Size(*rh->services, &ue);
    // Any failure, in finding the file, digesting it or sizing it, ends up here, so the
    // comparisons below have both values to work with.
    if (ue.Test()) return "MISSING!";
    unsigned char digest[16] = {};
    // Turns the hex text into bytes, two characters each: "7B" gives 7 and 11, so 0x7b. Setting
    // bit 0x20 makes upper and lower case letters alike. Text shorter than 32 characters leaves
    // the digest all zero.
    for (int i = 0; i < 16 && hex.Length() >= 32; i++) {
        auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        digest[i] = (unsigned char)(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    }
    const bool hadDigest = HasDigest(row);
    const char *status = nullptr;
    // Unlike Check, this compares a recorded size whether or not -s was given.
    if (row.REsize != -1 && size != row.REsize) {
        row.REsize = -1;
        status = "BAD (filesize)!";
    }
    if (hadDigest && memcmp(digest, row.REdigest, sizeof digest)) {
        memset(row.REdigest, 0, sizeof row.REdigest);
        status = "BAD!";
    }
    if (status) {
        memcpy(row.REdigest, digest, sizeof digest);
        return status;
    }
    // One missing value is enough to store both. The one that was recorded has just compared
    // equal, so writing it again changes nothing.
    if (o.update && (!hadDigest || row.REsize == -1)) {
        memcpy(row.REdigest, digest, sizeof digest);
        row.REsize = size;
        store = true;
    } else {
        memcpy(row.REdigest, digest, sizeof digest);
    }
    return nullptr;
}

// Shows one row, as tagged variables or as a text line. A row without a digest sends an empty one,
// and status is sent only when there is something to tell. transfer affects the text form alone.
void Output(Rh *rh, const DmrRev &row, const char *status, bool transfer) {
    if (rh->TaggedRows()) {
        rh->SetVar("depotFile", row.REdfile);
        rh->SetVar("rev", StrNum(row.RErev));
        rh->SetVar("action", DmvFmtAction(row.REaction, rh->ActionTextLevel()));
        rh->SetVar("change", StrNum(row.REchange));
        rh->SetVar("type", DmvFileType::Fmt(row.REtype, rh->FullFileTypes(Rh::LevelOf::Api)));
        rh->SetVar("digest", HasDigest(row) ? DmvFmtDigest(row.REdigest) : StrRef(""));
        if (status) rh->SetVar("status", StrRef(status));
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    DmVerifyData::ReportRev(row, status, rh->ActionTextLevel(), rh->FullFileTypes(Rh::LevelOf::Api), transfer, &line);
    rh->ReportError(&line);
}

}   // namespace

void userVerify(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLong forms[] = {
        {"--batchsize", 'b', RhLong::Letter, true}, {"--max", 'm', RhLong::Letter, true},
        {"--quiet", 'q', RhLong::Letter},           {"--size", 's', RhLong::Letter},
        {"--transfer", 't', RhLong::Letter},        {"--update", 'u', RhLong::Letter},
        {"--unload", 'U', RhLong::Letter},          {"--archive", 'A', RhLong::Letter},
        {"--verify", 'v', RhLong::Letter},          {"--no-archive", 'X', RhLong::Letter},
        {"--omit-lazy", 'z', RhLong::Letter},       {"--shelved", 'S', RhLong::Letter},
    };
    if (!argList.Parse(forms, "Ab#m#qstuSUvXz", Options::ANY, MsgDmVerify::Usage, e)) return;
    Options &opts = argList.opts;
    auto has = [&](int c) { return opts[c] != nullptr; };
    bool t = has('t'), u = has('u'), v = has('v'), z = has('z');
    // At most one of -t, -u and -v, and at most one of -u, -v and -z, which still allows -t with
    // -z. The three kinds -U, -S and -A exclude each other, and -S takes none of -u, -v and -z.
    if ((t + u + v) > 1 || (u + v + z) > 1 || (has('U') + has('S') + has('A')) > 1 || (has('S') && (u || v || z))) {
        e->Set(MsgDmVerify::Usage);
        return;
    }
    int batch = DEFAULT_BATCH;
    if (has('b')) {
        batch = opts['b']->Atoi();
        // Below 1 the batch would stop at its first row and resume there for
        // ever.
        if (batch < 1) {
            e->Set(MsgDmVerify::Usage);
            return;
        }
    }
    int maxRows = has('m') ? opts['m']->Atoi() : 0;
    // A transfer fetches from a master, so it is refused on a server without replica flags, and
    // also in one of the library replication modes.
    if (t) {
        if (!rh->settings->GetReplicaFlags()) {
            e->Set(MsgDmVerify::ReplicaOnly);
            return;
        }
        if (rh->settings->GetLbrReplicationMode() == 3) {
            e->Set(MsgDmVerify::SharedReplica);
            return;
        }
    }
    VerifyOpts o;
    // -t gets the full verify mode, because a copy can only be found bad by computing its digest.
    // It stores nothing, as update stays false.
    o.mode = v || t ? DmVerifyData::MODE_VERIFY : u ? DmVerifyData::MODE_UPDATE : DmVerifyData::MODE_REPORT;
    o.quiet = has('q');
    o.sizes = has('s') || v;
    o.update = u || v;
    o.skipTriggered = has('X');
    // Write access to the metadata is asked for only when missing values may be stored.
    if (rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ | (o.update ? SVCF_META_WRITE : SvcFlags()), e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;

    const int kind = has('U')   ? DmVerifyData::KIND_UNLOAD
                     : has('S') ? DmVerifyData::KIND_SHELVED
                     : has('A') ? DmVerifyData::KIND_ARCHIVE
                                : DmVerifyData::KIND_REVS;
    for (int a = 0; a < argList.argc && !rh->IsTerminated(); a++) {
        Error ae;
        args.SetArg(&argList.argv[a], kind == DmVerifyData::KIND_SHELVED ? 10 : 7, &ae);
        // A bad argument is told and passed over; the ones after it are still verified.
        if (ae.Test() || ae.GetSeverity() == E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        // Covers all passes of one argument, so that a later pass that comes up empty is not taken
        // for an argument that matched nothing.
        bool seen = false;
        DmrRev key, nextKey;
        const DmrRev *resume = nullptr;
        for (int i = 0;; i++) {
            int limit = 0;
            if (maxRows > 0) {
                // What is left of -m after i full passes. With -m 25000 and the default batch the
                // limits are 25000, 15000 and 5000, and the fourth pass stops at -5000.
                limit = maxRows - i * batch;
                if (limit <= 0) break;
            }
            auto data =
                std::make_unique<DmVerifyData>(args, o.mode, z, limit, z ? 0 : batch, resume, &nextKey, kind, e);
            if (e->Test()) return;
            std::unique_ptr<ReplicaHook> hook;
            if (t) hook = std::make_unique<ReplicaHook>(rh->settings->AbsRoot());
            const DmrRev *r;
            while (!rh->IsTerminated() && (r = data->Next())) {
                seen = true;
                // seen is already set, so an argument whose rows are all left out by -X still
                // counts as having matched.
                if (o.skipTriggered && r->REatype == 8) continue;
                // The checks change their row, while StoreTable, WriteBack and the transfer need
                // the row as it was read, so they work on a copy.
                DmrRev row = *r;
                bool store = false;
                Error ce;
                const char *status =
                    kind == DmVerifyData::KIND_UNLOAD ? CheckUnload(rh, row, o, store) : Check(rh, row, o, store, &ce);
                // An error about one row is told and the loop goes on. A failed write below is
                // different: it is in e and ends the command.
                if (ce.Test()) {
                    rh->ReportError(&ce);
                    continue;
                }
                const int table = store ? DmVerifyData::StoreTable(rh->services, *r, kind) : -1;
                if (table >= 0) {
                    DmVerifyData::WriteBack(rh->dm, *r, row, table, e);
                    if (e->Test()) return;
                }
                if (status && hook) {
                    // The master's copy replaces it: the transfer checks
                    // the digest the row records.
                    memcpy(row.REdigest, r->REdigest, sizeof row.REdigest);
                    Error he;
                    hook->ScheduleCopy(TBL_REV, &row, &he);
                    if (he.Test()) rh->ReportError(&he);
                    // The first letter tells the two groups apart. A filesize mismatch is
                    // therefore shown as a plain BAD! once its transfer has been scheduled.
                    status = status[0] == 'M' ? "MISSING! (Transfer scheduled)" : "BAD! (Transfer scheduled)";
                }
                if (status) {
                    // Logged before the quiet test. The event is for rows with a status, so good
                    // revisions never reach the log.
                    DmIntegrityLoggable ev;
                    ev.SetVerify(row.REdfile, StrNum(row.RErev), StrRef(status));
                    rh->settings->LogEvent(ev);
                }
                if (o.quiet && !status) continue;
                Output(rh, row, status, t);
            }
            if (!seen || !o.quiet) {
                Error none;
                data->ReportNone(argList.argv[a], &none);
                if (none.Test() || none.GetSeverity() == E_WARN) rh->ReportError(&none);
            }
            if (!data->MoreKey()) break;
            // nextKey is written by the DmVerifyData object, so the resume point is copied to key.
            // Otherwise the next object would be reading its start from the variable it reports
            // its end in.
            key = nextKey;
            resume = &key;
            // The finished pass is destroyed before the wait, so that it is not kept alive for as
            // long as the server stays paused.
            data.reset();
            rh->WaitWhilePaused(e);
            if (e->Test() || rh->IsTerminated()) return;
        }
    }
    rh->Release(e);
}
