// A replica's archives on demand: an archive a command needs and this
// server lacks is fetched from the master while the command waits. The
// archive-transfer status table ("rdb.lbr") makes one process the owner
// of each fetch; the others wait for it to finish.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dm/dmservices.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "server/replica/rhforward.h"
#include "support/debug.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

bool ArchivePresent(Lbr *lbr, int mode) {
    Error e;
    lbr->Open(mode, &e);
    if (e.Test()) return false;
    lbr->Close(&e);
    return true;
}

// The directories above the archive that are not there yet, the deepest
// first.
std::vector<std::string> MissingDirs(const char *archive) {
    std::vector<std::string> missing;
    std::string dir = archive ? archive : "";
    struct stat st;
    for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0; slash = dir.rfind('/')) {
        dir.resize(slash);
        if (stat(dir.c_str(), &st) == 0) break;
        missing.push_back(dir);
    }
    return missing;
}

bool IsSet(const unsigned char *digest) {
    for (int i = 0; i < 16; i++)
        if (digest[i]) return true;
    return false;
}

}   // namespace

bool Rh::OpenLbrOrFetch(Lbr *lbr, int mode, int wait, const StrPtr *digest, int keywordBits, Error *e) {
    const bool replica = settings->GetReplicaFlags() && settings->GetLbrReplicationMode() != 3;
    bool missing = false;
    if (replica && digest && digest->Length() && !keywordBits && Tunables::Get(TN_RPL_VERIFY_CACHE)) {
        Error de;
        StrBuf have;
        if (!Lbr::Digest(lbr, &have, nullptr, nullptr, &de) || de.Test() || have != *digest) missing = true;
    }
    // A read that finds no archive makes its directories, and so does the
    // fetch's writer: a failed attempt removes those it made and left
    // empty (a shelved or binary copy's own), never one that was there.
    const std::vector<std::string> made = replica ? MissingDirs(lbr->FileName()) : std::vector<std::string>();
    auto failed = [&made] {
        for (const std::string &dir : made)
            if (rmdir(dir.c_str()) != 0) break;
        return false;
    };
    lbr->Open(mode, e);
    if (!e->Test() && !missing) return true;
    if (!replica) return false;

    // A replica without the archive asks its master for it.
    Error closed;
    if (lbr->IsOpen()) lbr->Close(&closed);
    e->Clear();
    const StrPtr &root = settings->AbsRoot();
    LbrStatus status(0, root.IsEmpty() ? nullptr : &root);
    LbrStatusEntry want;
    LbrStatus::FillStatusEntry(lbr, want);
    // Asked for unless asked already: a fetch another process runs is not
    // told to start over.
    status.Request(want, e);
    if (e->Test()) return failed();
    if (!wait) {
        LogStatusNotes(status);
        return failed();
    }

    const bool noTransfer = Tunables::Get(TN_LBR_REPLICA_NOTRANSFER) != 0;
    const StrNum typeText(want.type);
    if (Tunables::Get(DT_RPL) > 0 && !noTransfer)
        DebugPrintf("Replica initiating On-demand fetch %s %s#%s\n", typeText.Text(), want.file.Text(),
                    want.rev.Text());
    if (Tunables::Get(DT_RPL) > 4) {
        DebugPrintf("lbrstat.db contents prior to fetch:\n");
        LbrStatusEntry each;
        Error le;
        for (;;) {
            each.file.Clear();
            status.Next(each, &le);
            if (le.Test() || each.file.IsEmpty()) break;
            DebugPrintf("%s %s %d\n", each.file.Text(), each.rev.Text(), each.type);
        }
        status.Unlock();
    }

    // Wait while the transfer is pending: fetch it when this process can
    // own it, else let the owner finish.
    Error fetched;
    LbrStatusEntry row = want;
    while (status.TransferPending(row, e) && !e->Test()) {
        if (!noTransfer) {
            const int owner = status.BecomeOwner(row, e);
            if (owner < 0 || e->Test()) break;
            if (owner == 1 && !missing && ArchivePresent(lbr, mode)) {
                // Another process brought it meanwhile.
                status.Do(LS_DONE, row, &fetched);
                break;
            }
            if (owner == 1) {
                if (!masterConnection2) masterConnection2 = new RhMasterConnection(this, 0);
                StrBuf hex;
                if (IsSet(row.digest)) StrOps::OtoX(row.digest, 16, hex);
                masterConnection2->FetchFile(row.file, row.rev, row.type, hex, &fetched);
                status.Do(LS_DONE, row, &fetched);
                status.Unlock();
                break;
            }
        }
        if (IsTerminated()) break;
        if (Tunables::Get(DT_RPL) > 2)
            DebugPrintf("Await completion of fetch %s %s#%s\n", typeText.Text(), row.file.Text(), row.rev.Text());
        sleep(1);
        row = want;
    }
    // A replica that fetches from us learns of the failure from the status
    // table; a client from the command.
    if (fetched.Test() && !replicaLevel) *e = fetched;
    LogStatusNotes(status);
    if (e->Test()) return failed();
    lbr->Open(mode, e);
    return !e->Test() || failed();
}

int Rh::ArchiveFetchCallback(void *context, const DmrRev &rev, Error *e) {
    Rh *rh = static_cast<Rh *>(context);
    RhMasterConnection master(rh, 0);
    master.FetchFile(rev.REafile, rev.REarev, rev.REatype, StrRef(""), e);
    return !e->Test();
}

int Rh::GraphFetchCallback(void *context, const StrPtr &repo, const StrPtr &hex, Error *e) {
    return static_cast<Rh *>(context)->FetchGraphObject(repo, hex, e) ? 1 : 0;
}

bool Rh::FetchGraphObject(const StrPtr &repo, const StrPtr &hex, Error *e) {
    if (!settings->GetReplicaFlags() || settings->GetLbrReplicationMode() == 3 || hex.Length() != 40 || !services)
        return false;
    // Each file through the transfer table, as an archive the command
    // reads: one process fetches it, the pull finds it done.
    auto present = [&](const StrPtr &file) {
        std::unique_ptr<Lbr> raw(services->OpenGraphPackArchive(file, e));
        if (!raw || e->Test() || !OpenLbrOrFetch(raw.get(), 0, 1, nullptr, 0, e)) return false;
        Error ce;
        raw->Close(&ce);
        return true;
    };
    // A submit stores each new blob as a loose file.
    StrBuf loose;
    loose << repo << "/objects/" << StrRef(hex.Text(), 2) << "/" << StrRef(hex.Text() + 2, 38);
    if (!masterConnection2) masterConnection2 = new RhMasterConnection(this, 0);
    const bool there = masterConnection2->FileExists(loose, StrRef(""), StrRef("binary"), e);
    if (e->Test()) return false;
    if (there) return present(loose);
    // A push stores packs: those of the repository still to be pulled.
    StrBuf packs;
    packs << repo << "/objects/pack/";
    std::vector<StrBuf> toPull;
    {
        const StrPtr &root = settings->AbsRoot();
        LbrStatus status(0, root.IsEmpty() ? nullptr : &root);
        for (;;) {
            LbrStatusEntry row;
            status.Next(row, e);
            if (e->Test() || row.file.IsEmpty()) break;
            if (!strncmp(row.file.Text(), packs.Text(), (size_t)packs.Length())) toPull.push_back(row.file);
        }
        status.Unlock();
    }
    bool any = false;
    for (const StrBuf &file : toPull) {
        if (e->Test()) break;
        any = present(file) || any;
    }
    return any && !e->Test();
}

void Rh::LogStatusNotes(LbrStatus &status) {
    if (Tunables::Get(DT_TRACK) <= 0) return;
    StrBuf text, line;
    for (int i = 0; status.Stats(i, line); i++) {
        text << line << "\n";
        line.Clear();
    }
    if (text.IsEmpty()) return;
    Error t;
    t.Set(MsgServer::CommandAndText) << outerCommand << text;
    LogError(&t);
}
