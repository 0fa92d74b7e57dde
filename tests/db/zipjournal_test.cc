// Journal text over zip entries: written by ZipJournaler into real zips
// (checked with Info-ZIP's unzip), read back by ZipJournalReader across
// many small fills; no markers; empty, missing and damaged entries.
#include <gtest/gtest.h>

#include <string>

#include "db/dbrecord.h"
#include "db/zipjournal.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "support/tunables.h"
#include "sys/zip.h"
#include "tests/db/record_kinds_helper.h"

namespace {

// The member order must match the PlaceField calls in Layout, where CheckSize compares the total
// size.
struct Row {
    StrBuf name;
    int num = 0;
    StrBuf blob;
};

// Built on the first call and never freed, so the reference stays good until the process ends.
const DbRecord &Layout() {
    static DbRecord *r = [] {
        auto *l = new DbRecord;
        l->PlaceField(testkind::Text(), "ZJname");
        l->PlaceField(testkind::Int(), "ZJnum");
        l->PlaceField(testkind::Octets(), "ZJblob");
        l->CheckSize((int)sizeof(Row), "Row");
        return l;
    }();
    return *r;
}

struct ZipJournalTest : ::testing::Test {
    // Must stay ahead of zip, whose initializer uses it.
    ScratchDir dir{"q9zipjnl"};
    std::string zip = dir.Path("j.zip");

    // Runs even when an ASSERT ends the test early, so a changed word size can't reach the next
    // test.
    void TearDown() override { Tunables::Unset(StrRef("dbjournal.wordsize")); }

    // Writes the rows into entry "e.jnl" (and an empty "empty.jnl").
    void Write(const std::vector<Row> &rows, int level, int bufSize) {
        Error e;
        ZipWriter w;
        w.Open(StrRef(zip.c_str()), &e);
        w.OpenEntry(StrRef("e.jnl"), &e);
        // An ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
        // as well.
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        {
            ZipJournaler j(&w, level);
            EXPECT_EQ(std::string(j.FileName().Text()), "server zip exporter");
            j.SetBufSize(bufSize);
            for (const Row &r : rows) j.WriteRecord(StrRef("db.test"), Layout(), JNL_PV, &r, &e);
            // Pushes out what is still buffered while the entry is open; the journaler is gone
            // before CloseEntry.
            j.Flush(&e);
        }
        w.CloseEntry(&e);
        w.OpenEntry(StrRef("empty.jnl"), &e);
        {
            ZipJournaler j(&w, level);
            j.Flush(&e);
        }
        w.CloseEntry(&e);
        w.Close(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Returns the rows read before the end or the first failure. A step that returns false without
    // an error is the normal end, and *error is then empty.
    std::vector<Row> Read(const char *entry, std::string *error) {
        std::vector<Row> out;
        Error e;
        UnzipFile z(StrRef(zip.c_str()), &e);
        if (!e.Test()) {
            ZipJournalReader j(&z, StrRef(entry), &e);
            while (!e.Test()) {
                j.BeginRead();
                int op = -1, version = -1;
                StrBuf table;
                Row r;
                // The steps follow the order of the text: operation, table, fields, end. The first
                // one to fail skips the rest, and the unfinished row is not kept.
                if (!j.ReadOp(op, &e) || !j.ReadTable(version, table, &e) || !j.ReadFields(Layout(), &r, &e) ||
                    !j.EndRead(&e))
                    break;
                EXPECT_EQ(op, JNL_PV);
                EXPECT_EQ(std::string(table.Text()), "db.test");
                out.push_back(r);
            }
        }
        *error = e.Test() ? ErrorText(e) : "";
        return out;
    }
    // Names contain @, the character the journal quotes with, and num starts at -3, 4, 11. Blobs
    // repeat one letter: row 1 holds "bbbbb", row 26 "aaaaa", and rows 0, 10, 20 have 300 bytes.
    static std::vector<Row> Rows(int n) {
        std::vector<Row> rows((size_t)n);
        for (int i = 0; i < n; i++) {
            rows[(size_t)i].name.Set(("//depot/file" + std::to_string(i) + "@with@at").c_str());
            rows[(size_t)i].num = i * 7 - 3;
            // Every tenth record is far longer than a fill.
            std::string blob(i % 10 ? 5 : 300, (char)('a' + i % 26));
            rows[(size_t)i].blob.Set(blob.data(), (int)blob.size());
        }
        return rows;
    }
};

TEST_F(ZipJournalTest, RecordsReadBackAcrossSmallFillsWithoutMarkers) {
    std::vector<Row> rows = Rows(500);
    ASSERT_NO_FATAL_FAILURE(Write(rows, 0, 1024));
    EXPECT_EQ(RunShell("unzip -tq " + zip + " >/dev/null"), 0);
    std::string text = ShellOutput("unzip -p " + zip + " e.jnl");
    EXPECT_GT(text.size(), 10u * 1024);   // written in many blocks
    EXPECT_EQ(text.find("@mx@"), std::string::npos);
    EXPECT_EQ(text.find("@ex@"), std::string::npos);
    // The default level writes a 5-byte string in base64, not hex.
    EXPECT_NE(text.find(" YWFhYWE "), std::string::npos);

    // Set after writing, so it bears on the reading alone.
    ASSERT_TRUE(Tunables::SetValue(TN_DBJOURNAL_WORDSIZE, StrRef("16")));
    ASSERT_EQ(Tunables::Get(TN_DBJOURNAL_WORDSIZE), 16);
    std::string error;
    std::vector<Row> back = Read("e.jnl", &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(back.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(std::string(back[i].name.Text()), rows[i].name.Text());
        EXPECT_EQ(back[i].num, rows[i].num);
        // Blobs are compared by length and bytes, not as C strings, so a zero byte would not cut
        // the comparison short.
        EXPECT_EQ(std::string(back[i].blob.Text(), (size_t)back[i].blob.Length()),
                  std::string(rows[i].blob.Text(), (size_t)rows[i].blob.Length()));
    }
}

TEST_F(ZipJournalTest, OlderPartnerLevelWritesHex) {
    ASSERT_NO_FATAL_FAILURE(Write(Rows(2), 42, 16384));
    std::string text = ShellOutput("unzip -p " + zip + " e.jnl");
    // Row 1's blob is five letters b, each 62 in hex.
    EXPECT_NE(text.find(" 6262626262 "), std::string::npos) << text;
}

TEST_F(ZipJournalTest, EmptyMissingAndDamagedEntries) {
    ASSERT_NO_FATAL_FAILURE(Write(Rows(50), 0, 16384));
    EXPECT_EQ(ShellOutput("unzip -p " + zip + " empty.jnl"), "");
    std::string error;
    EXPECT_TRUE(Read("empty.jnl", &error).empty());
    EXPECT_EQ(error, "");

    Read("nothere.jnl", &error);
    EXPECT_EQ(error, "Error -100 locating entry nothere.jnl in zip.");

    // Damage the compressed data of the first entry: reading fails with a
    // message, whatever the reader got before.
    std::string bytes = ReadFileBytes(zip);
    ASSERT_GT(bytes.size(), 200u);
    // The first entry's local header takes 30 bytes plus 5 for its name, so byte 60 lies beyond
    // both. XOR with a nonzero value changes every one of the 60 bytes, and the size check above
    // keeps the indexes in range.
    for (size_t i = 60; i < 120; i++) bytes[i] = (char)(bytes[i] ^ 0x5a);
    WriteFileBytes(zip, bytes);
    Read("e.jnl", &error);
    EXPECT_NE(error, "");

    // With no zip structure left, the failure comes from opening the file, before any reader is
    // made.
    WriteFileBytes(zip, "not a zip at all");
    Read("e.jnl", &error);
    EXPECT_NE(error.find("is not a readable zip file"), std::string::npos) << error;
}

}   // namespace
