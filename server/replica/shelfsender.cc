/*
 * Writes one shelf as journal records and passes them to a peer through a named callback. Send
 * locks the shelf's tables together, walks the opened files of the change, and sends each with its
 * revision, resolve and attribute rows. The change, description, fix and spec rows follow. Each
 * row goes through Out::Put, which picks the layout for the peer's level, and WriteBuffer carries
 * the buffered text over the connection.
 */
#include "server/replica/shelfsender.h"

#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "rpc/rpc.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "support/protolevels.h"

// Both pointers are kept, not copied, so the connection and the callback name must outlive the
// sender.
ShelfSender::ShelfSender(Rpc *peer, const StrPtr *callback) : rpc(peer), func(callback) {
    name.Set("distributed shelf sender");
    const int l = PeerLevel();
    if (l > LevelNone) SetLevel(l);
}

int ShelfSender::PeerLevel() const { return rpc ? rpc->GetPeerLevel() : -1; }

// The connection's errors are read after the call; a send error takes precedence over a receive
// error.
void ShelfSender::WriteBuffer(const StrPtr &block, Error *e) {
    rpc->SetVar("data", block);
    rpc->Invoke(func->Text());
    Error *sent = rpc->GetSendError();
    Error *got = rpc->GetRecvError();
    if (sent->Test()) *e = *sent;
    else if (got->Test()) *e = *got;
}

namespace {

// The tables of a shelf, read-locked together for the whole send.
const int ShelfTables[] = {TBL_CHANGE, TBL_CHANGEX, TBL_DESC,   TBL_WORKINGX,   TBL_REVSH,    TBL_RESOLVEX,
                           TBL_FIX,    TBL_FIXREV,  TBL_TRAITS, TBL_TEMPLATESX, TBL_BODTEXTSX};

struct Out {
    ShelfSender &j;
    int level;
    // Writes a row of the table in the layout the peer reads.
    void Put(int table, const void *row, Error *e) {
        // The table number indexes the table list, which supplies both the name, written with
        // "db." in front, and the layout.
        const DbTableDesc &d = GetTableList()[table];
        StrBuf t("db.");
        t.Append(d.name);
        j.WriteRecord(t, *DbSchema::ForLevel(d.layout, level), JNL_PV, row, e);
    }
};

}   // namespace

void ShelfSender::Send(Dm *dm, const StrPtr &changeText, Error *e) {
    int change = 0;
    DmvParseChange(change, changeText, e);
    if (e->Test()) return;

    // For change 120 the map holds "//120/...", which limits the scan of opened rows to the files
    // of that shelf.
    StrBuf path("//");
    path.Append(StrNum(change));
    path.Append("/...");
    ViewMap map;
    map.Insert(path, StrRef(""), MapInclude);

    const DbSchemas &s = GetSchemas();
    const DbLockSet::Mode R = DbLockSet::READ;
    DbLockSet ls(dm->Env());
    // Indexed by table number, with only the slots of ShelfTables filled. A table numbered above
    // TBL_MONITOR would need a larger array.
    DbTable *tables[TBL_MONITOR + 1] = {};
    for (int t : ShelfTables) tables[t] = ls.GetDb(t, R);
    // The pipes are built before the lock is taken, so the tables they read are locked together
    // with the others.
    auto opened = std::make_unique<DbPipeMapScan>(new DbPipeDb(&ls, TBL_WORKINGX, R, 0), "WOcfile", &map, LHS);
    auto revs = std::make_unique<DbPipeProbe>(*s.rev, new DbPipeDb(&ls, TBL_REVSH, R, 0),
                                              "REdfile,RErev,REtype,REaction,REchange");
    auto resolves = std::make_unique<DbPipeProbe>(*s.resolve, new DbPipeDb(&ls, TBL_RESOLVEX, R, 0), "RStfile");
    auto fixes = std::make_unique<DbPipeProbe>(*s.fix, new DbPipeDb(&ls, TBL_FIXREV, R, 0), "FXchange");
    auto traits = std::make_unique<DbPipeProbe>(*s.traits, new DbPipeDb(&ls, TBL_TRAITS, R, 0), "TTtraitlot");
    auto templates = std::make_unique<DbPipeProbe>(*s.templateSx, new DbPipeDb(&ls, TBL_TEMPLATESX, R, 0), "TSshelf");
    auto bodies = std::make_unique<DbPipeProbe>(*s.bodTextSx, new DbPipeDb(&ls, TBL_BODTEXTSX, R, 0), "BStype,BSshelf");
    if (!ls.Lock(e)) return;

    const int peer = PeerLevel();
    Out out{*this, peer == LevelNone ? -1 : peer};
    bool sentFile = false;
    bool rowFault = false;
    DmrChange ch;
    ch.CHchange = change;
    // If the change is not found the file loop is skipped, which leads to the unknown-change error
    // below.
    const int found = tables[TBL_CHANGEX]->Get(&ch, e);
    if (found && !e->Test()) {
        DmrWorking w;
        while (!e->Test() && opened->Fetch(&w, e)) {
            DmrRev key;
            DmrRev::SetFromWorking(key, w);
            revs->Probe(&key);
            DmrRev r;
            // Only a stored revision goes out: one made up from the opened
            // row would carry no digest and no archive.
            if (!revs->Fetch(&r, e)) {
                if (!e->Test()) e->Set(MsgShelfSender::NoShelvedRevision) << w.WOdfile << StrNum(change);
                // Set for a missing revision and for a failed read alike; it makes the end of this
                // method drop the buffer.
                rowFault = true;
                break;
            }
            out.Put(TBL_WORKINGX, &w, e);
            out.Put(TBL_REVSH, &r, e);
            sentFile = true;
            DmrResolve rk;
            // Resolve rows are keyed by the change and the depot path less its first slash: for
            // change 120, "//depot/a.c" gives "//120/depot/a.c".
            rk.RStfile.Set("//");
            rk.RStfile.Append(StrNum(change));
            rk.RStfile.Append(w.WOdfile.Text() + 1, w.WOdfile.Length() - 1);
            resolves->Probe(&rk);
            DmrResolve rs;
            while (!e->Test() && resolves->Fetch(&rs, e)) out.Put(TBL_RESOLVEX, &rs, e);
            // A lot of zero means the file has no attributes to look up.
            if (w.WOtraitlot) {
                DmrTraits tk;
                tk.TTtraitlot = w.WOtraitlot;
                traits->Probe(&tk);
                DmrTraits tr;
                while (!e->Test() && traits->Fetch(&tr, e)) out.Put(TBL_TRAITS, &tr, e);
            }
        }
    }
    // A change that exists but has no shelved files is reported the same way as one that does not
    // exist.
    if (!e->Test() && !sentFile) e->Set(MsgDm::ChangeUnknown) << FmtChangeTitle(change);
    if (!e->Test()) {
        // The one row read from TBL_CHANGEX is sent for both change tables. The description is
        // then looked up by the row's CHkey, which need not be the change number.
        out.Put(TBL_CHANGE, &ch, e);
        out.Put(TBL_CHANGEX, &ch, e);
        DmrDesc d;
        d.DEkey = ch.CHkey;
        if (tables[TBL_DESC]->Get(&d, e) && !e->Test()) out.Put(TBL_DESC, &d, e);
        DmrFix fk;
        fk.FXchange = change;
        fixes->Probe(&fk);
        DmrFix f;
        // Fixes are read by change from TBL_FIXREV, and each is sent for both fix tables.
        while (!e->Test() && fixes->Fetch(&f, e)) {
            out.Put(TBL_FIX, &f, e);
            out.Put(TBL_FIXREV, &f, e);
        }
    }
    // Outside the error test above, but the fetch loops test the error themselves, so after a
    // failure no spec row is sent.
    DmrTemplateSx tk;
    tk.TSshelf = change;
    templates->Probe(&tk);
    DmrTemplateSx t;
    while (!e->Test() && templates->Fetch(&t, e)) out.Put(TBL_TEMPLATESX, &t, e);
    DmrBodTextSx bk;
    bk.BStype = 115;
    bk.BSshelf = change;
    bodies->Probe(&bk);
    DmrBodTextSx b;
    while (!e->Test() && bodies->Fetch(&b, e)) out.Put(TBL_BODTEXTSX, &b, e);

    // The pipes are closed before the last block goes out, while the lock set itself lasts until
    // the method returns.
    opened.reset();
    revs.reset();
    resolves.reset();
    fixes.reset();
    traits.reset();
    templates.reset();
    bodies.reset();
    // A shelf that cannot be sent whole never ends its transaction at the
    // peer: what is still buffered is dropped, and no end marker goes.
    if (rowFault) {
        buf.Clear();
        records = 0;
        return;
    }
    // With an error already set, the flush still runs but reports into a scratch error, so the
    // first cause is not overwritten.
    Error fe;
    Flush(e->Test() ? &fe : e);
}
