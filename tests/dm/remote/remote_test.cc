// Remote-depot files and rows against a fake other server that answers
// the way servers above and below protocol level 7 do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "dm/remote/dmremote.h"
#include "lbr/msglbrsvc.h"
#include "schema/schemas.h"
#include "sys/filesys.h"

namespace {

const ErrorId ArchiveFailed = {ErrorOf(7, 199, E_FAILED, EV_COMM, 1), "Remote depot '%depot%' archive access failed."};

// The other server: revision rows of its db.rev and one file's content.
class FakeServer : public RemoteServer {
public:
    FakeServer(int protocolLevel, int rowsPerReply) : level(protocolLevel), portion(rowsPerReply) {
        desc = &GetTableList()[TBL_REV];
        rows = std::make_unique<DbArray>(*desc->layout);
    }
    void AddRev(const std::string &file, int rev) {
        void *r = rows->New();
        const DbRecord &l = *desc->layout;
        l.Field(l.FindField("REdfile")).type->SetFromStr(StrRef(file.c_str()), l.Value(r, l.FindField("REdfile")));
        l.Field(l.FindField("RErev")).type->SetInt(l.Value(r, l.FindField("RErev")), rev);
        rows->Sort(*desc->key);
    }

    void FileFetch(const StrPtr &lbrFile, const StrPtr &lbrRev, const StrPtr &lbrType, const StrPtr &depotFile,
                   FileSys *target, Error *e) override {
        ++fetches;
        fetched =
            std::string(lbrFile.Text()) + "#" + lbrRev.Text() + " type " + lbrType.Text() + " as " + depotFile.Text();
        tempPath = target->Path()->Text();
        if (strcmp(lbrFile.Text(), "/archive/a")) {
            e->Set(ArchiveFailed) << "remote";
            return;
        }
        target->Open(FOM_WRITE, e);
        target->Write(content.data(), (int)content.size(), e);
        target->Close(e);
    }

    int DbPipe(const StrPtr &table, const DbTableDesc *d, int range, int dirsFlag, const std::vector<StrBuf> *lines,
               const void *key, DbArray *batch, Error *) override {
        ++requests;
        lastTable = table.Text();
        lastRange = range;
        lastDirs = dirsFlag;
        lastMap.clear();
        if (lines)
            for (const StrBuf &l : *lines)
                if (l.Text()[0] != '-') lastMap.push_back(l.Text());
        int from = rows->Search(key, *d->key);
        int n = 0;
        for (int i = from; i < rows->Count() && (level > 7 || n < portion); ++i, ++n) batch->New(rows->Get(i));
        // Sent in an order of its own: the pipe sorts the first answer.
        if (level > 7)
            for (int i = 0, j = batch->Count() - 1; i < j; ++i, --j) batch->Swap(i, j);
        return n;
    }
    bool AnswersComplete() const override { return level > 7; }
    bool IgnoresCase() const override { return false; }

    const DbTableDesc *desc;
    std::unique_ptr<DbArray> rows;
    int level, portion;
    int requests = 0, fetches = 0;
    std::string content = "remote content\n", fetched, tempPath, lastTable;
    int lastRange = 0, lastDirs = 0;
    std::vector<std::string> lastMap;
};

std::string Key(const DbRecord &l, const void *row) {
    StrBuf f;
    l.FieldText(row, l.FindField("REdfile"), f);
    int rev = l.Field(l.FindField("RErev")).type->GetInt(l.Value(row, l.FindField("RErev")));
    return std::string(f.Text()) + "#" + std::to_string(rev);
}

std::vector<std::string> Scan(DmRemotePipe &p, const DbRecord &l, Error *e) {
    std::vector<std::string> out;
    void *row = l.NewRecord();
    while (p.Fetch(row, e)) out.push_back(Key(l, row));
    l.FreeRecord(row);
    return out;
}

void Fill(FakeServer &s, int files, int revs) {
    for (int f = 0; f < files; ++f)
        for (int r = 1; r <= revs; ++r) s.AddRev("//remote/f" + std::to_string(100 + f), r);
}

TEST(RemoteLbr, FetchesOnEveryOpenAndRemovesTheCopy) {
    FakeServer s(8, 0);
    DmRemoteLbr h(&s, StrRef("1"), StrRef("/archive/a"), StrRef("1.4"), StrRef("//remote/a"));
    Error e;
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(h.Open(0, &e), 1);
        EXPECT_EQ(access(s.tempPath.c_str(), F_OK), 0);
        char buf[64];
        int n = h.Read(buf, sizeof(buf), &e);
        EXPECT_EQ(std::string(buf, (size_t)n), s.content);
        h.Close(&e);
        EXPECT_NE(access(s.tempPath.c_str(), F_OK), 0) << "copy left behind";
        EXPECT_EQ(s.fetches, round);
    }
    EXPECT_EQ(s.fetched, "/archive/a#1.4 type 1 as //remote/a");
    EXPECT_STREQ(h.File().Text(), "/archive/a");
    EXPECT_STREQ(h.Rev().Text(), "1.4");
    ASSERT_FALSE(e.Test());
}

TEST(RemoteLbr, WritesDeletesAndFailedFetchesAreRefused) {
    FakeServer s(8, 0);
    DmRemoteLbr h(&s, StrRef("1"), StrRef("/archive/a"), StrRef("1.4"), StrRef("//remote/a"));
    Error w;
    EXPECT_EQ(h.Open(1, &w), 0);
    EXPECT_TRUE(w.CheckId(MsgLbrSvc::RemoteNoCheckin));
    EXPECT_STREQ(w.FindArg(StrRef("path"))->Text(), "/archive/a");
    EXPECT_EQ(s.fetches, 0);
    Error d;
    h.Delete(&d);
    EXPECT_TRUE(d.CheckId(MsgLbrSvc::RemoteNoDelete));

    DmRemoteLbr missing(&s, StrRef("1"), StrRef("/archive/none"), StrRef("1.1"), StrRef("//remote/none"));
    Error f;
    EXPECT_EQ(missing.Open(0, &f), 0);
    EXPECT_TRUE(f.CheckId(ArchiveFailed));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_NE(access(s.tempPath.c_str(), F_OK), 0);
}

TEST(RemotePipe, CompleteAnswersTakeOneRequest) {
    FakeServer s(8, 0);
    Fill(s, 10, 4);
    std::vector<StrBuf> map(2);
    map[0].Set("//remote/... //depot/...");
    map[1].Set("-//remote/x/... //depot/x/...");
    DmRemotePipe p(&s, 3, 1, &map, s.desc);
    map.clear();   // the pipe keeps its own copy
    Error e;
    std::vector<std::string> got = Scan(p, *s.desc->layout, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(s.requests, 1);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(got.front(), "//remote/f100#4");   // revisions newest first within a file
    EXPECT_EQ(got.back(), "//remote/f109#1");
    EXPECT_EQ(s.lastTable, "rev");
    EXPECT_EQ(s.lastRange, 3);
    EXPECT_EQ(s.lastDirs, 1);
    EXPECT_EQ(s.lastMap, std::vector<std::string>{"//remote/... //depot/..."});
}

TEST(RemotePipe, OlderServersAnswerInPortionsWithoutDuplicates) {
    const int files = 15, revs = 2, m = files * revs;
    for (int n : {2, 3, 4, 7, 10, 29, 30, 50}) {
        FakeServer s(7, n);
        Fill(s, files, revs);
        DmRemotePipe p(&s, 0, 0, nullptr, s.desc);
        Error e;
        std::vector<std::string> got = Scan(p, *s.desc->layout, &e);
        ASSERT_FALSE(e.Test());
        ASSERT_EQ((int)got.size(), m) << "portion " << n;
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "portion " << n;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [&](const std::string &a, const std::string &b) {
            return a.substr(0, a.find('#')) < b.substr(0, b.find('#'));
        }));
        // Each later portion brings n - 1 new rows; the last one ends it.
        int expected = 1 + (m > n ? (m - n + n - 2) / (n - 1) : 0) + 1;
        EXPECT_LE(s.requests, expected) << "portion " << n;
        EXPECT_GE(s.requests, expected - 1) << "portion " << n;
    }
}

TEST(RemotePipe, PositionInsideTheBatchMakesNoRequest) {
    for (int level : {8, 7}) {
        FakeServer s(level, 12);
        Fill(s, 10, 2);
        DmRemotePipe p(&s, 0, 0, nullptr, s.desc);
        const DbRecord &l = *s.desc->layout;
        Error e;
        void *row = l.NewRecord();
        ASSERT_TRUE(p.Fetch(row, &e));
        ASSERT_EQ(s.requests, 1);

        void *key = l.NewRecord();
        l.SetLowest(key);
        l.Field(l.FindField("REdfile")).type->SetFromStr(StrRef("//remote/f103"), l.Value(key, l.FindField("REdfile")));
        l.Field(l.FindField("RErev")).type->SetInt(l.Value(key, l.FindField("RErev")), 2);
        p.Position(key);
        ASSERT_TRUE(p.Fetch(row, &e));
        EXPECT_EQ(Key(l, row), "//remote/f103#2");
        EXPECT_EQ(s.requests, 1) << "level " << level;

        // A key past what the batch holds asks again (only a portion was sent).
        l.Field(l.FindField("REdfile")).type->SetFromStr(StrRef("//remote/f108"), l.Value(key, l.FindField("REdfile")));
        p.Position(key);
        ASSERT_TRUE(p.Fetch(row, &e));
        EXPECT_EQ(Key(l, row), "//remote/f108#2");
        EXPECT_EQ(s.requests, level > 7 ? 1 : 2) << "level " << level;
        l.FreeRecord(key);
        l.FreeRecord(row);
        ASSERT_FALSE(e.Test());
    }
}

}   // namespace
