// "dbschema" through the real q9d: the layout of every table against the
// records and table notes a "q9d -jd" dump of the same root writes, the
// version and name rules of its arguments, and the super right it needs.
#include <gtest/gtest.h>

#include <map>

#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// One journal record: its words, "@" quoting undone.
using Record = std::vector<std::string>;

// Walks the text once, adding words to cur and closing the record at a newline outside quotes.
// Blank lines give no record, and a last record without a newline is still kept. "@a@@b@ 5"
// becomes the two words "a@b" and "5".
std::vector<Record> ParseJournal(const std::string &text) {
    std::vector<Record> out;
    Record cur;
    size_t i = 0;
    while (i < text.size()) {
        char ch = text[i];
        if (ch == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            i++;
        } else if (ch == ' ') {
            i++;
        } else if (ch == '@') {
            std::string w;
            // The loop starts by stepping over the opening "@". Inside quotes, spaces and newlines
            // are plain text, so a quoted value may span lines.
            for (i++; i < text.size(); i++) {
                if (text[i] == '@') {
                    // A doubled "@" stands for one and the word goes on; a single one ends it.
                    // "@@" followed by a space is therefore an empty word, which must still be
                    // pushed because the column count below relies on it.
                    if (i + 1 < text.size() && text[i + 1] == '@') {
                        w += '@';
                        i++;
                        continue;
                    }
                    i++;
                    break;
                }
                w += text[i];
            }
            cur.push_back(w);
        } else {
            size_t j = text.find_first_of(" \n", i);
            // A bare word that runs to the end of the text has no delimiter after it.
            if (j == std::string::npos) j = text.size();
            cur.push_back(text.substr(i, j - i));
            i = j;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// boss has the super right the command needs, while tester has only write and serves the refusal
// test. The users, protections and client put here also give the dump rows to compare.
std::unique_ptr<GateServer> Server() {
    auto s = std::make_unique<GateServer>();
    s->PutUser("tester");
    s->PutUser("boss");
    s->PutProtections({{"tester", "write", "//..."}, {"boss", "super", "//..."}});
    s->PutClient("ws", "/tmp/ws", "boss");
    return s;
}

// The tag entry must be in the protocol variables before Run, since the tests read layouts from
// r.records. The user travels with the command, so one server can be asked as boss or as tester.
RunResult Schema(GateServer &s, const std::vector<std::string> &args, const char *user = "boss") {
    auto c = s.Client();
    c->ProtocolVars().emplace_back("tag", "");
    return c->Run("user-dbschema", {{"user", user}}, args);
}

}   // namespace

TEST(Dbschema, LayoutsAgreeWithTheDump) {
    auto s = Server();
    RunResult r = Schema(*s, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::map<std::string, const TaggedRecord *> byTable;
    // The map holds pointers into r.records, so r must stay alive and unchanged as long as byTable
    // is used.
    for (const TaggedRecord &t : r.records) byTable[t.Value("table")] = &t;
    ASSERT_GT(byTable.size(), 50u);
    // Only the default list leaves this table out; asked for by name it is still reported, as the
    // Arguments test checks.
    EXPECT_EQ(byTable.count("db.boddate"), 0u) << "a retired table is listed";

    std::string dump;
    // The dump goes to standard output, and error output is dropped so that only journal text
    // reaches the parser.
    ASSERT_EQ(RunShell(DefaultServerProgram() + " -r " + s->root.Dir() + " -jd - 2>/dev/null", &dump), 0) << dump;
    int notes = 0, rows = 0;
    for (const Record &rec : ParseJournal(dump)) {
        // The size is tested first because word 9, the table's name, is read below.
        if (rec.size() >= 10 && rec[0] == "nx" && rec[1] == "25") {
            // A table note: its layout version, then the table's name.
            auto it = byTable.find(rec[9]);
            ASSERT_NE(it, byTable.end()) << rec[9];
            EXPECT_EQ(it->second->Value("version"), rec[4]) << rec[9];
            notes++;
        } else if (rec.size() >= 3 && rec[0] == "pv") {
            auto it = byTable.find(rec[2]);
            // An ASSERT, because the iterator is dereferenced next and a table the command did not
            // list would leave it at end().
            ASSERT_NE(it, byTable.end()) << rec[2];
            EXPECT_EQ(it->second->Value("version"), rec[1]) << rec[2];
            // The first three words are the verb, the version and the table's name, so a row of 15
            // words must belong to a layout of 12 columns.
            EXPECT_EQ(it->second->Value("numAttrs"), std::to_string(rec.size() - 3)) << rec[2];
            rows++;
        }
    }
    // These counts make sure the loop really compared something; a dump in another form would
    // match neither branch and pass in silence.
    EXPECT_GT(notes, 50);
    EXPECT_GE(rows, 4) << dump;

    // Every record: its columns counted, "key" + i exactly for the keys.
    bool threeKeys = false;
    for (const TaggedRecord &t : r.records) {
        const std::string &table = t.Value("table");
        int n = std::stoi(t.Value("numAttrs")), keys = std::stoi(t.Value("keyAttrs"));
        EXPECT_GT(std::stoi(t.Value("dataSize")), 0) << table;
        // Runs one past the last column to see that the list stops there. With 4 columns and 2
        // keys, key0 and key1 must be present, key2 to key4 absent, and name4 absent too.
        for (int i = 0; i <= n; i++) {
            const std::string k = std::to_string(i);
            EXPECT_EQ(t.Get("key" + k) != nullptr, i < keys) << table << " " << i;
            if (i < keys) { EXPECT_EQ(t.Value("key" + k), "yes"); }
            EXPECT_EQ(t.Get("name" + k) != nullptr, i < n) << table << " " << i;
            if (i < n) {
                EXPECT_FALSE(t.Value("type" + k).empty()) << table << i;
                EXPECT_FALSE(t.Value("dmtype" + k).empty()) << table << i;
                const std::string &f = t.Value("fmtkind" + k);
                EXPECT_TRUE(f == "integer" || f == "hex" || f == "string") << table << i << f;
            }
        }
        threeKeys |= keys == 3;
    }
    // At least one table must have a key of three columns, so the check above is known to have
    // covered more than short keys.
    EXPECT_TRUE(threeKeys);
}

TEST(Dbschema, Arguments) {
    auto s = Server();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> tables;   // reported, in order
    } cases[] = {
        // clang-format off
        {{"db.rev:99"}, {}},
        {{"db.rev:0"}, {"db.rev"}},   // the oldest stored layout
        {{"DB.REV"}, {}},
        {{"rev"}, {}},
        {{"db.boddate"}, {"db.boddate"}},
        {{"db.user", "db.nosuch", "db.rev"}, {"db.user", "db.rev"}},
        // clang-format on
    };
    // Names must match exactly, with their "db." and in lower case. An unknown name or a version
    // beyond the known ones is passed over without a message, and the other names are still
    // answered in the order given.
    for (const Case &c : cases) {
        RunResult r = Schema(*s, c.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> got;
        for (const TaggedRecord &t : r.records) got.push_back(t.Value("table"));
        EXPECT_EQ(got, c.tables) << c.args[0];
        EXPECT_TRUE(r.messages.empty()) << r.Describe();
    }
    // A version given: that layout; the current one without.
    RunResult now = Schema(*s, {"db.rev"});
    ASSERT_EQ(now.records.size(), 1u);
    int current = std::stoi(now.records[0].Value("version"));
    // Above 1, so that current - 1 is at least 1 and the two older layouts asked for below, that
    // one and 0, are different.
    ASSERT_GT(current, 1);
    RunResult older = Schema(*s, {"db.rev:" + std::to_string(current - 1)});
    ASSERT_EQ(older.records.size(), 1u) << older.Describe();
    EXPECT_EQ(older.records[0].Value("version"), std::to_string(current - 1));
    RunResult first = Schema(*s, {"db.rev:0"});
    ASSERT_EQ(first.records.size(), 1u) << first.Describe();
    EXPECT_EQ(first.records[0].Value("version"), "0");
    // A different column count shows that the old layout itself came back, not the current one
    // with another version number on it.
    EXPECT_NE(first.records[0].Value("numAttrs"), now.records[0].Value("numAttrs"));
}

TEST(Dbschema, NeedsSuper) {
    auto s = Server();
    RunResult r = Schema(*s, {"db.rev"}, "tester");
    // The refusal must come before any layout is sent; write access does not help.
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
}
