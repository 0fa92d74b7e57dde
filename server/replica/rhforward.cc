#include "server/replica/rhforward.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/ckpnames.h"
#include "db/dbschema.h"
#include "db/journal.h"
#include "db/journalpos.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmkeywords.h"
#include "dm/dmservices.h"
#include "dm/msgdmcontent.h"
#include "dm/remote/dmremoteserver.h"
#include "dm/remote/dmrpc.h"
#include "dm/remote/dmxfer.h"
#include "lbr/lbr.h"
#include "lbr/lbrdone.h"
#include "lbr/lbrrcs.h"
#include "lbr/lbrstatus.h"
#include "lbr/rcsrev.h"
#include "net/msgnet.h"
#include "net/nettransport.h"
#include "rpc/rpc.h"
#include "rpc/rpcforward.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "server/delivery/msgrhcontent.h"
#include "server/files/msgusersync.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhservice.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgforward.h"
#include "server/replica/msgpullarchive.h"
#include "server/replica/msgrmtshelf.h"
#include "server/replica/rpljournal.h"
#include "server/replica/shelffetcher.h"
#include "server/replica/shelfsender.h"
#include "server/replica/textchunker.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "support/versions.h"
#include "sys/filesys.h"
#include "sys/ticketfile.h"

// The connection to the master: it relays for a client, and receives the
// archives the master sends (its DmRpc side, never cached on submit).
class RhMasterRpc : public DmRpc {
public:
    explicit RhMasterRpc(RpcService *s) : DmRpc(s, 0) {}
    int DebugPrefixIndex() override { return 6; }
    RhRelayState relay;
    // The forwarder's own handling of a challenge to the client.
    RpcHandler clientCrypto = nullptr;
    // The last file the master asked this server to deliver did not reach
    // the client: its acknowledgement is not passed on.
    bool deliveryFailed = false;
    // The archive file a fetch offered to have moved by the transfer
    // service, and whether that transfer was made.
    StrBuf xferFile;
    bool xferDone = false;
    // The archive file of the single fetch in progress.
    StrBuf fetching;
    // The archive the master named for each file it asked the client
    // for (by the client's path): only those are cached, whatever the
    // client echoes back. The master may name files without end, so what
    // they hold is counted and bounded (NameCacheable).
    std::map<std::string, std::string> cacheable;
    size_t cacheableBytes = 0;
    // Whether the request relayed now asked for a shelf's text: only
    // then is "rpl-ShelfXfer" kept, or the master could grow it without
    // end on any request.
    bool shelfAsked = false, shelfRefused = false;
    // The asked shelf's text passed the bound: none of it is kept, and
    // the rest of the master's answer is not read.
    bool shelfTooLarge = false;
    int64_t shelfBound = 0;
    // The pull (or the copy) the master's journal chunks go to.
    JournalPuller *puller = nullptr;
    JournalCopier *copier = nullptr;
    // The answers of "rmt-JournalPos" and "rmt-FileExists".
    JournalSizeReply *size = nullptr;
    bool fileExists = false;
    // A batched fetch: the rows asked for (only those are written), the
    // flush batch their archives and outcomes wait in, the token every
    // open must carry, and the row being received.
    const std::vector<LbrStatusEntry> *batchRows = nullptr;
    LbrDoneBatch *batchDone = nullptr;
    Error batchFlushFailure;
    StrBuf batchFunc2;
    std::vector<char> batchClosed;
    // The rows not closed yet, by archive file and by file and revision.
    std::unordered_map<std::string, int> batchOpenOfFile;
    std::unordered_map<std::string, std::vector<int>> batchByKey;
    int batchCurrent = -1;
    int batchSaved = 0;
    StrBuf batchFailed;   // the first archive of the batch not saved
    // The RCS revisions of one archive received in this batch, and their
    // rows: checked in together once the batch holds no more of it.
    StrBuf pendingFile;
    std::vector<std::unique_ptr<LbrRcs>> pendingRevs;
    std::vector<int> pendingRows;
    // The digest each waiting revision's text must have (empty: none is
    // checked), checked when they are checked in; only for a run long
    // enough to have them made side by side.
    std::vector<StrBuf> pendingDigests;
    bool pendingDigestsLater = false;
    // The texts of the last archive checked in, for the next batch of it.
    LbrRcsKeptTexts keptTexts;
};

namespace {

RhMasterRpc *M(Rpc *r) { return static_cast<RhMasterRpc *>(r); }

void Marshalled(Rh *client, const Error &msg) {
    msg.Marshall1(*client, client->clientLevel >= ClientLevels::ErrorFormats);
    client->Invoke("client-Message");
}

void masterClientMessage(Rpc *r, Error *e) { RhRelayClientMessage(r, M(r)->relay, e); }
void masterJournalWait(Rpc *r, Error *e) { RhRelayJournalWait(r, M(r)->relay, e); }

// The master's protocol: its level and buffer sizes, as the built-in
// takes them; it is not the client's to see. A master whose standard
// offset from UTC is not ours expands dated keywords differently: that
// is worth the administrator's notice, not the command's failure.
void masterProtocol(Rpc *r, Error *e) {
    for (const RpcFuncTable *t = RpcBuiltinFuncs; t->name && *t->name; t++)
        if (!strcmp(t->name, "protocol")) t->handler(r, e);
    StrPtr *tz = r->GetVar("tzoffset");
    if (!tz) return;
    int isDst = 0;
    int offset = DateTime::TzOffset(DateTime::Now(), &isDst);
    if (isDst) offset -= 3600;
    if (tz->Atoi64() == offset) return;
    Error w;
    w.Set(MsgForward::TimezoneMismatch);
    M(r)->relay.client->LogError(&w);
}

// "rpl-FileFetch": its data would go to a fetch file of the connection,
// and nothing here opens one. The message fails, and an archive being
// received meanwhile is not saved: part of its content went nowhere.
void masterFileFetchData(Rpc *r, Error *e) {
    RhMasterRpc *c = M(r);
    if (!r->GetVar("data", e)) return;
    const bool batched = c->batchRows && c->batchCurrent >= 0 && c->batchCurrent < (int)c->batchRows->size();
    e->Set(MsgForward::TransferFailed) << (batched ? (*c->batchRows)[c->batchCurrent].file : c->fetching);
    if (c->ReceivingLbr() && !c->ReceiveError().Test()) c->ReceiveError() = *e;
}

// The master hands the archive being fetched to the transfer service
// instead of sending it: the service writes the file this server named.
void masterXfer3(Rpc *r, Error *e) {
    RhMasterRpc *m = M(r);
    StrPtr *token = r->GetVar("token"), *file = r->GetVar("file"), *ports = r->GetVar("ports");
    StrPtr *size = r->GetVar("size");
    // Nothing is checked in from the connection: the file comes whole.
    m->StartReceive(nullptr, nullptr);
    if (!token || !file || !ports || m->xferFile.IsEmpty() || *file != m->xferFile) return;
    Xfer *x = m->relay.client->GetXfer(e);
    if (!x || e->Test()) return;
    x->Transfer(*token, m->xferFile, size ? *size : StrRef(""));
    m->xferDone = !x->Dropped() && !x->HandlerError()->Test();
}

// The librarian type an archive is fetched with: a compressed binary
// comes as the master stores it and is kept so.
int FetchType(int type) {
    const bool converted = (type & 0x10d0000) == 0x10000 && (type & 0x3f) == 3;
    return converted ? (type & ~8) | 0x400007 : type;
}

// Whether the content is checked by its digest: never for what comes as
// it is stored (its digest was taken of the content, not of that).
bool DigestChecked(int type, const StrPtr &digest) {
    return Tunables::Get(TN_LBR_VERIFY_IN) && digest.Length() && FetchType(type) == type && (type & 0xf) != 7;
}

// Content that skips the digest check is held to its size, where the row
// has one: a short transfer is removed, not kept as good. The stored form
// is read back as the content it holds.
// A graph depot's raw object of the file, or null when no graph depot
// holds it.
Lbr *GraphRawObject(Rh *rh, const StrPtr &file) {
    Error ge;
    return rh->services ? rh->services->OpenGraphPackArchive(file, &ge) : nullptr;
}

// A graph file fetched: the repository its objects belong to, and the
// graph archive record that tells the servers replicating from this one.
struct GraphFetch {
    bool raw = false, inRepo = false;
    StrBuf repo, depot;

    void Resolve(Rh *rh, const StrPtr &file) {
        raw = true;
        const char *at = strstr(file.Text(), ".git/objects");
        if (!at) {
            if (Tunables::Get(DT_GRAPH) >= 2)
                DebugPrintf("Graph file does not contain git objects (%s)\n", file.Text());
            return;
        }
        const StrBuf path(StrRef(file.Text(), (int)(at - file.Text()) + 4));
        StrBuf canonical;
        Error re;
        inRepo = !rh->CheckRepoName(&path, &repo, &canonical, &depot, nullptr, &re);
    }
    void Note(Rh *rh, const StrPtr &file, Error *e) {
        DbJournal *j = rh->dm ? rh->dm->Journal() : nullptr;
        if (!j) return;
        DbJournalArchiveNote n;
        n.name.Set(depot);
        n.rev.Set(repo);
        n.type = 1;
        n.source.Set("graph-change");
        n.file.Set(file);
        j->WriteGraphNote(n, e);
    }
};

void CheckStoredSize(Rh *rh, const StrPtr &file, const StrPtr &rev, int type, int64_t size, Error *e) {
    const int stored = FetchType(type);
    if (size < 0 || !Tunables::Get(TN_LBR_VERIFY_IN) || (stored & 0xf) != 7) return;
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(file, rev, (stored & ~0xf) | 3, e));
    if (!lbr || e->Test()) return;
    int64_t have = -1;
    Error re;
    Lbr::Digest(lbr.get(), nullptr, nullptr, &have, &re);
    if (!re.Test() && have == size) return;
    Error de;
    lbr->Delete(&de);
    e->Set(MsgPullArchive::SizeMismatch) << file << StrNum(have) << StrNum(size);
}

// The token of a batched fetch: the master echoes it on every open, so an
// open that does not carry it is no answer to this request.
void FetchFunc2(Rh *rh, const char *name, StrBuf &out) {
    StrBuf text(name);
    text << StrNum(rh->clientLevel) << rh->connectionId;
    MD5 md5;
    md5.Update(text);
    out.Clear();
    md5.Final(out);
}

bool CheckFetchFunc2(Rpc *r, const StrPtr &expected, Error *e) {
    StrPtr *func2 = r->GetVar("func2", e);
    if (!func2) return false;
    if (*func2 == expected) return true;
    e->Set(MsgServer::IllegalUsage);
    return false;
}

// A received RCS revision whose check-in waits for the others of its
// archive in the batch: at check-in it joins them, with the digest its
// text must have.
class LbrJoinsBatch : public Lbr {
public:
    LbrJoinsBatch(std::unique_ptr<LbrRcs> l, std::vector<std::unique_ptr<LbrRcs>> *to, const StrPtr &digest,
                  std::vector<StrBuf> *digestsTo)
        : Lbr(l->File(), l->Rev()), inner(std::move(l)), into(to), want(digest), digests(digestsTo) {
        type = inner->Type();
        name.Set(inner->Name());
        foldCase = inner->FoldCase();
    }
    int Open(int mode, Error *e) override { return isOpen = inner->Open(mode, e); }
    void Write(const char *data, int length, Error *e) override { inner->Write(data, length, e); }
    int Read(char *buffer, int size, Error *e) override { return inner->Read(buffer, size, e); }
    void Close(Error *e) override {
        inner->Close(e);
        isOpen = 0;
    }
    int Exists() override { return inner->Exists(); }
    void Checkin(Error *) override {
        if (!inner) return;
        into->push_back(std::move(inner));
        digests->push_back(want);
    }
    void CheckinInto(LbrFlushBatch *, Error *e) override { Checkin(e); }
    void Delete(Error *e) override { inner->Delete(e); }
    const char *FileName() override { return inner->FileName(); }

private:
    std::unique_ptr<LbrRcs> inner;
    std::vector<std::unique_ptr<LbrRcs>> *into;
    StrBuf want;
    std::vector<StrBuf> *digests;
};

std::string BatchKey(const StrPtr &file, const StrPtr &rev) {
    std::string k(file.Text(), (size_t)file.Length());
    k.push_back('\n');
    k.append(rev.Text(), (size_t)rev.Length());
    return k;
}

// Whether a row of the batch other than the current one still to come
// names the file.
bool MoreOfFile(RhMasterRpc *m, const StrPtr &file) {
    auto it = m->batchOpenOfFile.find(std::string(file.Text(), (size_t)file.Length()));
    int open = it == m->batchOpenOfFile.end() ? 0 : it->second;
    const int cur = m->batchCurrent;
    if (cur >= 0 && !m->batchClosed[cur] && (*m->batchRows)[cur].file == file) open--;
    return open > 0;
}

void CloseBatchRow(RhMasterRpc *m, int index) {
    m->batchClosed[index] = 1;
    const LbrStatusEntry &row = (*m->batchRows)[index];
    m->batchOpenOfFile[std::string(row.file.Text(), (size_t)row.file.Length())]--;
}

// The archives received so far made durable and their rows recorded;
// the first failure to do so is the batch's.
void FinishBatch(RhMasterRpc *m) {
    Error fe;
    m->batchDone->Finish(&fe);
    if (fe.Test() && !m->batchFlushFailure.Test()) m->batchFlushFailure = fe;
}

// Checks in the waiting revisions with one parse and one rewrite of their
// archive, and records their rows. Their texts' digests are checked
// first, side by side rather than on the connection as the texts came
// (which held up the next texts): a revision whose text is not the one
// its row names fails its row and is not checked in. Should the check-in
// fail, each is checked in alone, so that one bad revision fails only its
// own row.
void FlushPending(RhMasterRpc *m) {
    if (m->pendingRevs.empty() && m->pendingRows.empty()) return;
    const size_t count = m->pendingRevs.size();
    std::vector<Error> errors(count);
    std::vector<LbrRcs *> checked;
    std::vector<size_t> checkedAt;
    for (size_t i = 0; i < count; i++)
        if (i < m->pendingDigests.size() && m->pendingDigests[i].Length()) {
            checked.push_back(m->pendingRevs[i].get());
            checkedAt.push_back(i);
        }
    std::vector<StrBuf> actual;
    std::vector<Error> unread;
    LbrRcs::WrittenDigests(checked, actual, unread);
    std::vector<LbrRcs *> revs;
    std::vector<size_t> revAt;
    for (size_t k = 0, i = 0; i < count; i++) {
        if (k < checkedAt.size() && checkedAt[k] == i) {
            const StrBuf &want = m->pendingDigests[i];
            const StrBuf &have = actual[k];
            const Error &readFailed = unread[k++];
            if (readFailed.Test()) {
                // Not damage: it fails as its check-in would have.
                errors[i] = readFailed;
                errors[i].Set(MsgDmContent::CheckinFailed) << m->pendingRevs[i]->File();
                continue;
            }
            if (have != want) {
                const StrPtr &file = m->pendingRevs[i]->File();
                if (Tunables::Get(DT_RPL) >= 4)
                    DebugPrintf(
                        "ReplicaDigestMismatch: For file %s, expected digest was %s, but actual digest was %s\n",
                        file.Text(), want.Text(), have.Text());
                errors[i].Set(MsgDmContent::TransferCorrupted) << file << want << have;
                continue;
            }
        }
        revs.push_back(m->pendingRevs[i].get());
        revAt.push_back(i);
    }
    Error ce;
    LbrRcs::CheckinMany(revs, m->batchDone->Archives(), &m->keptTexts, &ce);
    if (ce.Test()) {
        for (size_t j = 0; j < revs.size(); j++) {
            Error &err = errors[revAt[j]];
            revs[j]->Checkin(&err);
            if (err.Test()) err.Set(MsgDmContent::CheckinFailed) << revs[j]->File();
        }
    }
    for (size_t i = 0; i < m->pendingRows.size(); i++) {
        LbrStatusEntry row = (*m->batchRows)[m->pendingRows[i]];
        Error fe;
        if (i < errors.size()) fe = errors[i];
        if (!fe.Test()) m->batchSaved++;
        else if (!m->batchFailed.Length()) m->batchFailed.Set(row.file);
        m->batchDone->Done(row, fe);
        m->relay.client->ReportIfError(&fe);
    }
    m->pendingRevs.clear();
    m->pendingDigests.clear();
    m->pendingRows.clear();
    m->pendingFile.Clear();
}

// "dmr-BatchedFileOpen": one of the archives asked for begins. Its name,
// type and digest are this server's own row's, whatever else the master
// says.
void dmrBatchedFileOpen(Rpc *r, Error *e) {
    RhMasterRpc *m = M(r);
    if (!m->batchRows || !CheckFetchFunc2(r, m->batchFunc2, e)) {
        if (!m->batchRows && !e->Test()) e->Set(MsgServer::IllegalUsage);
        return;
    }
    StrPtr *file = r->GetVar("lbrFile", e);
    StrPtr *rev = file ? r->GetVar("lbrRev", e) : nullptr;
    if (rev) r->GetVar("lbrType", e);
    if (e->Test()) return;
    m->StartReceive(nullptr, nullptr);
    m->batchCurrent = -1;
    const std::vector<LbrStatusEntry> &rows = *m->batchRows;
    auto found = m->batchByKey.find(BatchKey(*file, *rev));
    if (found != m->batchByKey.end())
        for (int i : found->second)
            if (!m->batchClosed[i]) {
                m->batchCurrent = i;
                break;
            }
    if (m->batchCurrent < 0) {
        // Told, and its data passed by: nothing of it is written.
        Error ne;
        StrPtr *type = r->GetVar("lbrType");
        ne.Set(MsgRmtShelf::NotRequested) << *file << *rev << (type ? StrRef(*type) : StrRef(""));
        m->relay.client->ReportIfError(&ne);
        m->ReceiveError().Set(MsgRmtShelf::NotRequested) << *file << *rev << (type ? StrRef(*type) : StrRef(""));
        return;
    }
    const LbrStatusEntry &row = rows[m->batchCurrent];
    Rh *rh = m->relay.client;
    const int type = FetchType(row.type);
    Error oe;
    StrBuf name(row.file);
    DmvValidateName(name, VN_LENGTH_ONLY, &oe);
    std::unique_ptr<Lbr> lbr(oe.Test() ? nullptr : rh->services->MakeLbr(row.file, row.rev, type, &oe));
    if (lbr) rh->AttachArchiveTrigger(lbr.get(), row.file, type, &oe);
    if (oe.Test()) {
        m->ReceiveError() = oe;
        return;
    }
    if (m->pendingFile != row.file) FlushPending(m);
    StrBuf hex;
    bool any = false;
    for (unsigned char b : row.digest) any |= b != 0;
    if (any) StrOps::OtoX(row.digest, 16, hex);
    if (!DigestChecked(row.type, hex)) hex.Clear();
    auto *rcs = dynamic_cast<LbrRcs *>(lbr.get());
    if (rcs) rcs->ExpectSize(row.size);
    if (rcs && (!m->pendingRevs.empty() || MoreOfFile(m, row.file))) {
        // In a long run its digest is checked with the others' when they
        // are checked in (side by side); in a short one as it comes, while
        // the master sends the next.
        if (m->pendingRevs.empty()) {
            auto open = m->batchOpenOfFile.find(std::string(row.file.Text(), (size_t)row.file.Length()));
            m->pendingDigestsLater =
                open != m->batchOpenOfFile.end() && LbrRcs::DigestsSideBySide((size_t)std::max(open->second, 0));
        }
        rcs->NoStream();
        m->pendingFile.Set(row.file);
        lbr.release();
        lbr = std::make_unique<LbrJoinsBatch>(std::unique_ptr<LbrRcs>(rcs), &m->pendingRevs,
                                              m->pendingDigestsLater ? StrRef(hex) : StrRef(""), &m->pendingDigests);
        if (m->pendingDigestsLater) hex.Clear();
    } else if (rcs) {
        rcs->UseKept(&m->keptTexts);
    }
    m->StartReceive(lbr.release(), hex.Length() ? &hex : nullptr);
}

// "dmr-BatchedFileClose": the file is checked in when committed and its
// outcome recorded in its row.
void dmrBatchedFileClose(Rpc *r, Error *e) {
    RhMasterRpc *m = M(r);
    if (!m->batchRows || m->batchCurrent < 0) {
        m->StartReceive(nullptr, nullptr);
        if (!m->batchRows) e->Set(MsgServer::IllegalUsage);
        return;
    }
    Rh *rh = m->relay.client;
    const int index = m->batchCurrent;
    LbrStatusEntry row = (*m->batchRows)[index];
    CloseBatchRow(m, index);
    m->batchCurrent = -1;
    const int saved = m->ReceivedCount();
    const size_t waiting = m->pendingRevs.size();
    Error fe;
    if (m->ReceiveError().Test()) fe = m->ReceiveError();
    receiveArchiveSave(r, &fe);
    if (!fe.Test() && m->ReceiveError().Test()) fe = m->ReceiveError();
    if (!fe.Test() && m->ReceivedCount() == saved) fe.Set(MsgForward::TransferFailed) << row.file;
    if (fe.Test()) m->pendingRevs.resize(waiting);
    m->pendingDigests.resize(m->pendingRevs.size());
    if (fe.Test() && !m->batchFailed.Length()) m->batchFailed.Set(row.file);
    if (m->pendingRevs.size() > waiting) {
        // Recorded when its archive is written.
        m->pendingRows.push_back(index);
    } else {
        if (!fe.Test()) m->batchSaved++;
        m->batchDone->Done(row, fe);
        rh->ReportIfError(&fe);
    }
    if (!m->pendingFile.IsEmpty() && !MoreOfFile(m, m->pendingFile)) FlushPending(m);
}

// File output the master writes for the client on a plain exchange: a
// named handle relays it as text output cut at line ends, or as binary
// output; a handle without either drops it.
class XferHandle : public LastChance {
public:
    bool binary = false;
    bool text = false;
    bool trans = false;
    std::unique_ptr<TextChunker> relay;

    void Relay(Rh *client, const StrPtr &data) {
        if (!relay) relay = std::make_unique<TextChunker>(Lbr::BufferSize(), trans, false);
        relay->Write(client, data.Text(), data.Length());
    }
    void Flush(Rh *client) {
        if (relay) relay->Finish(client);
    }
};

XferHandle *HandleOf(Rpc *r) {
    StrPtr *name = r->GetVar("handle");
    LastChance *h = name ? M(r)->Handles().Get(*name) : nullptr;
    return dynamic_cast<XferHandle *>(h);
}

void masterOpenFile(Rpc *r, Error *e) {
    if (r->GetVar("path")) {
        r->ForwardTo(M(r)->relay.client);
        return;
    }
    StrPtr *name = r->GetVar("handle", e);
    if (e->Test()) return;
    auto h = std::make_unique<XferHandle>();
    if (StrPtr *output = r->GetVar("output")) {
        h->binary = *output == "client-OutputBinary";
        h->text = !h->binary;
        h->trans = h->text && r->GetVar("trans");
    }
    if (M(r)->InstallHandle(*name, h.get(), e)) h.release();
}

// A piece of a file the master writes for the client: binary output goes
// on as it comes, text a line at a time; the last piece ends the handle.
void RelayFilePiece(Rpc *r, bool last, Error *e) {
    XferHandle *h = HandleOf(r);
    if (!h) {
        r->ForwardTo(M(r)->relay.client);
        return;
    }
    StrPtr *data = r->GetVar("data", e);
    if (e->Test()) return;
    Rh *client = M(r)->relay.client;
    if (h->binary) {
        client->SetVar("data", *data);
        client->Invoke("client-OutputBinary");
    } else if (h->text) {
        if (!last || data->Length()) h->Relay(client, *data);
        if (last) h->Flush(client);
    }
    if (last) delete h;
}

void masterWriteFile(Rpc *r, Error *e) { RelayFilePiece(r, false, e); }
void masterCloseFile(Rpc *r, Error *e) { RelayFilePiece(r, true, e); }

// Whatever else the master says while it sends an archive is the
// client's.
// A message of the master during one of this server's own requests goes
// to the client; without one (a background pull, which would take the
// failed send as its end) a failure (its protections no longer admit the
// service user, say) is the request's error and the rest is logged. A
// failure passed on is noted, for the journal requests to fail with.
void masterOwnMessage(Rpc *r, Error *) {
    RhMasterRpc *m = M(r);
    Rh *client = m->relay.client;
    if (!client->IsBackground()) {
        Error msg;
        if (msg.UnMarshall1(*r) && msg.GetSeverity() >= E_FAILED) m->relay.relayedFailure = true;
        r->ForwardTo(client);
        return;
    }
    Error msg;
    if (!msg.UnMarshall1(*r)) return;
    if (msg.GetSeverity() < E_FAILED) client->LogError(&msg);
    else if (!m->HandlerError()->Test()) *m->HandlerError() = msg;
}

// Text output of the master: only a client can take it.
void masterOwnOutput(Rpc *r, Error *) {
    if (!M(r)->relay.client->IsBackground()) r->ForwardTo(M(r)->relay.client);
}

// What names a cached archive: its name, type and revision.
std::string CacheKey(Rpc *r) {
    StrPtr *name = r->GetVar("depotName"), *type = r->GetVar("lbrType"), *rev = r->GetVar("lbrRev");
    if (!name || !type || !rev) return "";
    std::string key(name->Text(), (size_t)name->Length());
    key.append(1, '\0').append(type->Text(), (size_t)type->Length()).append(1, '\0');
    return key.append(rev->Text(), (size_t)rev->Length());
}

std::string PathOf(Rpc *r) {
    StrPtr *path = r->GetVar("path");
    return path ? std::string(path->Text(), (size_t)path->Length()) : std::string();
}

// What the names of the files a master asked for may hold: far above what
// a real submit's names hold (a few hundred bytes a file, each let go once
// the client sends its file). A file named past it goes to the master
// uncached, as a file the master did not name would.
constexpr size_t CacheableBound = size_t(64) << 20;

// The bytes one name holds: its texts and the map's node.
size_t CacheableCost(const std::string &path, const std::string &key) { return path.size() + key.size() + 128; }

void ForgetCacheable(RhMasterRpc *m, std::map<std::string, std::string>::iterator it) {
    m->cacheableBytes -= CacheableCost(it->first, it->second);
    m->cacheable.erase(it);
}

void NameCacheable(RhMasterRpc *m, std::string path, std::string key) {
    auto it = m->cacheable.find(path);
    if (it != m->cacheable.end()) ForgetCacheable(m, it);
    const size_t cost = CacheableCost(path, key);
    if (m->cacheableBytes + cost > CacheableBound) return;
    m->cacheableBytes += cost;
    m->cacheable.emplace(std::move(path), std::move(key));
}

void masterSendFile(Rpc *r, Error *) {
    RhMasterRpc *m = M(r);
    std::string key = CacheKey(r);
    if (!key.empty()) NameCacheable(m, PathOf(r), std::move(key));
    r->ForwardTo(m->relay.client);
}

// The master asks this server to deliver a revision from its own
// archives (fetched from the master first when missing here); a replica
// behind this one delivers it itself.
void masterDeliverFile(Rpc *r, Error *) {
    RhMasterRpc *m = M(r);
    Rh *rh = m->relay.client;
    if (rh->replicaLevel) {
        r->ForwardTo(rh);
        return;
    }
    Error e;
    DmrRev rev;
    StrPtr *revRec = r->GetVar("revRec", &e);
    StrPtr *path = e.Test() ? nullptr : r->GetVar("path", &e);
    if (!e.Test()) {
        const DbSchema *layout = DbSchema::FindVersion(GetSchemas().rev, rh->revLayout);
        if (!layout) layout = GetSchemas().rev;
        if (!layout->ImportFields(&rev, *revRec, &e) && !e.Test()) e.Set(MsgUserSync::FaultBadRevision) << *revRec;
    }
    if (!e.Test()) {
        StrPtr *author = r->GetVar("Author"), *tz = r->GetVar("tzoffset");
        if (Tunables::Get(DT_RPL) >= 1)
            DebugPrintf("Deliver %s %s %s#%s %s %s\n", DmvFmtAction(rev.REaction, 9).Text(),
                        DmvFileType::Fmt(rev.REatype).Text(), rev.REafile.Text(), rev.REarev.Text(),
                        author ? author->Text() : "NULL", tz ? tz->Text() : "NULL");
        rh->SetVar("lbrFile", rev.REafile);
        rh->SetVar("lbrRev", rev.REarev);
        rh->SetVar("lbrType", rev.REatype);
        rh->SetVar("revtime", rev.REmodtime);
        // Keywords expand as the master would expand them.
        StrDict *keywords = (rev.REtype & 0x30)
                                ? new PxKeywords(rev.REtype & 0x20, &rev, rh->dm, author, tz,
                                                 rh->services ? rh->services->DepotType(rev.REdfile) : 0)
                                : nullptr;
        StrPtr *handle = r->GetVar("handle");
        const StrBuf func(handle ? *handle : StrRef("rpl-DeliverFile"));
        const StrBuf local(*path);
        // The client's answers belong to the relay, which passes them to
        // the master: this delivery takes part in the master's flow
        // control, and waits for none of its own.
        const bool was = rh->SetDataTransfer(true);
        rh->SendFile(!r->GetVar("noclobber"), 0, local, func, rev, rev.REtype, Rh::ACCESS_DELIVER, &e, nullptr, nullptr,
                     keywords);
        rh->SetDataTransfer(was);
    }
    m->deliveryFailed = e.Test();
    // A failure the master sent before goes first.
    RhRelayFlushHeld(m->relay);
    rh->ReportIfError(&e);
}

// The master's acknowledgement of a delivery: passed to the client unless
// the file never reached it.
void masterClientAck(Rpc *r, Error *) {
    RhMasterRpc *m = M(r);
    if (!m->deliveryFailed) {
        r->ForwardTo(m->relay.client);
        return;
    }
    m->deliveryFailed = false;
    if (Tunables::Get(DT_RPL) < 1) return;
    StrPtr *haveRec = r->GetVar("haveRec");
    DmrHave have;
    Error ignored;
    if (haveRec && GetSchemas().have->ImportFields(&have, *haveRec, &ignored) && !ignored.Test())
        DebugPrintf("Discarded ACK for failed transfer of %s\n", have.HAcfile.Text());
    else DebugPrintf("px-DeliverFile failed, ACK ignored.\n");
}

RpcHandler CacheHandler(const char *name) {
    for (const RpcFuncTable *t = DmRpc::CacheTable; t->name; t++)
        if (!strcmp(t->name, name)) return t->handler;
    return nullptr;
}

// The client's open of a submitted file: cached only as the master named
// it; otherwise just passed on.
void clientLbrOpen(Rpc *r, Error *e) {
    RpcForward *f = r->GetForward();
    RhMasterRpc *m = f ? M(f->Server()) : nullptr;
    if (!m) return;
    auto it = m->cacheable.find(PathOf(r));
    const bool named = it != m->cacheable.end() && it->second == CacheKey(r);
    if (it != m->cacheable.end()) ForgetCacheable(m, it);
    if (named) CacheHandler("dm-LbrOpen")(r, e);
    else r->ForwardTo(m);
}

void masterClientCrypto(Rpc *r, Error *e);

// A challenge on the client's connection to this server's own service user
// (the "rmt-" calls it makes there in its own name) is this server's to
// answer, from its ticket; any other is the client's, this hop vouched.
void masterForwardCrypto(Rpc *r, Error *e) {
    RhMasterRpc *m = M(r);
    Rh *rh = m->relay.client;
    StrPtr *user = r->GetVar("user");
    if (rh && user && !rh->settings->ServiceUser().IsEmpty() && *user == rh->settings->ServiceUser()) {
        masterClientCrypto(r, e);
        return;
    }
    if (m->clientCrypto) m->clientCrypto(r, e);
}

// Kept while asked, up to the bound; refused unasked, and the client told
// once for the request.
void masterShelfXfer(Rpc *r, Error *e) {
    RhMasterRpc *m = M(r);
    if (m->shelfAsked) {
        if (m->shelfTooLarge) return;
        StrPtr *data = r->GetVar("data");
        if (data && (int64_t)m->ShelfData().Length() + data->Length() > m->shelfBound) {
            // Held whole until it is replayed: a master that never ends
            // it would grow it past what a buffer holds.
            m->shelfTooLarge = true;
            m->DropShelfData();
            r->SetStop();
            return;
        }
        rplShelfXfer(r, e);
        return;
    }
    e->Set(MsgRmtShelf::ShelfNotAsked);
    if (m->shelfRefused || !m->relay.client) return;
    m->shelfRefused = true;
    Error told = *e;
    m->relay.client->ReportIfError(&told);
}

const RpcFuncTable MasterForwardFuncs[] = {
    // clang-format off
    {"client-Message", masterClientMessage},
    {"client-Crypto", masterForwardCrypto},
    {"journalWait", masterJournalWait},
    {"protocol", masterProtocol},
    {"client-SendFile", masterSendFile},
    {"px-DeliverFile", masterDeliverFile},
    {"client-Ack", masterClientAck},
    {"rpl-ShelfXfer", masterShelfXfer},
    {nullptr, nullptr},
    // clang-format on
};

const RpcFuncTable ClientLbrOpenFuncs[] = {{"dm-LbrOpen", clientLbrOpen}, {nullptr, nullptr}};

// --- An edge server's answers while the commit server copies its shelf --------

// One archive revision of this server sent to the commit server: opened
// with "open", the content in chunks with "confirm", closed with "save"
// ("commit" only when all of it went).
void edgeFileFetch(Rpc *r, Error *e) {
    RhMasterRpc *m = M(r);
    Rh *rh = m->relay.client;
    StrPtr *fileV = r->GetVar("lbrFile", e);
    StrPtr *revV = fileV ? r->GetVar("lbrRev", e) : nullptr;
    StrPtr *typeV = revV ? r->GetVar("lbrType", e) : nullptr;
    StrPtr *confirmV = typeV ? r->GetVar("confirm", e) : nullptr;
    if (!confirmV || !rh) return;
    r->GetVar("user", e);
    if (e->Test()) return;
    const StrBuf file(*fileV), rev(*revV), confirm(*confirmV);
    const int type = typeV->Atoi();
    StrPtr *handleV = r->GetVar("handle");
    StrPtr *openV = r->GetVar("open");
    StrPtr *saveV = r->GetVar("save");
    const StrBuf handle(handleV ? StrRef(*handleV) : StrRef("")), open(openV ? StrRef(*openV) : StrRef("")),
        save(saveV ? StrRef(*saveV) : StrRef(""));
    const bool leave = r->GetVar("leaveUnchanged") != nullptr;
    if (Tunables::Get(DT_RPL) > 3) DebugPrintf("rplXferFile %s %s\n", file.Text(), rev.Text());

    DmrRev row;
    row.REdfile.Set(file);
    row.REafile.Set(file);
    row.REarev.Set(rev);
    row.REtype = type;
    row.REatype = type & 0x3f;
    Error fail;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(row, Rh::KEYWORDS_NONE, Rh::ACCESS_DELIVER, &fail));
    if (lbr && !fail.Test()) lbr->Open(0, &fail);
    const bool opened = lbr && !fail.Test();
    if (!open.IsEmpty()) {
        r->SetVar("lbrFile", file);
        r->SetVar("lbrRev", rev);
        r->SetVar("lbrType", StrNum(type));
        if (handleV) r->SetVar("handle", handle);
        r->InvokeOne(open.Text());
    }
    const int chunk = Tunables::Get(TN_LBR_BUFSIZE) > 0 ? Tunables::Get(TN_LBR_BUFSIZE) : 4096;
    while (opened && !fail.Test() && !r->Dropped() && !rh->Dropped()) {
        StrBuf *data = r->MakeVar("data");
        char *p = data->Alloc(chunk);
        const int n = lbr->Read(p, chunk, &fail);
        data->SetLength(n > 0 && !fail.Test() ? n : 0);
        if (n <= 0 || fail.Test()) {
            r->ClearSend();
            break;
        }
        if (handleV) r->SetVar("handle", handle);
        r->InvokeOne(confirm.Text());
    }
    if (opened) {
        Error ce;
        lbr->Close(&ce);
        if (!fail.Test() && ce.Test()) fail = ce;
    }
    if (!opened && !fail.Test()) fail.Set(MsgRhContent::LbrCheckout) << "(unknown)";
    if (!save.IsEmpty()) {
        if (!fail.Test() && !r->Dropped()) r->SetVar("commit", "");
        if (handleV) r->SetVar("handle", handle);
        r->InvokeOne(save.Text());
    }
    if (fail.Test()) {
        fail.Set(MsgRhContent::LbrCheckout) << (opened || lbr ? StrRef(file) : StrRef("(unknown)"));
        rh->ReportError(&fail);
        return;
    }
    if (!leave) r->InvokeOne("release");
}

// This server's rows of the shelf, as journal text to the commit server's
// "confirm" function. A send that fails ends the text unfinished: the
// commit server then holds nothing of it.
void rplSendShelf(Rpc *r, Error *e) {
    Rh *rh = M(r)->relay.client;
    StrPtr *changeV = r->GetVar("change", e);
    StrPtr *confirmV = changeV ? r->GetVar("confirm", e) : nullptr;
    if (!confirmV || !rh) return;
    const StrBuf change(*changeV), confirm(*confirmV);
    ShelfSender sender(r, &confirm);
    Error se;
    sender.Send(rh->dm, change, &se);
    if (se.Test()) rh->ReportError(&se);
}

// The exchange goes on even when this server's client goes away.
void rplClearBreak(Rpc *r, Error *) { r->SetBreak(nullptr); }

const RpcFuncTable EdgeShelfFuncs[] = {
    // clang-format off
    {"rpl-SendShelf", rplSendShelf},
    {"rmt-FileFetch", edgeFileFetch},
    {"rpl-ClearBreak", rplClearBreak},
    {nullptr, nullptr},
    // clang-format on
};

void masterJournalXfer(Rpc *r, Error *) {
    if (JournalPuller *p = M(r)->puller) p->Message(r);
}

void masterJournalCopy(Rpc *r, Error *) {
    if (JournalCopier *c = M(r)->copier) c->Message(r);
}

void masterJournalSize(Rpc *r, Error *) {
    JournalSizeReply *out = M(r)->size;
    if (!out) return;
    if (StrPtr *v = r->GetVar("counter")) out->journal = v->Atoi();
    if (StrPtr *v = r->GetVar("sequence")) out->sequence = v->Atoi64();
    if (StrPtr *v = r->GetVar("leofNum")) out->leofJournal = v->Atoi();
    if (StrPtr *v = r->GetVar("leofSequence")) out->leofSequence = v->Atoi64();
}

void masterFileExists(Rpc *r, Error *) { M(r)->fileExists = r->GetVar("commit") != nullptr; }

void masterServerId(Rpc *, Error *) {}

// The master's ticket challenge on the replica's own connection: answered
// from this server's ticket of its service user; the ticket itself never
// goes out. Without one the answer is empty; a named ticket file that
// cannot be read is told in the log.
void masterClientCrypto(Rpc *r, Error *e) {
    Rh *rh = M(r)->relay.client;
    ServerSettings *s = rh ? rh->settings : nullptr;
    const StrBuf tickets(s ? s->Text(ST_TICKETS) : StrRef(""));
    if (tickets.Length() && rh) {
        FILE *f = fopen(tickets.Text(), "r");
        if (!f || fclose(f) != 0) {
            Error le;
            le.Sys("open", tickets.Text());
            rh->LogError(&le);
        }
    }
    DmAnswerTicketChallenge(r, tickets, s ? s->ServiceUser() : StrRef(""), e);
}

// The master's answers to an archive fetch and to a journal pull.
// "journalWait" after one of this server's own requests (a refused
// service user's failure, counted in the master's journal): nothing of it
// is this request's to wait for, and the pull brings it anyway.
void masterOwnJournalWait(Rpc *, Error *) {}

const RpcFuncTable MasterFetchFuncs[] = {
    // clang-format off
    {"rpl-JournalXfer", masterJournalXfer},
    {"rpl-JournalCopy", masterJournalCopy},
    {"rpl-JournalSize", masterJournalSize},
    {"rpl-FileExists", masterFileExists},
    {"rpl-ServerID", masterServerId},
    {"client-Crypto", masterClientCrypto},
    {"dmr-FileFetch", receiveArchiveChunk},
    {"dmr-FileSave", receiveArchiveSave},
    {"rpl-FileFetch", masterFileFetchData},
    {"dmr-BatchedFileOpen", dmrBatchedFileOpen},
    {"dmr-BatchedFileWrite", receiveArchiveChunk},
    {"dmr-BatchedFileClose", dmrBatchedFileClose},
    {"rpl-xfer3", masterXfer3},
    {"protocol", masterProtocol},
    {"client-OpenFile", masterOpenFile},
    {"client-WriteFile", masterWriteFile},
    {"client-CloseFile", masterCloseFile},
    {"client-Message", masterOwnMessage},
    {"client-OutputText", masterOwnOutput},
    {"client-OutputInfo", masterOwnOutput},
    {"client-OutputError", masterOwnOutput},
    {"journalWait", masterOwnJournalWait},
    {nullptr, nullptr},
    // clang-format on
};

bool IsTrustMessage(const Error &e) {
    const ErrorId *first = e.GetId(0);
    return first && (first->Is(MsgNet::TrustUnknown) || first->Is(MsgNet::TrustChanged));
}

void ProtocolNumber(RpcService &s, const char *name, int64_t v) { s.SetProtocol(name, StrNum(v)); }

}   // namespace

void RhRelayClientMessage(Rpc *from, RhRelayState &st, Error *) {
    Error msg;
    if (!msg.UnMarshall1(*from)) return;
    if (msg.GetSeverity() >= E_FAILED) st.relayedFailure = true;
    for (int i = 0; const ErrorId *id = msg.GetId(i); i++) st.relayedCodes.set((size_t)id->UniqueCode());
    // The failure held from before goes first: nothing overtakes it.
    RhRelayFlushHeld(st);
    if (msg.GetSeverity() <= E_WARN) Marshalled(st.client, msg);
    else st.held = msg;
}

void RhRelayFlushHeld(RhRelayState &st) {
    if (!st.held.Test()) return;
    Marshalled(st.client, st.held);
    st.held.Clear();
}

void RhRelayJournalWait(Rpc *from, RhRelayState &st, Error *e) {
    StrPtr *pos = from->GetVar("pos");
    if (!pos) return;
    Rh *rh = st.client;
    if (rh->deferredWaitSent) {
        rh->deferredWaitPos.Set(*pos);
        return;
    }
    if (st.noJournalWait || from->GetVar("noWait")) return;
    rh->WaitForJournalPosition(*pos, e);
    if (e->Test() || !rh->replicaLevel) return;
    // A replica's client is a replica too: it waits in turn for this
    // server's own journal to reach what it applied.
    if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("%sJournalWait retransmission\n", Rpc::DebugPrefix(6));
    Error le;
    const int number = rh->dm->GetCounterInt(StrRef("journal"), 0, &le);
    int64_t offset = 0;
    if (rh->settings->HasService(ServerSettings::SVC_JOURNALCOPY)) {
        std::unique_ptr<FileSys> f = FileSys::Create(FST_ATEXT);
        f->Set(CkpNames::Journal(rh->settings->Text(ST_JOURNAL_PREFIX), number, false));
        offset = f->GetSize();
        if (offset < 0) offset = 0;
    } else if (DbJournal *j = rh->dm->Journal()) {
        offset = j->Size(&le);
    }
    const JournalPos own = le.Test() ? JournalPos() : JournalPos(number, offset);
    rh->SetVar("pos", own.Text());
    rh->Invoke("journalWait");
}

RhMasterConnection::RhMasterConnection(Rh *r, int k) : rh(r), kind(k) {}

RhMasterConnection::~RhMasterConnection() {
    if (connection && connection->IsConnected() && !connection->Dropped()) {
        connection->Release2();
        connection->Disconnect();
        if (Tunables::Get(DT_RPL) >= 2) DebugPrintf("%sreleased connection to central server\n", Rpc::DebugPrefix(6));
    }
    connection.reset();
    service.reset();
}

void RhMasterConnection::TakeShelfData(StrBuf &out) {
    out.Clear();
    if (!connection) return;
    out.Set(connection->ShelfData());
    connection->ClearShelfData();
}

int RhMasterConnection::PeerLevel() const { return connection ? connection->GetPeerLevel() : 0; }

bool RhMasterConnection::RelayedFailure() const { return connection && connection->relay.relayedFailure; }

bool RhMasterConnection::Relayed(const ErrorId &id) const {
    return connection && connection->relay.relayedCodes.test((size_t)id.UniqueCode());
}

void RhMasterConnection::Connect(Error *e) {
    ServerSettings *s = rh->settings;
    if (!connection) {
        service = std::make_unique<RpcService>();
        // What a replica announces, then what it says for its client.
        service->SetProtocol("replica", "44");
        StrBuf id(s->ServerId());
        if (id.IsEmpty()) id.Set(s->Name());
        if (!id.IsEmpty()) service->SetProtocol("serverID", id);
        service->SetProtocol("xfiles", "7");
        service->SetProtocol("server", "3");
        service->SetProtocol("server2", "44");
        ProtocolNumber(*service, "revver", GetSchemas().rev->Version());
        if (s->Unicode()) service->SetProtocol("unicode", "1");
        if (!rh->appName.IsEmpty()) service->SetProtocol("app", rh->appName);
        if (rh->peeking >= 0) ProtocolNumber(*service, "peeking", rh->peeking);
        if (kind && rh->clientLevel) ProtocolNumber(*service, "client", rh->clientLevel);
        else service->SetProtocol("client", "83");
        if (kind) {
            if (!rh->clientAddress.IsEmpty()) service->SetProtocol("ipaddr", rh->clientAddress);
            if (rh->apiLevel != rh->clientLevel) ProtocolNumber(*service, "api", rh->apiLevel);
            if (rh->streamsCapable) service->SetProtocol("enableStreams", "");
            if (rh->proxyLevel) {
                ProtocolNumber(*service, "proxy", rh->proxyLevel);
                if (rh->proxyFileSize) ProtocolNumber(*service, "fileSize", rh->proxyFileSize);
                ProtocolNumber(*service, "revver", rh->revLayout);
            }
            if (rh->trackLevel) ProtocolNumber(*service, "track", rh->trackLevel);
            if (rh->winGui) ProtocolNumber(*service, "wingui", rh->winGui);
            if (rh->graphCapable) service->SetProtocol("enableGraph", "");
            if (rh->tagged) service->SetProtocol("tag", "");
            if (rh->tagJournal) service->SetProtocol("tagjnl", "");
            if (rh->sendSpec) service->SetProtocol("sendspec", "");
            if (rh->specString) service->SetProtocol("specstring", "");
            if (!rh->debugSpec.IsEmpty()) service->SetProtocol("debug", rh->debugSpec);
        }
        service->Dispatcher(MasterFetchFuncs);
        service->SetEndpoint(target.Length() ? StrRef(target) : StrRef(s->Target()), e);
        if (e->Test()) {
            service.reset();
            return;
        }
        connection = std::make_unique<RhMasterRpc>(service.get());
        connection->relay.client = rh;
        connection->Connect(e);
        if (!e->Test()) connection->DoHandshake(e);
        // An untrusted key is asked nothing: the command never goes out.
        if (!e->Test()) s->VerifyServerKey(connection.get(), e);
        if (e->Test()) {
            connection.reset();
            service.reset();
            return;
        }
        if (Tunables::Get(TN_RPL_COMPRESS) == 3) {
            connection->StartCompression();
            compressed = true;
        }
        if (Tunables::Get(DT_RPL) >= 2) DebugPrintf("%sconnected to central server\n", Rpc::DebugPrefix(6));
    }
    DropIfBroken(e);
}

bool RhMasterConnection::DropIfBroken(Error *e) {
    const bool broken = connection->GetSendError()->Test() ||
                        (connection->GetRecvError()->Test() && connection->GetUnacknowledged() == 0);
    if (!broken) return false;
    if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("%sconnection to central server dropped\n", Rpc::DebugPrefix(6));
    *e = connection->GetRecvError()->Test() ? *connection->GetRecvError() : *connection->GetSendError();
    if (e->Test()) {
        e->Set(MsgForward::ServiceUserRefused);
        e->Set(MsgForward::TargetFailed);
        e->Set(MsgForward::TargetLost) << (target.Length() ? StrRef(target) : StrRef(rh->settings->Target()));
    }
    connection.reset();
    service.reset();
    compressed = false;
    return true;
}

void RhMasterConnection::Forward(StrDict *vars, bool continueHere, bool noJournalWait, Error *e) {
    Connect(e);
    if (e->Test()) return;
    ServerSettings *s = rh->settings;
    RhMasterRpc *c = connection.get();
    c->relay.held.Clear();
    c->relay.relayedFailure = false;
    c->relay.relayedCodes.reset();
    c->relay.noJournalWait = noJournalWait;
    StrPtr *func = vars ? vars->GetVar("func") : nullptr;
    c->shelfAsked = func && *func == "rmt-SendShelf";
    c->shelfRefused = false;
    c->shelfTooLarge = false;
    c->shelfBound = ShelfTextBound();
    {
        RpcForward fwd(rh, c);
        if (!s->ServiceUser().IsEmpty()) {
            StrBuf tickets(s->Text(ST_TICKETS));
            if (tickets.IsEmpty()) HomeFiles::TicketFile(&tickets, s->GetEnviro());
            fwd.SetCredentials(s->ServiceUser(), tickets);
        }
        c->clientCrypto = fwd.ServerTables().Find("client-Crypto");
        fwd.ServerTables().Add(MasterForwardFuncs);
        if (s->HasService(ServerSettings::SVC_LOCAL_OPENS)) fwd.ServerTables().Add(EdgeShelfFuncs);
        // A relayed submit's files go on unchanged and are also kept in
        // this server's archives, which can then serve them.
        fwd.ClientTables().Add(DmRpc::CacheTable);
        fwd.ClientTables().Add(ClientLbrOpenFuncs);
        c->cacheable.clear();
        c->cacheableBytes = 0;
        // The relayed "depotRec" of a submit is the packed revision, not
        // a path the archive map could translate: the cache goes by the
        // archive name ("depotName") under the depot root.
        rh->SetPairedRpc(c);
        rh->SetArchiveMap(nullptr);
        rh->SetDepotRoot(s->Text(ST_DEPOT_ROOT));
        // A client that goes away interrupts a long wait for the master.
        c->SetBreak(rh->GetTransport());
        if (vars) fwd.ForwardVars(vars);
        else rh->ForwardTo(c);
        fwd.Dispatch();
        c->SetBreak(nullptr);
        rh->SetPairedRpc(nullptr);
    }
    c->shelfAsked = false;
    RhRelayFlushHeld(c->relay);
    if (c->shelfTooLarge) {
        e->Set(MsgRmtShelf::ShelfTooLarge) << StrNum(c->shelfBound);
        // What the master still sends of this answer would be read as the
        // answer to the next request.
        connection.reset();
        service.reset();
        compressed = false;
        return;
    }
    if (c->GetRecvError()->Test()) *e = *c->GetRecvError();
    else if (c->GetSendError()->Test()) *e = *c->GetSendError();
    if (e->Test() || continueHere) return;

    // The master ran the command: end it here as a command ends.
    if (rh->dm) rh->dm->FlushLogger(e);
    rh->ReportIfError(e);
    rh->EndCommand(e);
    rh->ReportIfError(e);
    if (rh->locks) {
        rh->locks->UnlockAll(e);
        rh->ReportIfError(e);
    }
    if (!rh->deferredWaitPos.IsEmpty()) {
        rh->SetVar("deferredWait", rh->deferredWaitPos);
        rh->deferredWaitPos.Clear();
    }
    rh->Rpc::Release();
}

// --- Archives fetched from the master ---------------------------------------

namespace {

// The request header of a replica's own calls to its master.
void SetRequestHeader(Rpc *c, ServerSettings *s) {
    c->SetVar("os", "UNIX");
    c->SetVar("cwd", "");
    c->SetVar("client", "");
    c->SetVar("prog", "q9d");
    StrBuf version(VersionInfo::Release());
    version << "/" << VersionInfo::Platform() << "/" << VersionInfo::Change();
    c->SetVar("version", version);
    c->SetVar("user", s->ServiceUser().IsEmpty() ? StrRef("remote") : StrRef(s->ServiceUser()));
    if (s->Unicode()) c->SetVar("unicode", "");
}

}   // namespace

void RhMasterConnection::PullJournal(const StrDict &request, JournalPuller *puller, Error *e) {
    JournalRequest(request, puller, nullptr, e);
}

void RhMasterConnection::CopyJournal(const StrDict &request, JournalCopier *copier, Error *e) {
    JournalRequest(request, nullptr, copier, e);
}

RhMasterRpc *RhMasterConnection::Ready(std::initializer_list<int> modes, Error *e) {
    Connect(e);
    if (e->Test()) return nullptr;
    RhMasterRpc *c = connection.get();
    const int compress = Tunables::Get(TN_RPL_COMPRESS);
    if (!compressed && std::find(modes.begin(), modes.end(), compress) != modes.end()) {
        c->StartCompression();
        compressed = true;
    }
    return c;
}

void RhMasterConnection::JournalRequest(const StrDict &request, JournalPuller *puller, JournalCopier *copier,
                                        Error *e) {
    RhMasterRpc *c = Ready({2, 4}, e);
    if (!c) return;
    SetRequestHeader(c, rh->settings);
    StrRef n, v;
    for (int i = 0; const_cast<StrDict &>(request).GetVar(i, n, v); i++) c->SetVar(n, v);
    c->puller = puller;
    c->copier = copier;
    c->HandlerError()->Clear();
    c->relay.relayedFailure = false;
    // A master that goes silent ends the exchange: the pull reconnects
    // instead of waiting for ever. A waiting request may be held as long
    // as the master's own wait for new journal data.
    const int stall = Tunables::Get(TN_NET_IO_STALL) * 1000;
    const int held = Tunables::Get(TN_RPL_AWAITJNL_INTERVAL) * Tunables::Get(TN_RPL_AWAITJNL_COUNT);
    c->SetWaits(stall > 0 ? stall + held : 0, stall);
    c->Invoke("rmt-Journal");
    c->Dispatch();
    c->SetWaits(0, 0);
    c->puller = nullptr;
    c->copier = nullptr;
    if (puller && puller->Abandoned()) {
        // What the master still sends of this exchange would be read as
        // the answer to the next request.
        connection.reset();
        service.reset();
        compressed = false;
        *e = puller->Failure();
        return;
    }
    if (DropIfBroken(e)) return;
    if (c->HandlerError()->Test()) *e = *c->HandlerError();
    else if (c->relay.relayedFailure) e->Set(MsgForward::TargetFailed);
}

void RhMasterConnection::JournalPos(int journal, const StrPtr *file, JournalSizeReply &out, Error *e) {
    out = JournalSizeReply();
    out.journal = out.leofJournal = journal;
    RhMasterRpc *c = Ready({2}, e);
    if (!c) return;
    SetRequestHeader(c, rh->settings);
    c->SetVar("fileSize", "");
    c->SetVar("counter", StrNum(journal));
    c->SetVar("confirm", "rpl-JournalSize");
    if (file) c->SetVar("file", *file);
    c->size = &out;
    c->HandlerError()->Clear();
    c->relay.relayedFailure = false;
    c->Invoke("rmt-JournalPos");
    c->Dispatch();
    c->size = nullptr;
    if (DropIfBroken(e)) return;
    if (c->HandlerError()->Test()) *e = *c->HandlerError();
    // A refusal the master sent (a service user without a ticket) leaves
    // no answer: it is a failure, not a size.
    else if (c->relay.relayedFailure) e->Set(MsgForward::TargetFailed);
}

bool RhMasterConnection::SendServerID(int minimum, Error *e) {
    Connect(e);
    if (e->Test()) return false;
    RhMasterRpc *c = connection.get();
    c->Invoke("rmt-ServerID");
    const bool broken = c->GetSendError()->Test() || (c->GetRecvError()->Test() && c->GetUnacknowledged() == 0);
    if (!broken) c->DispatchOne();
    if (DropIfBroken(e)) return false;
    return c->GetPeerLevel() >= minimum;
}

bool RhMasterConnection::FileExists(const StrPtr &file, const StrPtr &rev, const StrPtr &type, Error *e) {
    RhMasterRpc *c = Ready({2, 4}, e);
    if (!c) return true;
    if (!SendServerID(ServerLevels::FileExists, e)) return e->Test();
    c = connection.get();
    SetRequestHeader(c, rh->settings);
    c->SetVar("lbrFile", file);
    c->SetVar("lbrRev", rev);
    c->SetVar("lbrType", type);
    c->SetVar("confirm", "rpl-FileExists");
    c->fileExists = false;
    c->HandlerError()->Clear();
    c->Invoke("rmt-FileExists");
    c->Dispatch();
    if (DropIfBroken(e)) return true;
    if (c->HandlerError()->Test()) {
        *e = *c->HandlerError();
        return true;
    }
    return c->fileExists;
}

void RhMasterConnection::FetchFile(const StrPtr &file, const StrPtr &rev, int type, const StrPtr &digest, Error *e,
                                   int64_t size, LbrDoneBatch *into) {
    RhMasterRpc *c = Ready({1, 2}, e);
    if (!c) return;
    const int asked = type;
    const bool check = DigestChecked(type, digest);
    type = FetchType(type);

    // The writer is made before anything is asked: a name that cannot be
    // an archive here asks nothing.
    StrBuf name(file);
    DmvValidateName(name, VN_LENGTH_ONLY, e);
    if (e->Test()) return;
    // A graph depot keeps the file as its raw object, which the master
    // sends as it is.
    GraphFetch graph;
    std::unique_ptr<Lbr> lbr(GraphRawObject(rh, file));
    if (lbr) graph.Resolve(rh, file);
    else lbr.reset(rh->services->MakeLbr(file, rev, type, e));
    if (lbr) rh->AttachArchiveTrigger(lbr.get(), file, type, e);
    if (e->Test()) return;
    // An RCS revision goes in as a run of one, with the texts kept of the
    // archive this connection wrote last, and leaves its own kept.
    if (auto *rcs = dynamic_cast<LbrRcs *>(lbr.get())) {
        rcs->UseKept(&c->keptTexts);
        rcs->ExpectSize(size);
    }
    // With a transfer service the master may have it move the file here.
    c->xferFile.Clear();
    c->xferDone = false;
    XferMaster *xm = rh->service ? rh->service->TransferMaster() : nullptr;
    if (const char *local = xm && xm->Registered() ? lbr->FileName() : nullptr) {
        if (local[0] != '/' && rh->settings->AbsRoot().Length()) c->xferFile << rh->settings->AbsRoot() << "/";
        c->xferFile << local;
    }
    c->StartReceive(lbr.release(), check ? &digest : nullptr);
    if (c->ReceiveError().Test()) {
        *e = c->ReceiveError();
        c->StartReceive(nullptr, nullptr);
        return;
    }

    SetRequestHeader(c, rh->settings);
    c->SetVar("lbrFile", file);
    c->SetVar("lbrRev", rev);
    c->SetVar("confirm", "dmr-FileFetch");
    c->SetVar("save", "dmr-FileSave");
    c->SetVar("lbrType", StrNum(type));
    c->fetching.Set(file);
    if (!c->xferFile.IsEmpty()) {
        c->SetVar("ports", xm->ListenConfig());
        c->SetVar("3rd-xfer", "rpl-xfer3");
        c->SetVar("file", c->xferFile);
    }
    const int saved = c->ReceivedCount();
    c->HandlerError()->Clear();
    // A client that goes away interrupts a master that does not answer.
    c->SetBreak(rh->GetTransport());
    c->SetCheckinBatch(into ? into->Archives() : nullptr);
    c->Invoke("rmt-FileFetch");
    c->Dispatch();
    c->SetCheckinBatch(nullptr);
    c->SetBreak(nullptr);
    const Error received = c->ReceiveError();
    // A writer the master never committed is abandoned: nothing is checked
    // in, and no partial archive is left.
    c->StartReceive(nullptr, nullptr);
    c->fetching.Clear();
    if (DropIfBroken(e)) return;
    if (received.Test()) *e = received;
    else if (c->ReceivedCount() == saved && !c->xferDone) e->Set(MsgForward::TransferFailed) << file;
    else if (graph.inRepo) graph.Note(rh, file, e);
    else if (!graph.raw && !into) CheckStoredSize(rh, file, rev, asked, size, e);
}

bool RhMasterConnection::FetchesAlone(const LbrStatusEntry &row) {
    XferMaster *xm = rh->service ? rh->service->TransferMaster() : nullptr;
    if (xm && xm->Registered()) return true;
    std::unique_ptr<Lbr> raw(GraphRawObject(rh, row.file));
    return raw != nullptr;
}

void RhMasterConnection::CheckStored(const LbrStatusEntry &row, Error *e) {
    CheckStoredSize(rh, row.file, row.rev, row.type, row.size, e);
}

void RhMasterConnection::Idle() {
    if (connection) connection->keptTexts.Clear();
}

const LbrRcsKeptTexts *RhMasterConnection::Kept() const { return connection ? &connection->keptTexts : nullptr; }

void RhMasterConnection::FetchFiles(const std::vector<LbrStatusEntry> &all, LbrStatus *status, Error *e,
                                    LbrDoneBatch *into) {
    if (all.empty()) return;
    // The archives go into one flush batch; their rows are finished only
    // once it made them durable. A compressed copy's size is read from
    // the copy in place.
    std::optional<LbrDoneBatch> own;
    LbrDoneBatch &done = into ? *into : own.emplace(status);
    if (!into) done.SetCheck([this](const LbrStatusEntry &row, Error *ce) { CheckStored(row, ce); });
    auto finishOwn = [&] {
        Error fe;
        if (own) own->Finish(&fe);
        if (fe.Test()) *e = fe;
    };
    // A row whose archive could not be written here fails as it stands,
    // with its own message, and the master is not asked for it.
    std::vector<LbrStatusEntry> rows;
    Error first;
    for (const LbrStatusEntry &row : all) {
        Error ne;
        StrBuf name(row.file);
        DmvValidateName(name, VN_LENGTH_ONLY, &ne);
        const std::unique_ptr<Lbr> writer(
            ne.Test() ? nullptr : rh->services->MakeLbr(row.file, row.rev, FetchType(row.type), &ne));
        if (!ne.Test()) {
            rows.push_back(row);
            continue;
        }
        if (!first.Test()) first = ne;
        done.Done(row, ne);
    }
    if (rows.empty()) {
        *e = first;
        finishOwn();
        return;
    }
    RhMasterRpc *c = Ready({1, 2}, e);
    if (!c) {
        // Nothing was asked: every row failed, none is left active for
        // ever under this process.
        for (const LbrStatusEntry &row : rows) done.Done(row, *e);
        finishOwn();
        return;
    }
    SetRequestHeader(c, rh->settings);
    c->SetVar("open", "dmr-BatchedFileOpen");
    c->SetVar("confirm", "dmr-BatchedFileWrite");
    c->SetVar("save", "dmr-BatchedFileClose");
    // Each archive's revisions are asked for as the master's walk down
    // from the head meets them, newest first (the table holds them by
    // number as text, 1.1 first): it sends each as it gets there, not
    // once it has reached the oldest. The texts are taken in any order.
    std::vector<size_t> asked(rows.size());
    for (size_t n = 0; n < rows.size(); n++) asked[n] = n;
    std::vector<std::pair<long, long>> trunk(rows.size(), {-1, -1});
    for (size_t n = 0; n < rows.size(); n++)
        if (!PlainTrunk(rows[n].rev, trunk[n].first, trunk[n].second)) trunk[n] = {-1, -1};
    for (size_t begin = 0, end; begin < rows.size(); begin = end) {
        for (end = begin + 1; end < rows.size() && rows[end].file == rows[begin].file;) end++;
        std::stable_sort(asked.begin() + (long)begin, asked.begin() + (long)end,
                         [&](size_t x, size_t y) { return trunk[x] > trunk[y]; });
    }
    for (int n = 0; n < (int)rows.size(); n++) {
        const LbrStatusEntry &row = rows[asked[(size_t)n]];
        StrBuf hex;
        bool any = false;
        for (unsigned char b : row.digest) any |= b != 0;
        if (any) StrOps::OtoX(row.digest, 16, hex);
        const StrNum index(n);
        c->SetVar(StrBuf() << "lbrFile" << index, row.file);
        c->SetVar(StrBuf() << "lbrRev" << index, row.rev);
        c->SetVar(StrBuf() << "digest" << index, DigestChecked(row.type, hex) ? StrRef(hex) : StrRef(""));
        c->SetVar(StrBuf() << "lbrType" << index, StrNum(FetchType(row.type)));
    }
    FetchFunc2(rh, "rpl-FetchMulti", c->batchFunc2);
    c->SetVar("func2", c->batchFunc2);
    c->batchRows = &rows;
    c->batchDone = &done;
    c->SetCheckinBatch(done.Archives());
    c->batchFlushFailure.Clear();
    c->batchClosed.assign(rows.size(), 0);
    c->batchOpenOfFile.clear();
    c->batchByKey.clear();
    for (int n = 0; n < (int)rows.size(); n++) {
        c->batchOpenOfFile[std::string(rows[n].file.Text(), (size_t)rows[n].file.Length())]++;
        c->batchByKey[BatchKey(rows[n].file, rows[n].rev)].push_back(n);
    }
    c->batchCurrent = -1;
    c->batchSaved = 0;
    c->batchFailed.Clear();
    c->HandlerError()->Clear();
    c->SetBreak(rh->GetTransport());
    c->Invoke("rmt-FileFetchMulti");
    c->Dispatch();
    c->SetBreak(nullptr);
    c->StartReceive(nullptr, nullptr);
    FlushPending(c);
    const int saved = c->batchSaved;
    std::vector<char> closed;
    closed.swap(c->batchClosed);
    // A row the master never sent is a failed transfer, not one left
    // active for ever under this process.
    for (int n = 0; n < (int)rows.size(); n++) {
        if (closed[n]) continue;
        const LbrStatusEntry &row = rows[n];
        if (!c->batchFailed.Length()) c->batchFailed.Set(row.file);
        Error fe;
        fe.Set(MsgForward::TransferFailed) << row.file;
        done.Done(row, fe);
    }
    // The caller's batch is finished by the caller.
    if (!into) FinishBatch(c);
    const Error flushFailure = c->batchFlushFailure;
    c->SetCheckinBatch(nullptr);
    c->batchRows = nullptr;
    c->batchDone = nullptr;
    c->batchOpenOfFile.clear();
    c->batchByKey.clear();
    c->batchFunc2.Clear();
    if (DropIfBroken(e)) return;
    if (flushFailure.Test()) {
        *e = flushFailure;
        return;
    }
    // The message names a file: the first of the batch that failed.
    if (saved != (int)rows.size()) e->Set(MsgForward::TransferFailed) << c->batchFailed;
    else if (first.Test() && !e->Test()) *e = first;
}

// --- The handler's side -----------------------------------------------------

void Rh::ConnectToMaster(int kind, Error *e) {
    if (masterConnection && masterConnection->Kind() != kind) {
        delete masterConnection;
        masterConnection = nullptr;
    }
    if (!masterConnection) masterConnection = new RhMasterConnection(this, kind);
    masterConnection->Connect(e);
}

int Rh::MasterPeerLevel() const { return masterConnection ? masterConnection->PeerLevel() : 0; }

void Rh::CloseMasterConnections() {
    delete masterConnection;
    masterConnection = nullptr;
    delete masterConnection2;
    masterConnection2 = nullptr;
    forwardingState = 0;
}

namespace {

// Trust failures of the master's key: the details go to the log, the
// client learns only that the target was not trusted.
void AfterForward(Rh *rh, Error *e) {
    if (IsTrustMessage(*e)) {
        rh->LogError(e);
        e->Clear();
        e->Set(MsgNet::TrustForward) << "Replica (q9d)";
    }
    if (rh->commandDepth > 0) rh->commandDepth--;
}

}   // namespace

// The variables of a forwarded request: who asks, from where, the
// arguments and the function.
static void ForwardedVars(Rh *rh, StrBufDict &d, const StrBufDict *args, const char *func, const StrPtr *client) {
    d.SetVar("os", rh->os);
    d.SetVar("cwd", rh->cwd);
    d.SetVar("client", client ? *client : StrRef(""));
    d.SetVar("prog", !rh->clientProgram.IsEmpty() && rh->clientProgram != "unknown" ? StrRef(rh->clientProgram)
                                                                                    : StrRef("q9d"));
    StrPtr *version = rh->GetVar("version");
    d.SetVar("version", version ? *version : StrRef(""));
    // The other server's gate takes its "rmt-" calls only from a server it
    // knows, by its service user; the user they act for is in their own
    // variables. A shelf's submit is the user's own (on a connection the
    // locks before it proved), and the cluster's conversions are an
    // administrator's.
    const StrRef named(func);
    const bool asServer = named.StartsWith("rmt-", 4) && named != "rmt-SubmitShelf" && named != "rmt-ConvertServer" &&
                          named != "rmt-RemapClients";
    const StrPtr &service = rh->settings->ServiceUser();
    if (asServer) d.SetVar("user", service.IsEmpty() ? StrRef("remote") : StrRef(service));
    else d.SetVar("user", rh->caller ? StrRef(rh->caller->user.USuser) : StrRef(""));
    if (rh->unicodeClient) d.SetVar("unicode", "");
    if (args)
        for (int i = 0; i < args->GetCount(); i++) d.AddVar(args->NameAt(i), args->ValueAt(i));
    if (rh->taggedOutput || rh->GetVar("tag")) d.SetVar("tag", "1");
    d.SetVar("func", func);
}

void Rh::ForwardRequest(const StrBufDict *args, const char *func, const StrPtr *client, int continueHere, int *failed,
                        int state, Error *e, const StrBufDict *extra) {
    if (failed) *failed = 0;
    ConnectToMaster(1, e);
    // A call made for the user passes the other server's gate once this
    // server has proved itself on the connection: a call of its own first.
    if (!e->Test() &&
        (!strcmp(func, "rmt-SubmitShelf") || !strcmp(func, "rmt-ConvertServer") || !strcmp(func, "rmt-RemapClients"))) {
        int refused = 0;
        ForwardRequest(nullptr, "rmt-JournalWait", client, 1, &refused, 0, e);
        if (refused && !e->Test()) e->Set(MsgForward::ServiceUserRequired);
        if (e->Test()) return;
    }
    if (!e->Test()) {
        StrBufDict d;
        if (extra)
            for (int i = 0; i < extra->GetCount(); i++) d.AddVar(extra->NameAt(i), extra->ValueAt(i));
        forwardingState = state;
        ForwardedVars(this, d, args, func, client);
        masterConnection->Forward(&d, continueHere, noJournalWait, e);
        if (failed) *failed = masterConnection->RelayedFailure() || e->Test();
    }
    AfterForward(this, e);
}

void Rh::ForwardRequestTo(const StrPtr &address, const StrBufDict *args, const char *func, int *failed, Error *e) {
    *failed = 0;
    RhMasterConnection other(this, 1);
    other.SetTarget(address);
    other.Connect(e);
    if (!e->Test()) {
        StrBufDict d;
        ForwardedVars(this, d, args, func, nullptr);
        other.Forward(&d, true, true, e);
        *failed = other.RelayedFailure() || e->Test();
    }
    if (IsTrustMessage(*e)) {
        LogError(e);
        e->Clear();
        e->Set(MsgNet::TrustForward) << "Replica (q9d)";
    }
}

void Rh::ForwardCommand(Error *e) {
    ConnectToMaster(1, e);
    if (!e->Test()) masterConnection->Forward(nullptr, false, noJournalWait, e);
    AfterForward(this, e);
}
