// The journal text format: words, records, markers, notes, readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/dbrecord.h"
#include "db/journal.h"
#include "db/journalpos.h"
#include "db/journaltx.h"
#include "record_kinds_helper.h"
#include "support/strdict.h"

using namespace testkind;

namespace {

// The order of the fields is fixed by use: Fill reaches them by index 0 to 4, and every golden
// line below spells its words in this order. Moving a field means changing both.
DbRecord Layout() {
    DbRecord r;
    r.PlaceField(Text(), "TTname");
    r.PlaceField(Int(), "TTnum");
    r.PlaceField(Int64(), "TTbig");
    r.PlaceField(Octet(), "TTdigest");
    r.PlaceField(Octets(), "TTblob");
    return r;
}

// One row's values in plain C++ types. There is no digest member, since Fill makes the digest
// itself, and blobLen is separate because a blob may hold zero bytes, as "\x00\xff\x10" with
// length 3 does.
struct Rec {
    const char *name;
    int num;
    int64_t big;
    const char *blob;
    int blobLen;
};

// Writes each value at its field's offset inside the raw row. Digest byte i is i * 17, so the
// bytes run 0x00, 0x11, up to 15 * 17 = 0xFF, which is where the 00112233445566778899AABBCCDDEEFF
// in the golden texts comes from.
void Fill(const DbRecord &r, void *row, const Rec &c) {
    S(row, r.Field(0).offset) = c.name;
    I(row, r.Field(1).offset) = c.num;
    L(row, r.Field(2).offset) = c.big;
    for (int i = 0; i < 16; ++i) ((unsigned char *)row + r.Field(3).offset)[i] = (unsigned char)(i * 17);
    S(row, r.Field(4).offset).Set(c.blob, c.blobLen);
}

// Reads one table record back; the error text on failure.
StrBuf ReadOne(DbJournalBuf &j, const DbRecord &r, void *row, int &op, StrBuf &table) {
    Error e;
    int version = -1;
    StrBuf msg;
    // The calls must follow the order of the words in a record: operation, version and table,
    // fields, end of line. The && chain stops at the first that fails, so the error formatted
    // below belongs to that step.
    if (j.ReadOp(op, &e) && j.ReadTable(version, table, &e) && j.ReadFields(r, row, &e) && j.EndRead(&e)) return msg;
    e.Fmt(msg);
    // ReadOp also returns false at a proper end of the text, with no error set. Giving that a text
    // of its own keeps an empty result for success alone, and loops that read until a non-empty
    // result rely on it to stop.
    if (!msg.Length()) msg = "no record";
    return msg;
}

}   // namespace

// Each row is written, compared with its exact text, then read into a second row and compared
// field by field, so a matching mistake in writer and reader still fails on the golden text.
TEST(JournalText, GoldenRecordsRoundTrip) {
    DbRecord r = Layout();
    struct Case {
        Rec rec;
        int level;
        const char *golden;
    };
    // An '@' inside a string is doubled: a@b@@c is written @a@@b@@@@c@. Newlines go in raw. The
    // blob is its length and then its bytes: "x" is 78 even at level 99, while "abcde" is YWJjZGU
    // at level 99 and 6162636465 at level 42.
    const Case cases[] = {
        {{"plain", 0, 0, "", 0}, 99, "@pv@ 0 @db.test@ @plain@ 0 0 00112233445566778899AABBCCDDEEFF 0 \n"},
        {{"a@b@@c", -1, -1, "x", 1}, 99, "@pv@ 0 @db.test@ @a@@b@@@@c@ -1 -1 00112233445566778899AABBCCDDEEFF 1 78 \n"},
        {{"two\nlines\n", INT32_MAX, INT64_MAX, "abcde", 5},
         99,
         "@pv@ 0 @db.test@ @two\nlines\n@ 2147483647 9223372036854775807 00112233445566778899AABBCCDDEEFF 5 YWJjZGU "
         "\n"},
        {{"", INT32_MIN, INT64_MIN, "abcde", 5},
         42,
         "@pv@ 0 @db.test@ @@ -2147483648 -9223372036854775808 00112233445566778899AABBCCDDEEFF 5 6162636465 \n"},
        {{"@", 7, 1, "\x00\xff\x10", 3}, 99, "@pv@ 0 @db.test@ @@@@ 7 1 00112233445566778899AABBCCDDEEFF 3 AP8Q \n"},
    };
    for (const auto &c : cases) {
        void *row = r.NewRecord();
        Fill(r, row, c.rec);
        DbJournalStrBufNoMX w;
        w.SetLevel(c.level);
        Error e;
        w.WriteRecord(StrRef("db.test"), r, JNL_PV, row, &e);
        StrBuf text;
        w.GetText(text, &e);
        EXPECT_EQ(text, c.golden);

        DbJournalStrPtr in(text);
        void *back = r.NewRecord();
        // Starts at a value that no case expects, so the check on op shows that ReadOp really set
        // it.
        int op = -1;
        StrBuf table;
        EXPECT_EQ(ReadOne(in, r, back, op, table), "");
        EXPECT_EQ(op, JNL_PV);
        EXPECT_EQ(table, "db.test");
        DbRecord all;
        // Naming all five fields makes Compare look at every column; a field left out here would
        // not be checked after the round trip.
        all.SetOrder(r, "TTname,TTnum,TTbig,TTdigest,TTblob");
        EXPECT_EQ(all.Compare(row, back), 0) << c.golden;
        r.FreeRecord(row);
        r.FreeRecord(back);
    }
}

TEST(JournalText, OctetsLengthRulesAtTwoLevels) {
    // Lengths 0, 1, 16, 20 and 32 are hex at every level; others are
    // unpadded base64 above level 42 and hex at 42 or below.
    for (int len : {0, 1, 2, 3, 4, 5, 15, 16, 17, 20, 21, 32, 33, 100}) {
        for (int level : {99, 43, 42, 1}) {
            StrBuf bytes;
            // The bytes differ from place to place and, in the longer lengths, pass 127, so a
            // swapped, dropped or sign-extended byte shows in the comparison at the end.
            for (int i = 0; i < len; ++i) bytes.Extend((char)(i * 37 + 5));
            DbJournalStrBufNoMX w;
            w.SetLevel(level);
            w.WriteOctets(bytes.Text(), len);
            Error e;
            StrBuf word;
            w.GetText(word, &e);
            bool hex = len == 0 || len == 1 || len == 16 || len == 20 || len == 32 || level <= 42;
            // Hex takes two characters a byte. Unpadded base64 takes 4 * len / 3 rounded up: 5
            // bytes give (20 + 2) / 3 = 7 characters, 4 bytes give 18 / 3 = 6.
            int want = hex ? 2 * len : (4 * len + 2) / 3;
            // The one extra character is the blank that ends every word. Length 0 is therefore a
            // lone blank, not an empty text.
            EXPECT_EQ(word.Length(), want + 1) << len << " at " << level;
            EXPECT_EQ(word.Text()[word.Length() - 1], ' ');
            EXPECT_EQ(strchr(word.Text(), '='), nullptr);
            if (hex) {
                for (int i = 0; i < want; ++i) EXPECT_TRUE(isdigit(word[i]) || (word[i] >= 'A' && word[i] <= 'F'));
            }
            DbJournalStrPtr in(word);
            StrBuf back;
            // The reader is told the byte count but not the level, so it must accept either
            // spelling for one count: 5 bytes arrive as 10 hex characters or 7 of base64. For a
            // single byte both forms would be two characters long.
            ASSERT_TRUE(in.ReadOctets(back, len, &e)) << len << " at " << level;
            EXPECT_EQ(back, bytes);
        }
    }
}

TEST(JournalText, ReaderRefusesBadWordsWithClearErrors) {
    DbRecord r = Layout();
    const char *digest = "00112233445566778899AABBCCDDEEFF";
    struct Case {
        StrBuf text;
        ErrorId id;
        const char *part;
    };
    // Only the name comes with its own '@' quotes, so that a case can leave one out or misplace
    // it. Every other word is put in as given, with the blanks added here.
    auto rec = [&](const char *name, const char *num, const char *big, const char *dig, const char *blob) {
        StrBuf t;
        t << "@pv@ 0 @db.test@ " << name << " " << num << " " << big << " " << dig << " " << blob << " \n";
        return t;
    };
    // The two large numbers are one past INT32_MAX and INT64_MAX. In the stray bits case seven
    // base64 characters carry 42 bits for 40 bits of data, and the two left over must be zero: the
    // final U (010100) is accepted elsewhere, V (010101) is refused.
    const Case cases[] = {
        // clang-format off
        {rec("plain@", "1", "2", digest, "0"), MsgJournal::NoOpenQuote, "must begin with '@'"},
        {StrBuf("@pv@ 0 @db.test@ @unclosed"), MsgJournal::NoCloseQuote, "not closed"},
        {rec("@a@b@", "1", "2", digest, "0"), MsgJournal::NoBlank, "not followed by a blank"},
        {rec("@a@", "1x", "2", digest, "0"), MsgJournal::BadNumber, "bad number '1x'"},
        {rec("@a@", "-", "2", digest, "0"), MsgJournal::BadNumber, "bad number '-'"},
        {rec("@a@", "2147483648", "2", digest, "0"), MsgJournal::BadNumber, "2147483648"},
        {rec("@a@", "1", "9223372036854775808", digest, "0"), MsgJournal::BadNumber, "9223372036854775808"},
        {rec("@a@", "1", "2", "00112233", "0"), MsgJournal::BadOctets, "does not hold 16 bytes"},
        {rec("@a@", "1", "2", "00112233445566778899AABBCCDDEEGG", "0"), MsgJournal::BadOctets, "16 bytes"},
        {rec("@a@", "1", "2", digest, "5 YWJjZGU="), MsgJournal::BadOctets, "'YWJjZGU=' does not hold 5 bytes"},
        {rec("@a@", "1", "2", digest, "5 YWJjZG"), MsgJournal::BadOctets, "5 bytes"},
        // clang-format on
        {rec("@a@", "1", "2", digest, "5 YWJjZGV"), MsgJournal::BadOctets, "5 bytes"},   // stray low bits
        // clang-format off
        {rec("@a@", "1", "2", digest, "-3 AA"), MsgJournal::BadLength, "bad octets length -3"},
        {StrBuf("@zz@ 0 @db.test@ \n"), MsgJournal::BadOp, "unknown operation 'zz'"},
        {StrBuf("@pv@ 0 @db.test@ @a@ 1 2 00112233445566778899AABBCCDDEEFF 0 9 \n"), MsgJournal::NoEol, "end of the line"},
        {StrBuf("@pv@ 0 @db.test@ @a@ 1 2"), MsgJournal::Truncated, "cut short"},
        {StrBuf("@pv@ 0 @db.test@ @a@ 1\n2 "), MsgJournal::NoBlank, "line 1"},
        // clang-format on
    };
    for (const auto &c : cases) {
        DbJournalStrPtr in(c.text);
        void *row = r.NewRecord();
        int op;
        StrBuf table;
        StrBuf msg = ReadOne(in, r, row, op, table);
        // A fragment is looked for, not the whole message, because the text around it varies with
        // the case.
        EXPECT_NE(strstr(msg.Text(), c.part), nullptr) << c.text.Text() << " gave: " << msg.Text();
        r.FreeRecord(row);
    }
    // Line numbers count the raw newlines inside strings.
    DbJournalStrPtr in(StrRef("@pv@ 0 @db.t@ @a\nb\nc@ x \n"));
    int op;
    StrBuf t;
    void *row = r.NewRecord();
    StrBuf msg = ReadOne(in, r, row, op, t);
    EXPECT_NE(strstr(msg.Text(), "Journal line 3: bad number 'x'"), nullptr) << msg.Text();
    r.FreeRecord(row);
}

TEST(JournalText, MarkersCloseEveryBlockAtTheBufferSize) {
    DbRecord r = Layout();
    void *row = r.NewRecord();
    Fill(r, row, {"a-fairly-long-name-to-fill-the-buffer-with", 1, 2, "", 0});

    // Keeps every block handed to WriteBuffer as an element of its own, so the tests can see where
    // one block stops and the next starts, which a joined text would hide.
    struct Sink : DbJournalBuf {
        std::vector<StrBuf> blocks;
        void WriteBuffer(const StrPtr &b, Error *) override { blocks.push_back(StrBuf(b)); }
    } j;
    EXPECT_EQ(j.BufSize(), 16384);   // the tunable's default
    // A row here is 102 characters long. Ten make 1020 and do not pass 1024; the eleventh makes
    // 1122 and does, so a full block is eleven rows and a 22 character marker. Thirty rows give
    // blocks of 11, 11 and 8.
    j.SetBufSize(1024);
    j.SetOwnerPid(4242);
    Error e;
    for (int i = 0; i < 30; ++i) j.WriteRecord(StrRef("db.test"), r, JNL_PV, row, &e);
    j.Flush(&e);
    ASSERT_FALSE(e.Test());
    ASSERT_GE(j.blocks.size(), 3u);
    int total = 0;
    for (size_t i = 0; i < j.blocks.size(); ++i) {
        const StrBuf &b = j.blocks[i];
        // Starts on the block's final newline and steps back until the character before it is
        // another newline, which leaves it at the first character of the last line.
        const char *last = b.Text() + b.Length() - 1;
        while (last > b.Text() && last[-1] != '\n') --last;
        StrRef marker(last, (int)(b.Text() + b.Length() - last));
        const char *want = i + 1 < j.blocks.size() ? "@mx@ 4242 " : "@ex@ 4242 ";
        // Ten characters cover the operation and the pid and stop before the time, which is taken
        // when the test runs.
        EXPECT_TRUE(marker.StartsWith(want, 10)) << i << ": " << marker.Text();
        // Only the last block may be shorter than the buffer size.
        if (i + 1 < j.blocks.size()) { EXPECT_GT(b.Length(), 1024); }
        // The slack must hold the part of the last row that passes the size, at most 102
        // characters, and the marker.
        EXPECT_LT(b.Length(), 1024 + 200);
        total += b.Length();
    }
    EXPECT_GT(total, 3 * 1024);
    // A flush with nothing new writes nothing.
    size_t n = j.blocks.size();
    j.Flush(&e);
    EXPECT_EQ(j.blocks.size(), n);

    // The no-marker kind: the same records, no marker anywhere.
    DbJournalStrBufNoMX nomx;
    nomx.SetBufSize(1024);
    for (int i = 0; i < 30; ++i) nomx.WriteRecord(StrRef("db.test"), r, JNL_PV, row, &e);
    StrBuf text;
    nomx.GetText(text, &e);
    EXPECT_EQ(strstr(text.Text(), "@mx@"), nullptr);
    EXPECT_EQ(strstr(text.Text(), "@ex@"), nullptr);
    // Without markers the text must be shorter by exactly one marker line per block. The time in
    // the sample line only stands for ten digits; its value does not matter.
    EXPECT_EQ(text.Length(), total - (int)j.blocks.size() * (int)strlen("@mx@ 4242 1700000000 \n"));
    r.FreeRecord(row);
}

// A checkpoint's end: rows, then the trailer note, then Flush. Wherever the
// buffer fills, the text ends trailer, "ex": the marker the final flush
// writes follows the last record, and no block is a marker alone.
TEST(JournalText, TheEndMarkerFollowsTheTrailerWhereverTheBufferFills) {
    DbRecord r = Layout();
    void *row = r.NewRecord();
    Fill(r, row, {"a-row-of-a-checkpoint", 1, 2, "", 0});
    struct Sink : DbJournalBuf {
        std::vector<StrBuf> blocks;
        void WriteBuffer(const StrPtr &b, Error *) override { blocks.push_back(StrBuf(b)); }
    };
    DbJournalNote trailer;
    trailer.type = 1;
    trailer.time = 1700000000;
    const int rows = 11;
    // All runs share this sequence, so the texts they produce differ only in where the blocks are
    // cut and in the markers' times.
    auto write = [&](Sink &j) {
        Error e;
        j.SetOwnerPid(4242);
        for (int i = 0; i < rows; ++i) j.WriteRecord(StrRef("db.test"), r, JNL_PV, row, &e);
        j.WriteNote(trailer, &e);
        j.Flush(&e);
        EXPECT_FALSE(e.Test());
    };
    // One block: where the rows and the trailer end.
    Sink whole;
    // Large enough that nothing is cut, which gives the plain text that the sizes below are
    // measured on.
    whole.SetBufSize(1 << 20);
    write(whole);
    ASSERT_EQ(whole.blocks.size(), 1u);
    const std::string one(whole.blocks[0].Text(), (size_t)whole.blocks[0].Length());
    // The position of the end marker is also the length of everything before it, so it serves as
    // the size of rows and trailer together.
    const size_t exAt = one.rfind("@ex@ 4242 ");
    ASSERT_NE(exAt, std::string::npos);
    const int atTrailer = (int)exAt;   // the text up to and with the trailer
    const int atLastRow = (int)one.rfind("@nx@ 1 ");
    ASSERT_GT(atLastRow, 0);
    // All rows are the same, so the division is exact: 891 / 11 = 81 characters a row.
    const int rowLen = atLastRow / rows;
    const int trailerLen = atTrailer - atLastRow;
    // The three-block case needs this: a buffer that just fails to hold three rows and the trailer
    // must still be passed by a fourth row.
    ASSERT_LT(trailerLen, rowLen);

    // Sizes are set one character either side of a boundary, because a block closes only when its
    // records go past the size, not when they meet it. A buffer filled by the trailer still gives
    // one block: whether it ends in "mx" or "ex" depends on whether another record follows.
    struct Case {
        const char *what;
        int bufSize;
        size_t blocks;
    } cases[] = {
        // clang-format off
        {"the trailer fills the buffer",             atTrailer - 1,                  1},
        {"the trailer passes the size by more",      atLastRow,                      1},
        {"the trailer ends at the buffer's size",    atTrailer,                      1},
        {"the last row fills the buffer",            atLastRow - 1,                  2},
        {"the row before the last fills it",         atLastRow - rowLen - 1,         2},
        // Blocks of four rows, three rows and the trailer fill the last.
        {"the trailer fills the last of three",      3 * rowLen + trailerLen - 1,    3},
        {"a block for every row",                    rowLen - 1,                     (size_t)rows + 1},
        // clang-format on
    };
    // The case that fills the last of three, in numbers: the size is 3 * 81 + 49 - 1 = 291. Three
    // rows (243) fit, a fourth (324) passes it, so eleven rows split 4, 4, 3, and the last three
    // with the trailer make 292, again over the size.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sink j;
        j.SetBufSize(c.bufSize);
        write(j);
        EXPECT_EQ(j.blocks.size(), c.blocks);
        std::string text, records;
        for (size_t i = 0; i < j.blocks.size(); ++i) {
            std::string b(j.blocks[i].Text(), (size_t)j.blocks[i].Length());
            ASSERT_FALSE(b.empty());
            // The search starts before the block's own final newline. If no other newline is found
            // the block is a single line, last becomes 0, and the check below fails because a
            // marker would stand alone.
            size_t last = b.rfind('\n', b.size() - 2);
            last = last == std::string::npos ? 0 : last + 1;
            // Every block holds records and ends in its marker.
            EXPECT_GT(last, 0u) << i << ": " << b;
            const char *want = i + 1 < j.blocks.size() ? "@mx@ 4242 " : "@ex@ 4242 ";
            EXPECT_EQ(b.compare(last, 10, want), 0) << i << ": " << b;
            text += b;
            records += b.substr(0, last);
        }
        // With the markers taken out, the joined blocks must equal the uncut text, so no record is
        // lost, repeated or split at a block's edge.
        EXPECT_EQ(records, one.substr(0, exAt));
        // The last two lines: the trailer, then the end marker.
        size_t exLine = text.rfind('\n', text.size() - 2) + 1;
        size_t trailerLine = text.rfind('\n', exLine - 2) + 1;
        EXPECT_EQ(text.compare(exLine, 10, "@ex@ 4242 "), 0) << text;
        EXPECT_EQ(text.compare(trailerLine, 7, "@nx@ 1 "), 0) << text;
        // The transaction the markers open ends with the text, not before.
        JournalTxTracker tracker;
        size_t pos = 0, ends = 0;
        const char *end = nullptr;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            // The tracker is fed one line at a time and keeps its open pids between calls. An "mx"
            // opens pid 4242 and later ones find it open already, so only the "ex" can end the
            // transaction.
            if (tracker.Scan(text.data() + pos, (int)(nl + 1 - pos), &end)) ends++;
            pos = nl + 1;
        }
        EXPECT_EQ(ends, 1u);
        // Scan sets end just past the line that closed the transaction, here the end of the whole
        // text.
        EXPECT_EQ(end, text.data() + text.size());
        EXPECT_EQ(tracker.OpenCount(), 0);
    }
    r.FreeRecord(row);
}

TEST(JournalText, NotesArchiveAndGraphRecords) {
    DbJournalStrBuf w;
    w.SetOwnerPid(77);
    Error e;
    DbJournalNote n;
    n.type = 24;
    n.time = 1700000000;
    n.n[0] = 3;
    n.n[4] = -1;
    n.s[0] = "old@user";
    n.s[1] = "new";
    w.WriteNote(n, &e);
    DbJournalArchiveNote dl;
    dl.name = "//depot/a,v";
    dl.rev = "1.2";
    dl.type = 1;
    dl.source = "archive -p";
    w.WriteArchiveNote(dl, &e);
    // WriteGraphNote yields a "pk" record although kind is not set here. The dictionary test gets
    // its "pk" the other way, by setting kind and calling WriteArchiveNote.
    DbJournalArchiveNote pk = dl;
    pk.name = "graph";
    pk.rev = "repo";
    pk.type = 17;
    pk.source = "lfs";
    pk.file = "path/obj";
    w.WriteGraphNote(pk, &e);
    StrBuf text;
    w.GetText(text, &e);
    // Unset members are still written, numbers as 0 and strings as @@, so a note always has five
    // numbers and five strings after its level.
    const char *golden =
        "@nx@ 24 1700000000 @44@ 3 0 0 0 -1 @old@@user@ @new@ @@ @@ @@ \n"
        "@dl@ @//depot/a,v@ @1.2@ 1 @archive -p@ @@ \n"
        "@pk@ @graph@ @repo@ 17 @lfs@ @path/obj@ \n";
    ASSERT_TRUE(text.StartsWith(golden, (int)strlen(golden))) << text.Text();
    EXPECT_TRUE(StrRef(text.Text() + strlen(golden)).StartsWith("@ex@ 77 ", 8));

    DbJournalStrPtr in(text);
    int op;
    ASSERT_TRUE(in.ReadOp(op, &e));
    EXPECT_EQ(op, JNL_NX);
    DbJournalNote rn;
    ASSERT_TRUE(in.ReadNote(rn, &e) && in.EndRead(&e));
    EXPECT_EQ(rn.type, 24);
    EXPECT_EQ(rn.level, "44");
    EXPECT_EQ(rn.n[4], -1);
    EXPECT_EQ(rn.s[0], "old@user");
    DbJournalArchiveNote ra;
    ASSERT_TRUE(in.ReadOp(op, &e) && op == JNL_DL && in.ReadArchiveNote(ra, &e) && in.EndRead(&e));
    EXPECT_EQ(ra.source, "archive -p");
    ASSERT_TRUE(in.ReadOp(op, &e) && op == JNL_PK && in.ReadGraphNote(ra, &e) && in.EndRead(&e));
    EXPECT_EQ(ra.type, 17);
    EXPECT_EQ(ra.file, "path/obj");
    DbJournalMarker m;
    ASSERT_TRUE(in.ReadOp(op, &e) && op == JNL_EX && in.ReadMarker(m, &e) && in.EndRead(&e));
    EXPECT_EQ(m.pid, 77);
    // At the end of the text ReadOp returns false and leaves the error unset; callers need both to
    // tell the end from a failure.
    EXPECT_FALSE(in.ReadOp(op, &e));
    EXPECT_FALSE(e.Test());
}

TEST(JournalText, BadMarkersAreFatal) {
    // In order: a pid of zero, a time of zero, no time at all, and words that are not numbers. The
    // operation itself is good each time, so ReadOp passes and ReadMarker has to refuse.
    for (const char *t : {"@mx@ 0 1700000000 \n", "@ex@ 12 0 \n", "@ex@ 12 \n", "@mx@ x y \n"}) {
        // The braces matter: with parentheses, in(StrRef(t)) would declare a function taking a
        // StrRef named t.
        DbJournalStrPtr in{StrRef(t)};
        Error e;
        int op;
        DbJournalMarker m;
        ASSERT_TRUE(in.ReadOp(op, &e));
        EXPECT_FALSE(in.ReadMarker(m, &e));
        EXPECT_TRUE(e.IsFatal()) << t;
        EXPECT_TRUE(e.CheckId(MsgJournal::BadMarker)) << t;
    }
}

TEST(JournalText, ReaderTracksRecordStartsAcrossEmbeddedNewlines) {
    DbRecord r;
    r.PlaceField(Text(), "TTs");
    StrBuf text("@pv@ 0 @db.a@ @one@ \n@pv@ 0 @db.a@ @two\nthree\n@ \n@pv@ 0 @db.a@ @four@ \n");
    DbJournalStrPtr in(text);
    void *row = r.NewRecord();
    std::vector<std::pair<int, int64_t>> starts;
    int op;
    StrBuf table;
    while (ReadOne(in, r, row, op, table).IsEmpty()) starts.push_back({in.RecordLine(), in.RecordStart()});
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1], std::make_pair(2, (int64_t)21));
    EXPECT_EQ(starts[2], std::make_pair(5, (int64_t)(strstr(text.Text(), "@pv@ 0 @db.a@ @four") - text.Text())));
    EXPECT_EQ(in.Offset(), text.Length());

    // A record of unknown shape is skipped whole, raw newlines included.
    DbJournalStrPtr v(StrRef("@ver@ 3 @x\n@@y@ AB== -1 \n@pv@ 0 @db.a@ @z@ \n"));
    Error e;
    ASSERT_TRUE(v.ReadOp(op, &e));
    EXPECT_EQ(op, JNL_VER);
    // Skipping has to follow the quotes: the raw newline and the doubled '@' are both inside the
    // string, and stopping at either would leave the next read in the middle of this record.
    ASSERT_TRUE(v.SkipRecord(&e));
    EXPECT_EQ(ReadOne(v, r, row, op, table), "");
    EXPECT_EQ(S(row, r.Field(0).offset), "z");

    // So is one with a bare word far longer than any field.
    StrBuf longWord("@ver@ 3 ");
    longWord << std::string(300000, 'A').c_str() << " 7 \n@pv@ 0 @db.a@ @w@ \n";
    DbJournalStrPtr lw(longWord);
    ASSERT_TRUE(lw.ReadOp(op, &e));
    ASSERT_TRUE(lw.SkipRecord(&e));
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(ReadOne(lw, r, row, op, table), "");
    EXPECT_EQ(S(row, r.Field(0).offset), "w");
    r.FreeRecord(row);
}

TEST(JournalDict, VariablesPerRecordKind) {
    DbRecord r = Layout();
    void *row = r.NewRecord();
    Fill(r, row, {"n@me", 5, -6, "abcde", 5});
    StrBufDict d;
    std::vector<StrBufDict> got;
    // EndRecord is called when a record's variables are complete. The same dictionary serves every
    // record, so a copy is kept each time. The cast holds only because the dictionary passed in is
    // a StrBufDict.
    struct Collect : DbJournalDict {
        std::vector<StrBufDict> *out;
        Collect(StrDict *dd, std::vector<StrBufDict> *o) : DbJournalDict(dd, false), out(o) {}
        void EndRecord(Error *) override { out->push_back(*(StrBufDict *)Dict()); }
    } j(&d, &got);
    Error e;
    j.WriteRecord(StrRef("db.test"), r, JNL_DV, row, &e);
    j.WriteMarker(JNL_MX);
    DbJournalNote n;
    n.type = 2;
    n.s[4] = "five";
    j.WriteNote(n, &e);
    DbJournalArchiveNote a;
    a.name = "f";
    j.WriteArchiveNote(a, &e);
    // The same note under the other kind: name and rev then appear as depot and repo.
    a.kind = JNL_PK;
    j.WriteArchiveNote(a, &e);
    ASSERT_EQ(got.size(), 5u);
    auto var = [&](int i, const char *name) {
        StrPtr *v = got[(size_t)i].GetVar(name);
        return v ? StrBuf(*v) : StrBuf("<none>");
    };
    EXPECT_EQ(var(0, "op"), "dv");
    EXPECT_EQ(var(0, "table"), "db.test");
    EXPECT_EQ(var(0, "version"), "0");
    EXPECT_EQ(var(0, "TTname"), "n@me");
    EXPECT_EQ(var(0, "TTbig"), "-6");
    // Length and encoded bytes share one variable, spelled as in the journal text.
    EXPECT_EQ(var(0, "TTblob"), "5 YWJjZGU");
    EXPECT_EQ(var(1, "op"), "mx");
    EXPECT_NE(var(1, "state"), "<none>");
    EXPECT_NE(var(1, "time"), "<none>");
    EXPECT_EQ(var(2, "op"), "nx");
    EXPECT_EQ(var(2, "type"), "2");
    EXPECT_EQ(var(2, "version"), "44");
    // The names count from one while the arrays count from zero: i5 is n[4], and s5 is the s[4]
    // set above.
    EXPECT_EQ(var(2, "i5"), "0");
    EXPECT_EQ(var(2, "s5"), "five");
    EXPECT_EQ(var(3, "op"), "dl");
    EXPECT_EQ(var(3, "name"), "f");
    EXPECT_EQ(var(3, "rev"), "");
    EXPECT_EQ(var(4, "op"), "pk");
    EXPECT_EQ(var(4, "depot"), "f");
    EXPECT_EQ(var(4, "repo"), "");
    EXPECT_EQ(var(4, "source"), "");
    r.FreeRecord(row);
}

TEST(JournalPosition, ParseFormatAndOrder) {
    // Text with and without the newline; a bare journal number is offset 0;
    // offsets past 32 bits are kept whole.
    struct Case {
        const char *text;
        int32_t journal;
        int64_t offset;
    } good[] = {
        // clang-format off
        {"12/4294967296\n", 12, 4294967296ll},
        {"12/9223372036854775807", 12, INT64_MAX},
        {"7", 7, 0},
        {"7\n", 7, 0},
        {"0/0\n", 0, 0},
        {"2147483647/1", INT32_MAX, 1},
        // clang-format on
    };
    for (const Case &c : good) {
        // Starting from 3/4 shows that Parse replaces both parts, also for "7", where the offset
        // has to become 0.
        JournalPos p(3, 4);
        ASSERT_TRUE(p.Parse(StrRef(c.text))) << c.text;
        EXPECT_EQ(p.Journal(), c.journal) << c.text;
        EXPECT_EQ(p.Offset(), c.offset) << c.text;
        JournalPos q;
        q.Set(c.journal, c.offset);
        EXPECT_EQ(p, q);
        // Text ends with a newline and Bare does not; Parse takes either form.
        EXPECT_EQ(q.Text(), (std::to_string(c.journal) + "/" + std::to_string(c.offset) + "\n").c_str());
        EXPECT_EQ(q.Bare(), (std::to_string(c.journal) + "/" + std::to_string(c.offset)).c_str());
        JournalPos again;
        ASSERT_TRUE(again.Parse(q.Text()));
        EXPECT_EQ(again, q);
    }
    for (const char *bad : {"", "\n", "/5", "12/", "a/5", "1/5x", "-1/5", "1/-5", "+1/5", "1/5\n\n", "1 /5",
                            "2147483648/0", "1/9223372036854775808", "1/18446744073709551616"}) {
        JournalPos q(3, 4);
        EXPECT_FALSE(q.Parse(StrRef(bad))) << bad;
        // A refused text leaves the old position as it was. This matters most for a text like
        // "12/", whose first number is good: it must not be stored before the rest is accepted.
        EXPECT_EQ(q, JournalPos(3, 4));
        EXPECT_EQ(q.Text(), "3/4\n");
    }
    // Negative values never make a position.
    EXPECT_EQ(JournalPos(-1, -5).Text(), "0/0\n");
    // By number first, then the offset.
    EXPECT_LT(JournalPos(1, INT64_MAX), JournalPos(2, 0));
    // The low 32 bits of 1 << 62 are all zero, so a comparison cut to 32 bits would put it before
    // offset 5.
    EXPECT_LT(JournalPos(2, 5), JournalPos(2, (int64_t)1 << 62));
    EXPECT_EQ(JournalPos(2, 5).Compare(JournalPos(2, 5)), 0);
    // Copies carry their own text.
    JournalPos a(9, 10), b;
    b = a;
    // Changing the source after the copy would alter b's text as well if the two shared it.
    a.Set(1, 1);
    EXPECT_EQ(b.Text(), "9/10\n");
}

TEST(JournalTracker, InterleavedPidsAndStartNotes) {
    // Two processes' blocks interleave; the transaction ends when the
    // second "ex" leaves no open pid. A multi-line string must not be
    // taken for a marker.
    struct Line {
        const char *text;
        bool ends;
        bool atStart;
    };
    // Traced: 100 opens, 200 opens, "ex" 100 leaves 200, "ex" 200 leaves none and ends it. The
    // "@ex@ 200 1 fake" line lies inside a string and closes nothing. Later 300 is open; note type
    // 3 leaves it so, type 7 ends the transaction and drops it. An "ex" for 400, never opened,
    // also ends one, since nothing is open after it.
    const Line lines[] = {
        // clang-format off
        {"@pv@ 0 @db.a@ @x@ \n", false, true},
        {"@mx@ 100 1700000000 \n", false, true},
        {"@pv@ 0 @db.a@ @multi\n", false, false},
        {"@ex@ 200 1 fake\n", false, false},
        {"@@end@ \n", false, true},
        {"@mx@ 200 1700000000 \n", false, true},
        {"@ex@ 100 1700000001 \n", false, true},
        {"@pv@ 0 @db.a@ @y@ \n", false, true},
        {"@ex@ 200 1700000002 \n", true, true},
        {"@mx@ 300 1700000003 \n", false, true},
        {"@nx@ 3 1700000004 @44@ 0 0 0 0 0 @@ @@ @@ @@ @@ \n", false, true},
        {"@nx@ 7 1700000005 @44@ 0 0 0 0 0 @@ @@ @@ @@ @@ \n", true, true},
        {"@ex@ 400 1700000006 \n", true, true},
        // clang-format on
    };
    JournalTxTracker t;
    for (const auto &l : lines) {
        const char *end = nullptr;
        int len = (int)strlen(l.text);
        EXPECT_EQ(t.Scan(l.text, len, &end), l.ends) << l.text;
        if (l.ends) { EXPECT_EQ(end, l.text + len); }
        EXPECT_EQ(t.AtRecordStart(), l.atStart) << l.text;
    }
    EXPECT_TRUE(t.SawTrailer());
    EXPECT_EQ(t.OpenCount(), 0);

    JournalTxTracker n;
    // Note takes a pid and whether it ends, and returns true only when an end leaves no pid open.
    // Opening 5 twice counts once, so one end removes it, and 6 still holds the transaction open
    // until the last call.
    EXPECT_FALSE(n.Note(5, false));
    EXPECT_FALSE(n.Note(5, false));   // already present
    EXPECT_FALSE(n.Note(6, false));
    EXPECT_FALSE(n.Note(5, true));
    EXPECT_TRUE(n.Note(6, true));
}
