// The shelf sender: what another server receives of a shelved change held
// here, piece by piece, in the layouts and encodings of the level it
// announced, and what it receives when the shelf cannot be sent whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "server/replica/shelfsender.h"
#include "tests/server/rh_helper.h"

namespace {

using kit::PutRow;

void Ignore(Rpc *, Error *) {}

struct ShelfSenderTest : ::testing::Test {
    RhFixture fx;
    std::unique_ptr<Dm> dm;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;
    const StrRef callback{"rpl-ShelfXfer"};

    void SetUp() override {
        dm = std::make_unique<Dm>(fx.Service()->Tables(), nullptr, nullptr, nullptr);
        rh.reset(fx.NewHandler(&peer));
    }
    // The peer's "protocol" message, with its server level when given
    // (and its buffer sizes, which make sends wait for acknowledgements).
    void Announce(int level, bool buffers = false) {
        WireVars vars = {{"server", "3"}};
        if (level) vars.push_back({"server2", std::to_string(level)});
        if (buffers) {
            vars.push_back({"sndbuf", "1"});
            vars.push_back({"rcvbuf", "1"});
        }
        ASSERT_TRUE(peer->Send("protocol", vars));
        RhFixture::DispatchOne(rh.get(), "none", Ignore);
    }

    // An opened file of a shelf and its stored revision, whose archive
    // names the shelf's copy.
    void ShelveFile(int change, const char *file, int traitlot) {
        DmrWorking w = kit::WorkingRow(StrRef("//" + std::to_string(change) + "/depot/" + file),
                                       StrRef(std::string("//depot/") + file), "far-ws", "carol", 1, ActEdit, change);
        w.WOtraitlot = traitlot;
        w.WOdigest[0] = 0xab;
        PutRow(*dm, TBL_WORKINGX, w);
        DmrRev r;
        DmrRev::SetFromWorking(r, w);
        r.REafile.Set(w.WOdfile);
        r.REarev.Set(StrRef("1." + std::to_string(change)));
        r.REdigest[0] = 0xab;
        r.REsize = 42;
        PutRow(*dm, TBL_REVSH, r);
    }
    void PutChange(int change, bool changex) {
        DmrChange ch;
        ch.CHchange = ch.CHkey = change;
        ch.CHclient.Set("far-ws");
        ch.CHuser.Set("carol");
        ch.CHstatus = 2;
        ch.CHdesc.Set("shelf");
        PutRow(*dm, TBL_CHANGE, ch);
        if (changex) PutRow(*dm, TBL_CHANGEX, ch);
    }
    // Shelf 12: a.txt with a pending resolve and a trait, b.txt, and the
    // change's description, fix, stream template and body text. Rows of
    // shelves 13 and 120 lie beside them.
    void ShelfTwelve() {
        PutChange(12, true);
        DmrDesc d;
        d.DEkey = 12;
        d.DEdesc.Set("shelf twelve\n");
        PutRow(*dm, TBL_DESC, d);
        ShelveFile(12, "a.txt", 7);
        ShelveFile(12, "b.txt", 0);
        ShelveFile(13, "c.txt", 0);
        ShelveFile(120, "d.txt", 0);
        DmrResolve rs;
        rs.RStfile.Set("//12/depot/a.txt");
        rs.RSffile.Set("//depot/main/a.txt");
        rs.RSsfrev = 1;
        PutRow(*dm, TBL_RESOLVEX, rs);
        DmrResolve other = rs;
        other.RStfile.Set("//13/depot/c.txt");
        PutRow(*dm, TBL_RESOLVEX, other);
        DmrTraits t;
        t.TTtraitlot = 7;
        t.TTname.Set("colour");
        t.TTvalue.Set("abc");
        PutRow(*dm, TBL_TRAITS, t);
        DmrFix f;
        f.FXjob.Set("job000001");
        f.FXchange = 12;
        f.FXstatus.Set("closed");
        PutRow(*dm, TBL_FIXREV, f);
        PutRow(*dm, TBL_FIX, f);
        DmrTemplateSx ts;
        ts.TSshelf = 12;
        ts.TSname.Set("//streams/main");
        PutRow(*dm, TBL_TEMPLATESX, ts);
        DmrBodTextSx b;
        b.BStype = 115;
        b.BSshelf = 12;
        b.BSkey.Set("//depot/a.txt");
        b.BStext.Set("body");
        PutRow(*dm, TBL_BODTEXTSX, b);
        b.BSshelf = 13;
        PutRow(*dm, TBL_BODTEXTSX, b);
    }

    // Sends the shelf, then a closing message; the pieces the peer got
    // before it.
    std::vector<std::string> Send(const char *change, Error *e, int bufSize = 0) {
        ShelfSender s(rh.get(), &callback);
        if (bufSize) s.SetBufSize(bufSize);
        s.Send(dm.get(), StrRef(change), e);
        rh->Invoke("done");
        rh->FlushTransport();
        std::vector<std::string> pieces;
        WireMsg m;
        while (peer->Receive(&m) && m.func != "done") {
            if (m.func == "protocol") continue;
            EXPECT_EQ(m.func, "rpl-ShelfXfer");
            const std::string *data = m.Get("data");
            EXPECT_NE(data, nullptr);
            if (data) pieces.push_back(*data);
        }
        EXPECT_EQ(m.func, "done") << peer->LastError();
        return pieces;
    }
};

struct Record {
    std::string op, table;
    int version = 0;
    std::string words;   // the record's text after its table
};

// The records of journal text; markers as op "mx" or "ex".
std::vector<Record> Records(const std::string &text) {
    std::vector<Record> out;
    DbJournalStrPtr j(StrRef(text.data(), (int)text.size()));
    Error e;
    int op = 0;
    while (j.ReadOp(op, &e)) {
        Record r;
        r.op = DbJournalOpName(op);
        if (op == JNL_MX || op == JNL_EX) {
            DbJournalMarker m;
            j.ReadMarker(m, &e);
        } else {
            StrBuf t;
            j.ReadTable(r.version, t, &e);
            r.table = t.Text();
        }
        const int64_t rest = j.Offset();
        j.SkipRecord(&e);
        r.words = text.substr((size_t)rest, (size_t)(j.Offset() - rest));
        out.push_back(r);
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return out;
}

std::string Joined(const std::vector<std::string> &pieces) {
    std::string all;
    for (const std::string &p : pieces) all += p;
    return all;
}

// The tables of the records in order, markers by their op.
std::string Order(const std::vector<Record> &records) {
    std::string out;
    for (const Record &r : records) out += (r.table.empty() ? r.op : r.table) + " ";
    return out;
}

const char *const TwelveOrder =
    "db.workingx db.revsh db.resolvex db.traits db.workingx db.revsh db.change db.changex db.desc db.fix db.fixrev "
    "db.templatesx db.bodtextsx ex ";

TEST_F(ShelfSenderTest, RowsOfOneShelfGoInFileThenChangeOrder) {
    ShelfTwelve();
    Announce(44);
    Error e;
    std::vector<std::string> pieces = Send("12", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(pieces.size(), 1u);
    std::vector<Record> recs = Records(pieces[0]);
    EXPECT_EQ(Order(recs), TwelveOrder);
    for (const Record &r : recs) {
        if (r.table.empty()) continue;
        EXPECT_EQ(r.op, "pv");
        // Nothing of shelves 13 or 120 rides along.
        EXPECT_EQ(r.words.find("//13/"), std::string::npos) << r.table << r.words;
        EXPECT_EQ(r.words.find("//120/"), std::string::npos) << r.table << r.words;
        EXPECT_EQ(r.words.find("c.txt"), std::string::npos) << r.table << r.words;
    }
    // The shelved revision is the stored row, with its archive.
    EXPECT_NE(recs[1].words.find("@//depot/a.txt@ @1.12@"), std::string::npos) << recs[1].words;
    EXPECT_NE(recs[2].words.find("@//12/depot/a.txt@ @//depot/main/a.txt@"), std::string::npos) << recs[2].words;

    // What the peer replays is the shelf as stored here.
    auto shelf12 = [](const std::string &line) {
        return line.find("c.txt") == std::string::npos && line.find("d.txt") == std::string::npos &&
               line.rfind("115 13 ", 0) == std::string::npos;
    };
    const int tables[] = {TBL_WORKINGX, TBL_REVSH, TBL_RESOLVEX, TBL_TRAITS,     TBL_CHANGE,   TBL_CHANGEX,
                          TBL_DESC,     TBL_FIX,   TBL_FIXREV,   TBL_TEMPLATESX, TBL_BODTEXTSX};
    std::vector<std::string> here;
    for (int t : tables) here.push_back(kit::TableText(*dm, t, shelf12));
    RhFixture other;
    Dm there(other.Service()->Tables(), nullptr, nullptr, nullptr);
    DbJournalStrPtr in(StrRef(pieces[0].data(), (int)pieces[0].size()));
    there.Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 0, nullptr, nullptr, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    for (size_t i = 0; i < here.size(); i++) {
        EXPECT_FALSE(here[i].empty()) << GetTableList()[tables[i]].name;
        EXPECT_EQ(kit::TableText(there, tables[i]), here[i]) << GetTableList()[tables[i]].name;
    }
}

// The peer's announced level picks the layouts and the encoding of byte
// strings: a peer at 40 reads change rows of version 3 and octets in hex.
TEST_F(ShelfSenderTest, LayoutsAndEncodingFollowThePeersLevel) {
    struct Case {
        int level;   // 0: none announced
        int changeVersion;
        const char *traitValue;
    } cases[] = {
        {40, 3, "616263"},
        {44, 4, "YWJj"},
        {0, 4, "YWJj"},
    };
    ShelfTwelve();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        if (c.level) Announce(c.level);
        Error e;
        std::vector<Record> recs = Records(Joined(Send("12", &e)));
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(Order(recs), TwelveOrder);
        EXPECT_EQ(recs[6].version, c.changeVersion);
        EXPECT_EQ(recs[7].version, c.changeVersion);
        // Templates have no version a peer at 40 reaches: the newest goes.
        EXPECT_EQ(recs[11].version, 0);
        EXPECT_NE(recs[3].words.find(std::string(" ") + c.traitValue + " "), std::string::npos) << recs[3].words;
    }
}

// A small block size cuts the text into pieces that each end with a
// marker: mid-transaction ones, then the end of the transaction.
TEST_F(ShelfSenderTest, SmallBlocksEachEndWithAMarker) {
    ShelfTwelve();
    Announce(44);
    Error e;
    std::vector<std::string> pieces = Send("12", &e, 200);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_GE(pieces.size(), 3u);
    for (size_t i = 0; i < pieces.size(); i++) {
        std::vector<Record> recs = Records(pieces[i]);
        ASSERT_GE(recs.size(), 2u);
        EXPECT_EQ(recs.back().op, i + 1 == pieces.size() ? "ex" : "mx") << i;
        for (size_t k = 0; k + 1 < recs.size(); k++) EXPECT_FALSE(recs[k].table.empty()) << i << " " << k;
    }
    std::string order;
    for (const Record &r : Records(Joined(pieces)))
        if (!r.table.empty()) order += r.table + " ";
    EXPECT_EQ(order + "ex ", TwelveOrder);
}

// A shelf that cannot be read whole sends nothing that a peer could take
// for a shelf; a shelved file without its stored revision is named.
TEST_F(ShelfSenderTest, ShelvesNotSentWhole) {
    ShelfTwelve();
    PutChange(14, false);   // no db.changex row
    PutChange(15, true);    // no files
    // Shelf 16: its second file lost its shelved revision.
    PutChange(16, true);
    ShelveFile(16, "a.txt", 0);
    ShelveFile(16, "b.txt", 0);
    DmrRev lost;
    lost.REdfile.Set("//depot/b.txt");
    lost.RErev = 1;
    lost.REaction = ActEdit;
    lost.REchange = 16;
    ASSERT_TRUE(kit::DeleteRow(*dm, TBL_REVSH, lost));
    struct Case {
        const char *change;
        int bufSize;
        const char *error;
    } cases[] = {
        {"x", 0, "Invalid changelist number 'x'."},
        {"14", 0, "Change 14 unknown."},
        {"15", 0, "Change 15 unknown."},
        {"99", 0, "Change 99 unknown."},
        {"16", 0, "//depot/b.txt - shelved file of change 16 has no shelved revision; the shelf is not sent."},
        {"16", 100, "//depot/b.txt - shelved file of change 16 has no shelved revision; the shelf is not sent."},
    };
    Announce(44);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.change) + " " + std::to_string(c.bufSize));
        Error e;
        std::vector<std::string> pieces = Send(c.change, &e, c.bufSize);
        EXPECT_EQ(ErrorText(e), c.error);
        // Whatever went before the fault never ends a transaction.
        for (const Record &r : Records(Joined(pieces))) {
            EXPECT_NE(r.op, "ex");
            EXPECT_NE(r.table, "db.change");
        }
        if (!c.bufSize) { EXPECT_TRUE(pieces.empty()); }
    }
}

// A connection that failed under a piece makes the send fail with the
// connection's error.
TEST_F(ShelfSenderTest, ConnectionFailureFailsTheSend) {
    ShelfTwelve();
    DmrDesc d;
    d.DEkey = 12;
    d.DEdesc.Set(StrRef(std::string(200000, 'x')));
    PutRow(*dm, TBL_DESC, d);
    Announce(44, true);
    peer->Close();
    ShelfSender s(rh.get(), &callback);
    s.SetBufSize(100);
    Error e;
    s.Send(dm.get(), StrRef("12"), &e);
    rh->FlushTransport();
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(s.FileName(), StrRef("distributed shelf sender"));
}

}   // namespace
