// The replay hooks of an edge server, installed as pull installs them:
// domains bound to the edge (and their views) keep the edge's version, and
// a revision the commit server deleted takes the edge's own label rows and
// the opens, locks and resolves of its workspaces at that revision with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "kit/tablerows.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/replica/replayhooks.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

// Journal text of records, in order.
struct Text {
    DbJournalStrBufNoMX j;
    Error e;
    template <class Row>
    Text &Add(int table, int op, const Row &row) {
        const DbTableDesc &d = GetTableList()[table];
        j.WriteRecord(StrRef((std::string("db.") + d.name).c_str()), *d.layout, op, &row, &e);
        return *this;
    }
    StrBuf Get() {
        StrBuf out;
        j.GetText(out, &e);
        EXPECT_FALSE(e.Test());
        return out;
    }
};

DmrDomain Domain(const char *name, char type, const char *serverId, const char *owner) {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = (uint8_t)type;
    d.DOserverid.Set(serverId);
    d.DOowner.Set(owner);
    return d;
}

DmrView View(const char *name, const char *right) {
    DmrView v;
    v.VIname.Set(name);
    v.VIdfile.Set("//depot/...");
    v.VIvfile.Set(right);
    return v;
}

DmrRev Rev(const char *file, int rev) {
    DmrRev r;
    r.REdfile.Set(file);
    r.RErev = rev;
    r.REchange = rev;
    r.REafile.Set(file);
    r.REarev.Set(("1." + std::to_string(rev)).c_str());
    r.REsize = 5;
    return r;
}

DmrWorking Open(const char *client, const char *file, int haveRev, DmAction action) {
    DmrWorking w = kit::WorkingRow((std::string("//") + client + "/" + file).c_str(),
                                   (std::string("//depot/") + file).c_str(), client, "tester");
    w.WOhrev = haveRev;
    w.WOwrev = haveRev;
    w.WOaction = action;
    return w;
}

template <class Row>
void Put(Dm &dm, int table, const std::vector<Row> &rows) {
    for (const Row &r : rows) kit::PutRow(dm, table, r);
}

std::vector<std::string> Names(const std::vector<DmrDomain> &rows) {
    std::vector<std::string> out;
    for (const DmrDomain &d : rows) out.push_back(std::string(d.DOname.Text()) + ":" + d.DOowner.Text());
    return out;
}

std::vector<std::string> Views(const std::vector<DmrView> &rows) {
    std::vector<std::string> out;
    for (const DmrView &v : rows) out.push_back(std::string(v.VIname.Text()) + ":" + v.VIvfile.Text());
    return out;
}

void Replay(Dm &dm, StrBuf text) {
    DbJournalStrPtr in(text);
    int64_t applied = 0, scanned = 0;
    Error e;
    dm.Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &applied, &scanned, nullptr, nullptr, &e);
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_FALSE(e.Test()) << msg.Text();
}

}   // namespace

// A domain bound to this edge is not written from the journal, nor are its
// view rows of the same batch; another server's are; deleting the edge's
// own row is applied.
TEST(ReplayEdgeHooks, DomainsOfTheEdgeKeepTheirLocalVersion) {
    JRoot r;
    auto dm = r.Open(false);
    Put(*dm, TBL_DOMAIN, std::vector<DmrDomain>{Domain("ws1", 'c', "edge1", "local")});
    Put(*dm, TBL_VIEW, std::vector<DmrView>{View("ws1", "//ws1/local/...")});
    std::vector<StrBuf> kept;
    ESDomainHook domains(StrRef("edge1"), &kept), views(StrRef("edge1"), &kept);
    dm->Env()->SetJnlHook(TBL_DOMAIN, &domains);
    dm->Env()->SetJnlHook(TBL_VIEW, &views);

    Text put;
    put.Add(TBL_DOMAIN, JNL_PV, Domain("ws1", 'c', "edge1", "master"))
        .Add(TBL_VIEW, JNL_PV, View("ws1", "//ws1/master/..."))
        .Add(TBL_DOMAIN, JNL_PV, Domain("ws9", 'c', "edge2", "master"))
        .Add(TBL_VIEW, JNL_PV, View("ws9", "//ws9/..."));
    Replay(*dm, put.Get());
    EXPECT_EQ(Names(kit::TableRows<DmrDomain>(*dm, TBL_DOMAIN)), (std::vector<std::string>{"ws1:local", "ws9:master"}));
    EXPECT_EQ(Views(kit::TableRows<DmrView>(*dm, TBL_VIEW)),
              (std::vector<std::string>{"ws1://ws1/local/...", "ws9://ws9/..."}));
    EXPECT_TRUE(kept.empty()) << "the list lasts one batch";

    Text del;
    del.Add(TBL_DOMAIN, JNL_DV, Domain("ws1", 'c', "edge1", "master"));
    Replay(*dm, del.Get());
    EXPECT_EQ(Names(kit::TableRows<DmrDomain>(*dm, TBL_DOMAIN)), (std::vector<std::string>{"ws9:master"}));
    dm->Env()->SetJnlHook(TBL_DOMAIN, nullptr);
    dm->Env()->SetJnlHook(TBL_VIEW, nullptr);
}

// A deleted revision purges the edge's own label rows of the file and the
// opens of every workspace at that revision (with their locks and
// resolves), also when the edge's archives come otherwise ("cache": no
// copy scheduled); new files and opens at other revisions stay.
TEST(ReplayEdgeHooks, DeletedRevisionPurgesLabelsAndOpens) {
    for (bool skipArchives : {false, true}) {
        JRoot r;
        auto dm = r.Open(false);
        Put(*dm, TBL_REV, std::vector<DmrRev>{Rev("//depot/a", 1), Rev("//depot/a", 2)});
        Put(*dm, TBL_DOMAIN,
            std::vector<DmrDomain>{Domain("mine", 'l', "edge1", "tester"), Domain("theirs", 'l', "edge2", "tester")});
        DmrLabel l;
        l.LAfile.Set("//depot/a");
        l.LArev = 2;
        l.LAname.Set("mine");
        kit::PutRow(*dm, TBL_LABEL, l);
        l.LAname.Set("theirs");
        kit::PutRow(*dm, TBL_LABEL, l);
        const std::vector<DmrWorking> opens = {Open("ws1", "a", 2, ActEdit), Open("ws2", "a", 2, ActAdd),
                                               Open("ws3", "a", 1, ActEdit)};
        Put(*dm, TBL_WORKING, opens);
        for (const DmrWorking &w : opens) {
            DmrLocks k;
            DmrLocks::SetFromWorking(k, w);
            kit::PutRow(*dm, TBL_LOCKS, k);
            DmrResolve rs;
            rs.RStfile.Set(w.WOcfile);
            rs.RSffile.Set("//depot/b");
            kit::PutRow(*dm, TBL_RESOLVE, rs);
        }

        Error e;
        EdgeServerHook edge(dm.get(), StrRef("edge1"), StrRef(r.Dir().c_str()));
        if (skipArchives) edge.SetSkipArchives();
        dm->Env()->SetJnlHook(TBL_REV, &edge);

        Text t;
        t.Add(TBL_REV, JNL_PV, Rev("//depot/b", 1)).Add(TBL_REV, JNL_DV, Rev("//depot/a", 2));
        Replay(*dm, t.Get());
        dm->Env()->SetJnlHook(TBL_REV, nullptr);

        std::vector<std::string> labels, working, locks, resolves;
        for (const DmrLabel &x : kit::TableRows<DmrLabel>(*dm, TBL_LABEL)) labels.push_back(x.LAname.Text());
        for (const DmrWorking &x : kit::TableRows<DmrWorking>(*dm, TBL_WORKING)) working.push_back(x.WOcfile.Text());
        for (const DmrLocks &x : kit::TableRows<DmrLocks>(*dm, TBL_LOCKS)) locks.push_back(x.LOclient.Text());
        for (const DmrResolve &x : kit::TableRows<DmrResolve>(*dm, TBL_RESOLVE)) resolves.push_back(x.RStfile.Text());
        EXPECT_EQ(labels, std::vector<std::string>{"theirs"}) << skipArchives;
        EXPECT_EQ(working, (std::vector<std::string>{"//ws2/a", "//ws3/a"})) << skipArchives;
        EXPECT_EQ(locks, (std::vector<std::string>{"ws2", "ws3"})) << skipArchives;
        EXPECT_EQ(resolves, (std::vector<std::string>{"//ws2/a", "//ws3/a"})) << skipArchives;
        EXPECT_EQ(kit::TableRows<DmrRev>(*dm, TBL_REV).size(), 2u);

        // The put of //depot/b#1 schedules its copy unless the archives
        // come otherwise.
        StrBuf dir(r.Dir().c_str());
        LbrStatus st(0, &dir);
        LbrStatusEntry en;
        std::vector<std::string> transfers;
        while (st.Next(en, &e) != LS_DONE && !e.Test()) transfers.push_back(en.file.Text());
        EXPECT_EQ(transfers, skipArchives ? std::vector<std::string>{} : std::vector<std::string>{"//depot/b"});
    }
}

// A deletion queued makes the batch one phase; the count starts again with
// the phase's locks.
TEST(ReplayEdgeHooks, DeletionsAskForOnePhase) {
    JRoot r;
    auto dm = r.Open(false);
    EdgeServerHook edge(dm.get(), StrRef("edge1"), StrRef(r.Dir().c_str()));
    edge.SetSkipArchives();
    DmrRev rev = Rev("//depot/a", 1);
    Error e;
    EXPECT_EQ(edge.PendingCount(nullptr), 0);
    edge.Del(TBL_REV, 0, 0, &rev, &e);
    edge.Del(TBL_REV, 0, 1, &rev, &e);   // a put turned deletion is not counted
    EXPECT_EQ(edge.PendingCount(nullptr), 1);
    DbLockSet ls(dm->Env());
    edge.LockTables(&ls);
    EXPECT_EQ(edge.PendingCount(nullptr), 0);
    EXPECT_FALSE(e.Test());
}
