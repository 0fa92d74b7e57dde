// Structured logs without a server: definitions from their variables, file
// names and their matching, the five entry forms, rotation and retention,
// counters, the csv reader, and many processes appending at once.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmloggable.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rhmain.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/frame/slog.h"
#include "server/frame/slogreader.h"
#include "server/frame/slogrh.h"

namespace {

// Expands a bit mask into the ascending list of its set bits, so a mask can be compared with a
// literal list: 0b100011 gives {0, 1, 5}. The mask is unsigned, which keeps the shift by 31 well
// defined.
std::vector<int> Types(uint32_t mask) {
    std::vector<int> t;
    for (int i = 0; i < 32; ++i)
        if (mask >> i & 1) t.push_back(i);
    return t;
}

// Splits on line feeds. A final line feed adds no empty element and an empty text gives an empty
// list, so "a\nb\n" counts as two lines. Many checks below use that count as the number of
// entries.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A log list from "var=value" pairs, finished.
std::unique_ptr<ServerLogList> MakeLogs(const std::vector<std::pair<std::string, std::string>> &vars) {
    auto logs = std::make_unique<ServerLogList>();
    for (const auto &v : vars) logs->SetProperty(StrRef(v.first.c_str()), StrRef(v.second.c_str()));
    // Comes after the loop so that each definition is finished with all of its variables set, in
    // whatever order the pairs were given.
    logs->FinishAll();
    return logs;
}

// Formats one event into memory with no log file involved. The copy goes by length rather than up
// to the first zero byte.
std::string Entry(DmLoggable &ev, int format) {
    StrBuf out;
    ev.Format(out, format);
    return std::string(out.Text(), (size_t)out.Length());
}

// Lists "<base>-N.<ext>" numbers present in dir.
std::set<int> Rotated(const std::string &dir, const std::string &base, const std::string &ext) {
    std::set<int> nums;
    std::string out = ShellOutput("ls " + dir);
    for (const auto &name : Lines(out)) {
        // For base "events" and extension "csv", the name "events-12.csv" leaves "12.csv" as the
        // rest and "12" as the number.
        if (name.rfind(base + "-", 0) != 0) continue;
        std::string rest = name.substr(base.size() + 1);
        // The length test comes first. It keeps the substr start from wrapping below zero and
        // rejects a rest of just ".csv", whose empty number would pass the digit check and make
        // stoi throw.
        if (rest.size() <= ext.size() + 1 || rest.substr(rest.size() - ext.size() - 1) != "." + ext) continue;
        std::string num = rest.substr(0, rest.size() - ext.size() - 1);
        // Names such as "commands-x.csv" are passed over here, so a caller can leave them in the
        // directory without disturbing the set.
        if (num.find_first_not_of("0123456789") == std::string::npos) nums.insert(std::stoi(num));
    }
    return nums;
}

}   // namespace

// Each row of the table becomes a log list of its own, and one definition in it is compared field
// by field. Names, formats and event types that a row does not set show what is derived from the
// file name.
TEST(ServerLogDefinition, FromVariables) {
    ScratchDir d("q9slog");
    std::string logs = d.Path("logs");
    ASSERT_EQ(RunShell("mkdir -p " + logs), 0);
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> vars;
        // Counts from zero while the variables count from 1: "serverlog.file.3" is index 2.
        int index;
        bool enabled;
        // The last component of the path unless "serverlog.name.N" gives another. It is empty for
        // a definition without a file.
        const char *name;
        int format;
        // In ascending order, since Types() lists the bits that way.
        std::vector<int> types;
    } cases[] = {
        {"commands.csv alone",
         {{"serverlog.file.1", logs + "/commands.csv"}},
         0,
         true,
         "commands.csv",
         LF_CSV,
         {0, 1, 2, 14}},
        {"errors.json", {{"serverlog.file.1", logs + "/errors.json"}}, 0, true, "errors.json", LF_JSON, {4, 5}},
        {"event name errors",
         {{"serverlog.file.1", logs + "/errors.json"}, {"serverlog.events.1", "errors"}},
         0,
         true,
         "errors.json",
         LF_JSON,
         {5}},
        {"errors-all",
         {{"serverlog.file.1", logs + "/errors.json"}, {"serverlog.events.1", "errors-all"}},
         0,
         true,
         "errors.json",
         LF_JSON,
         {3, 4, 5}},
        {"no class", {{"serverlog.file.1", logs + "/mylog"}}, 0, true, "mylog", LF_CSV, {}},
        {"events all",
         {{"serverlog.file.1", logs + "/mylog"}, {"serverlog.events.1", "all"}},
         0,
         true,
         "mylog",
         LF_CSV,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"base name all leaves out 3",
         {{"serverlog.file.1", logs + "/all.txt"}},
         0,
         true,
         "all.txt",
         LF_TXT,
         {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"XML in capitals",
         {{"serverlog.file.1", logs + "/audit.jnl"}, {"serverlog.format.1", "XML"}},
         0,
         true,
         "audit.jnl",
         LF_JNL,
         {6, 13}},
        {"xml word",
         {{"serverlog.file.1", logs + "/audit.jnl"}, {"serverlog.format.1", "xml"}},
         0,
         true,
         "audit.jnl",
         LF_XML,
         {6, 13}},
        {"numbers and blanks",
         {{"serverlog.file.1", logs + "/x.csv"}, {"serverlog.events.1", " 3 , 18,19,-1,,bogus"}},
         0,
         true,
         "x.csv",
         LF_CSV,
         {3, 18}},
        {"a name",
         {{"serverlog.file.1", logs + "/track.csv"}, {"serverlog.name.1", "tracking"}},
         0,
         true,
         "tracking",
         LF_CSV,
         {7, 8, 9, 14}},
        {"N=3 alone: 1 disabled", {{"serverlog.file.3", logs + "/auth.csv"}}, 0, false, "", LF_NONE, {}},
        {"N=3 alone: 3 enabled", {{"serverlog.file.3", logs + "/auth.csv"}}, 2, true, "auth.csv", LF_CSV, {16}},
        {"events without file",
         {{"serverlog.events.1", "all"}},
         0,
         false,
         "",
         LF_NONE,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
    };
    for (const auto &c : cases) {
        // The list stays in a local variable because the raw pointer taken from it below is used
        // until the end of the pass.
        auto list = MakeLogs(c.vars);
        ServerLog *l = list->Get(c.index);
        // Index 0 has to exist even when log 3 is the sole one configured; the gap is filled with
        // a disabled definition.
        ASSERT_TRUE(l) << c.what;
        EXPECT_EQ(l->Enabled(), c.enabled) << c.what;
        EXPECT_EQ(std::string(l->Name().Text()), c.name) << c.what;
        // The extension decides the format unless "serverlog.format.N" holds a known word. "XML"
        // in capitals is not one, so audit.jnl stays LF_JNL, while "xml" overrides the extension.
        EXPECT_EQ(l->Format(), c.format) << c.what;
        // The mask is checked for disabled logs too, since events given without a file are still
        // recorded. From " 3 , 18,19,-1,,bogus" the types 3 and 18 remain: blanks are trimmed, 19
        // is one past the last type, and the other items add nothing.
        EXPECT_EQ(Types(l->EventMask()), c.types) << c.what;
    }
    auto three = MakeLogs({{"serverlog.file.3", logs + "/auth.csv"}});
    // The count is the highest number used, not the number of logs with a file.
    EXPECT_EQ(three->Count(), 3);
    // The numbers 0 and 501 and a missing number lie outside the accepted range, so none of these
    // variables creates a definition.
    auto outside = MakeLogs({{"serverlog.file.0", "a.csv"}, {"serverlog.file.501", "b.csv"}, {"serverlog.file", "c"}});
    EXPECT_EQ(outside->Count(), 0);
    auto limits = MakeLogs({{"serverlog.file.1", logs + "/commands.csv"},
                            {"serverlog.maxmb.1", "3"},
                            {"serverlog.retain.1", "4"},
                            {"serverlog.counter.1", "change"}});
    // The limit is in decimal megabytes: 3 means 3,000,000 bytes, not 3 * 1,048,576.
    EXPECT_EQ(limits->Get(0)->SizeLimit(), 3000000);
    EXPECT_EQ(limits->Get(0)->Retain(), 4);
    EXPECT_TRUE(limits->Get(0)->Counter().IsEmpty()) << "a reserved counter is ignored";
    auto wide = MakeLogs({{"serverlog.file.1", logs + "/commands.csv"}, {"serverlog.maxmb.1", "5000"}});
    // 5,000,000,000 does not fit in 32 bits, so the product has to be computed in 64.
    EXPECT_EQ(wide->Get(0)->SizeLimit(), 5000000000LL);
}

// Checks BuildName and MatchName as inverses of each other. The number -1 stands for the active
// file, whose name has no "-N" part.
TEST(ServerLogDefinition, NamesBuiltAndMatched) {
    ServerLog l;
    l.ParsePath(StrRef("logs/commands.csv"));
    l.Finish();
    EXPECT_EQ(std::string(l.Directory().Text()), "logs");
    EXPECT_EQ(std::string(l.BaseName().Text()), "commands");
    EXPECT_EQ(std::string(l.Extension().Text()), "csv");
    struct Case {
        const char *name;
        bool matches;
        int number;   // -1: left unchanged
    } cases[] = {
        // clang-format off
        {"commands-12.csv", true, 12},      {"logs/commands-12.csv", true, 12}, {"commands.csv", true, -1},
        {"logs/commands.csv", true, -1},    {"other/commands-12.csv", false, -1}, {"commands-12.json", false, -1},
        {"commands-x.csv", false, -1},      {"commands-12", false, -1},           {"command-12.csv", false, -1},
        // clang-format on
    };
    for (const auto &c : cases) {
        // Reset on each pass, so a match that leaves the number alone shows up as -1 and not as
        // the number of the row before.
        int n = -1;
        EXPECT_EQ(l.MatchName(StrRef(c.name), n), c.matches) << c.name;
        // The number is compared after a successful match alone; what a failed match leaves in it
        // is not laid down here.
        if (c.matches) { EXPECT_EQ(n, c.number) << c.name; }
    }
    StrBuf built;
    l.BuildName(built, 12);
    EXPECT_STREQ(built.Text(), "logs/commands-12.csv");
    // Uses the buffer that still holds "logs/commands-12.csv": BuildName has to replace the text,
    // not append to it.
    l.BuildName(built, -1);
    EXPECT_STREQ(built.Text(), "logs/commands.csv");

    // Every name built is matched back to its number, for each path shape.
    for (const char *path :
         {"commands.csv", "logs/commands.csv", "/var/log/q9/audit.log", "mylog", "a.b/c.d.txt", "/errors.json"}) {
        ServerLog p;
        // The path alone is enough to build and match names; Finish() is not called for these.
        p.ParsePath(StrRef(path));
        for (int n : {-1, 1, 12}) {
            StrBuf name;
            p.BuildName(name, n);
            // Starts at the value expected for the active name, since matching that name leaves
            // the number unchanged.
            int back = -1;
            EXPECT_TRUE(p.MatchName(name, back)) << path << " " << name.Text();
            EXPECT_EQ(back, n) << path << " " << name.Text();
        }
    }
    ServerLog bare;
    bare.ParsePath(StrRef("commands.csv"));
    StrBuf name;
    // A path without a directory builds a name without one, whereas RotatedPath below puts "./" in
    // front so that the result always has a directory part.
    bare.BuildName(name, 12);
    EXPECT_STREQ(name.Text(), "commands-12.csv");
    bare.RotatedPath(name, 12);
    EXPECT_STREQ(name.Text(), "./commands-12.csv");
}

TEST(ServerLogEntry, FiveFormsOfAServerEvent) {
    // The 3 is the event's code, written as f_eventCode. The entry's type, 12, comes from the
    // class.
    DmEventLoggable ev(3, StrRef("startup"));
    // A fixed time makes the expected entries exact. The second number becomes f_timestamp2.
    ev.SetTimestamp(1700000000, 123);
    StrBuf date;
    {
        // The date is computed from the same instant instead of being spelled out, so the expected
        // text follows whatever way the class prints it.
        DateTimeHighPrecision t;
        t.Set(1700000000, 123);
        char buf[DateTime::DateTimeBufSize];
        t.Fmt(buf);
        date.Set(buf);
    }
    std::string D = date.Text(), P = std::to_string(getpid());
    EXPECT_EQ(Entry(ev, LF_TXT), "f_eventtype: 12, f_timestamp: 1700000000, f_timestamp2: 123, f_date: " + D +
                                     ", f_pid: " + P + ", f_eventCode: 3, f_eventInfo: startup\n");
    EXPECT_EQ(Entry(ev, LF_CSV), "12,1700000000,123," + D + "," + P + ",3,startup\n");
    // The jnl form wraps each value in "@" and, like csv, carries no field names, so a reader
    // depends on the order and count of the values.
    EXPECT_EQ(Entry(ev, LF_JNL), "JNL:@12@ @1700000000@ @123@ @" + D + "@ @" + P + "@ @3@ @startup@\n");
    EXPECT_EQ(Entry(ev, LF_XML),
              "<logEntry f_eventtype=\"12\" f_timestamp=\"1700000000\" f_timestamp2=\"123\" f_date=\"" + D +
                  "\" f_pid=\"" + P + "\" f_eventCode=\"3\" f_eventInfo=\"startup\"/>\n");
    EXPECT_EQ(Entry(ev, LF_JSON),
              "{\"f_eventtype\": \"12\", \"f_timestamp\": \"1700000000\", \"f_timestamp2\": \"123\", "
              "\"f_date\": \"" +
                  D + "\", \"f_pid\": \"" + P + "\", \"f_eventCode\": \"3\", \"f_eventInfo\": \"startup\"}\n");
    // LF_NONE is 0, the number in the messages. Header, field and trailer each add a complaint of
    // their own, with the header's at the very start.
    std::string zero = Entry(ev, LF_NONE);
    EXPECT_EQ(zero.rfind("Don't know how to format a header for log type 0", 0), 0u) << zero;
    EXPECT_NE(zero.find("Don't know how to format an entry for log type 0"), std::string::npos);
    EXPECT_NE(zero.find("Don't know how to format a trailer for log type 0"), std::string::npos);
}

TEST(ServerLogEntry, EncodedValuesStayOneValue) {
    // Free texts with a comma, quotes, a line feed and a tab.
    DmEventLoggable ev(6, StrRef("a,b\"c'd\ne:f@g%h\tz"));
    // The same encoding is expected in all five forms, even where a character would do no harm:
    // "," becomes %2C, "%" becomes %25, ":" becomes %3A and "@", the jnl delimiter, becomes %40.
    for (int f : {LF_TXT, LF_CSV, LF_XML, LF_JSON, LF_JNL}) {
        std::string e = Entry(ev, f);
        EXPECT_NE(e.find("a%2Cb%22c%27d%0Ae%3Af%40g%25h%09z"), std::string::npos) << f << ": " << e;
        // The first line feed has to be the last character. This fails both for a line feed inside
        // the entry and for a missing one, where find returns npos.
        EXPECT_EQ(e.find('\n'), e.size() - 1) << f << ": one line: " << e;
    }
    // Bytes above 127 are kept.
    DmEventLoggable utf(6, StrRef("\xc3\xa9t\xc3\xa9"));
    // The bytes C3 A9, a UTF-8 "é", pass through unencoded.
    EXPECT_NE(Entry(utf, LF_CSV).find(",\xc3\xa9t\xc3\xa9\n"), std::string::npos);

    // An authentication with a user and host from the client, and a reason
    // of two messages: newest first, a tab before each in txt.
    Error why;
    // A second Set on the same Error adds a message instead of replacing the first, which gives
    // the reason its two lines.
    why.Set(MsgSlog::NoSuchLogfile) << "first";
    why.Set(MsgSlog::NoSuchLogfile) << "second";
    // The null host becomes an empty value, seen as ",," in the csv, and the 0 is written as
    // "fail". The last argument supplies the reason text.
    DmAuthLoggable auth(StrRef("bob,\"x\"\nforged"), nullptr, StrRef("ldap"), 0, &why);
    std::string csv = Entry(auth, LF_CSV);
    auto fields = Lines(csv);
    // Holds lines, not fields: the line feed in the user name must not split the entry in two.
    ASSERT_EQ(fields.size(), 1u) << csv;
    EXPECT_NE(csv.find(",bob%2C%22x%22%0Aforged,,ldap,fail,No such logfile %27second%27.%0ANo such logfile "
                       "%27first%27.\n"),
              std::string::npos)
        << csv;
    std::string txt = Entry(auth, LF_TXT);
    // The tab and the line feed between the messages belong to the value, so they appear as %09
    // and %0A.
    EXPECT_NE(txt.find("f_reason: %09No such logfile %27second%27.%0A%09No such logfile %27first%27."),
              std::string::npos)
        << txt;
    // With 1 the result is "success". A null error leaves the last value empty, but its comma is
    // still written so that the count holds.
    DmAuthLoggable ok(StrRef("bob"), nullptr, StrRef("auth-check"), 1, nullptr);
    EXPECT_NE(Entry(ok, LF_CSV).find(",bob,,auth-check,success,\n"), std::string::npos);
}

TEST(ServerLogEntry, DataSideValueCounts) {
    DmrRev rev;
    rev.REdfile.Set("//depot/a,b.c");
    // The loggable refers to the row instead of copying it: setting RErev to 4 further down
    // changes the next entry from "#none" to "#4". The row therefore has to outlive the loggable.
    DmRevLoggable purged(rev, StrRef("purge-rev"));
    std::string csv = Entry(purged, LF_CSV);
    EXPECT_NE(csv.find(",purge-rev,//depot/a%2Cb.c,#none\n"), std::string::npos) << csv;
    rev.RErev = 4;
    EXPECT_NE(Entry(purged, LF_CSV).find(",#4\n"), std::string::npos);

    DmIntegrityLoggable same, differs, sparse;
    // Trailing blanks of the keys are dropped, so "a   " is logged as "a". The result comes from
    // comparing the two sums: ABC with ABC is "match", ABC with ABD is "failed".
    same.SetScanCheck(StrRef("db.rev"), StrRef("a   "), StrRef("z  "), StrRef("ABC"), StrRef("ABC"), 3, 3);
    differs.SetScanCheck(StrRef("db.rev"), StrRef("a"), StrRef("z"), StrRef("ABC"), StrRef("ABD"), 3, 3);
    // Sets just the start of a scan. Its entry still has to carry all sixteen values, with the
    // unset ones written too, which the loop below counts.
    sparse.SetScanStart(StrRef("db.rev"), 7);
    EXPECT_EQ(std::string(same.Results().Text()), "match");
    EXPECT_EQ(std::string(differs.Results().Text()), "failed");
    EXPECT_NE(Entry(same, LF_CSV).find(",a,z,match\n"), std::string::npos) << Entry(same, LF_CSV);

    DmEventLoggable event(3, StrRef("startup"));
    DmAuthLoggable auth(StrRef("u"), nullptr, StrRef("m"), 1, nullptr);
    struct Case {
        DmLoggable *ev;
        int type;
    } cases[] = {{&purged, 13}, {&same, 15}, {&sparse, 15}, {&event, 12}, {&auth, 16}};
    for (const auto &c : cases) {
        std::string line = Entry(*c.ev, LF_CSV);
        int commas = 0;
        // Counting commas counts values, because a comma inside a value is written as %2C, as in
        // "//depot/a%2Cb.c".
        for (char ch : line) commas += ch == ',';
        // The caller owns the returned array. For a number past the last type, such as 19 below,
        // the result is null.
        std::unique_ptr<StrArray> names(ServerLogFieldNames(c.type));
        ASSERT_TRUE(names);
        EXPECT_EQ(commas + 1, names->Count()) << line;
        EXPECT_EQ(ServerLogFieldCount(c.type), names->Count());
    }
    EXPECT_EQ(ServerLogFieldNames(19), nullptr);
    EXPECT_EQ(ServerLogFieldCount(15), 16) << "eleven values after the five common ones";
}

// Fixture for logs on disk. Each test gets a scratch directory of its own, so rotated numbers
// start afresh and files of one test cannot count in another.
class ServerLogFiles : public ::testing::Test {
protected:
    ScratchDir dir{"q9slogrot"};
    std::string Log(const std::string &name) const { return dir.Path(name); }

    // Writes count entries whose text is bytes long. Each line is somewhat longer than that, as
    // the common fields come before the text. A nonzero noRotate forbids rotation, and the null
    // lock argument means no rotation lock is taken.
    void Write(ServerLogList &logs, int count, int bytes, int noRotate = 0) {
        std::string text(bytes > 0 ? (size_t)bytes : 0, 'x');
        for (int i = 0; i < count; ++i) {
            DmEventLoggable ev(6, StrRef(text.c_str()));
            logs.LogEvent(ev, noRotate, nullptr);
        }
    }
};

TEST_F(ServerLogFiles, RotationBySizeRetentionAndOnDemand) {
    // maxmb 1: the entry that reaches 1,000,000 bytes is written whole to
    // the active file, which is then renamed.
    auto logs = MakeLogs({{"serverlog.file.1", Log("events.csv")}, {"serverlog.maxmb.1", "1"}});
    // 99 texts of 10,000 bytes make 990,000 bytes, and the leading fields add too little to reach
    // the limit. The next entry is sure to cross it.
    Write(*logs, 99, 10000);
    EXPECT_TRUE(Rotated(dir.Dir(), "events", "csv").empty());
    int64_t before = logs->Get(0)->Size();
    ASSERT_LT(before, 1000000);
    Write(*logs, 1, 10000);
    // With no rotated file present, numbering starts at 0.
    EXPECT_EQ(Rotated(dir.Dir(), "events", "csv"), std::set<int>{0});
    std::string first = ReadFileBytes(Log("events-0.csv"));
    EXPECT_GE(first.size(), 1000000u);
    EXPECT_EQ(Lines(first).size(), 100u);
    EXPECT_EQ(first.back(), '\n');
    // Rotation is a rename and does not create a new active file; the next entry does that.
    EXPECT_FALSE(PathExists(Log("events.csv")));
    Write(*logs, 1, 10);
    EXPECT_EQ(Lines(ReadFileBytes(Log("events.csv"))).size(), 1u) << "the next entry starts a new file";

    // The trigger of journal-rotate-lock never rotates.
    ASSERT_EQ(RunShell("mkdir -p " + Log("held")), 0);
    // A directory of its own keeps events-0.csv from the part above out of the count.
    auto held = MakeLogs({{"serverlog.file.1", Log("held/events.csv")}, {"serverlog.maxmb.1", "1"}});
    // 120 texts of 10,000 bytes are 1,200,000 bytes, well past the limit, so the flag alone holds
    // the rotation back.
    Write(*held, 120, 10000, 1);
    EXPECT_TRUE(Rotated(Log("held"), "events", "csv").empty());

    // retain 3 with rotated files 1 to 7: the next rotation makes 8 and
    // leaves 6, 7 and 8.
    ASSERT_EQ(RunShell("mkdir -p " + Log("r")), 0);
    for (int i = 1; i <= 7; ++i) dir.Write("r/commands-" + std::to_string(i) + ".csv", "x\n");
    // This name and the json one below resemble rotated files but match neither the number form
    // nor the extension. Retention has to leave both in place.
    dir.Write("r/commands-x.csv", "x\n");
    dir.Write("r/commands-9.json", "x\n");
    auto kept = MakeLogs(
        {{"serverlog.file.1", Log("r/commands.csv")}, {"serverlog.retain.1", "3"}, {"serverlog.events.1", "all"}});
    Error e;
    // A null name selects no particular log. There is no active file yet, so nothing is renamed,
    // and retention does not run either: all seven files stay although three is the limit.
    kept->Rotate(nullptr, nullptr, &e);
    EXPECT_FALSE(e.Test()) << "an empty active file is not rotated";
    EXPECT_EQ(Rotated(Log("r"), "commands", "csv"), (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
    DmEventLoggable ev(3, StrRef("startup"));
    // Gives the active file some content, without which the next call would again do nothing.
    kept->LogEvent(ev, 0, nullptr);
    kept->Rotate(nullptr, nullptr, &e);
    EXPECT_FALSE(e.Test());
    // The new number is the highest present plus one, 8. Keeping three then removes 1 to 5.
    EXPECT_EQ(Rotated(Log("r"), "commands", "csv"), (std::set<int>{6, 7, 8}));
    EXPECT_TRUE(PathExists(Log("r/commands-x.csv")));
    EXPECT_TRUE(PathExists(Log("r/commands-9.json")));

    // On demand by name or path; an unknown name fails.
    kept->LogEvent(ev, 0, nullptr);
    StrRef byName("commands.csv");
    kept->Rotate(&byName, nullptr, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(Rotated(Log("r"), "commands", "csv"), (std::set<int>{7, 8, 9}));
    StrRef unknown("nosuch.csv");
    kept->Rotate(&unknown, nullptr, &e);
    ASSERT_TRUE(e.Test());
    // The name is checked against the configured logs, and a miss is reported through the Error
    // rather than ignored.
    EXPECT_TRUE(e.CheckId(MsgSlog::NoSuchLogfile));
    StrBuf text;
    e.Fmt(text, Error::EF_PLAIN);
    EXPECT_STREQ(text.Text(), "No such logfile 'nosuch.csv'.");
}

TEST_F(ServerLogFiles, LookupsByNameAndNumber) {
    ASSERT_EQ(RunShell("mkdir -p " + Log("logs")), 0);
    // File i is i bytes long, so a size in the table tells which file was measured. The active
    // file is 10 bytes.
    for (int i = 1; i <= 4; ++i) dir.Write("logs/commands-" + std::to_string(i) + ".csv", std::string((size_t)i, 'a'));
    dir.Write("logs/commands.csv", "0123456789");
    // The configured name is an additional way to find the log; the file name keeps working beside
    // it.
    auto logs = MakeLogs({{"serverlog.file.1", Log("logs/commands.csv")}, {"serverlog.name.1", "cmds"}});
    StrBuf path;
    int n = 0;
    struct Case {
        const char *name;
        bool found;
        std::string path;
        int number;
        int64_t size;
    } cases[] = {
        // clang-format off
        {"cmds", true, Log("logs/commands.csv"), 5, 10},
        {"commands.csv", true, Log("logs/commands.csv"), 5, 10},
        {"commands-5.csv", true, Log("logs/commands.csv"), 5, 10},
        {"commands-3.csv", true, Log("logs/commands-3.csv"), 3, 3},
        {"commands-9.csv", true, Log("logs/commands-9.csv"), 9, 0},
        {"audit.csv", false, "", -1, 0},
        // clang-format on
    };
    for (const auto &c : cases) {
        StrRef name(c.name);
        // Fills in both path and number. The active file has the number its next rotation would
        // use, 5 after files 1 to 4, so "commands-5.csv" leads to the active file.
        // "commands-9.csv" matches by form alone and is found without existing.
        ServerLog *l = logs->Find(name, path, n);
        EXPECT_EQ(l != nullptr, c.found) << c.name;
        // The number carries over from one row to the next, so the -1 for "audit.csv" has to be
        // written by the lookup: the row before left 9.
        EXPECT_EQ(n, c.number) << c.name;
        if (c.found) { EXPECT_EQ(std::string(path.Text()), c.path) << c.name; }
        // Repeats the lookup and returns the size. Both an absent file and an unknown name give 0,
        // so callers have to tell them apart by the number, 9 against -1.
        int64_t size = logs->Stat(&name, path, n);
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(n, c.number) << c.name;
    }
}

TEST_F(ServerLogFiles, CounterSeededFromFilesPresent) {
    // The database lives in its own directory, apart from the log files that the seeding scans.
    std::string root = dir.Path("root");
    ASSERT_EQ(RunShell("mkdir -p " + root), 0);
    for (int i = 1; i <= 4; ++i) dir.Write("events-" + std::to_string(i) + ".csv", "x\n");
    auto logs = MakeLogs({{"serverlog.file.1", Log("events.csv")}, {"serverlog.counter.1", "eventlog"}});
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    logs->InstallCounters(&dm, &e);
    ASSERT_FALSE(e.Test());
    // The counter holds the next number to use, one more than the highest file present: files 1 to
    // 4 give 5.
    EXPECT_EQ(dm.GetCounterInt(StrRef("eventlog"), 0, &e), 5);
    EXPECT_TRUE(logs->Get(0)->HasHook());
    DmEventLoggable ev(3, StrRef("startup"));
    logs->LogEvent(ev, 0, nullptr);
    // With the hook installed the number comes from the counter: this rotation makes events-5.csv
    // and moves the counter on to 6.
    logs->Rotate(nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(PathExists(Log("events-5.csv")));
    EXPECT_EQ(dm.GetCounterInt(StrRef("eventlog"), 0, &e), 6);
    // A counter already set is not seeded again.
    auto again = MakeLogs({{"serverlog.file.1", Log("events.csv")}, {"serverlog.counter.1", "eventlog"}});
    again->InstallCounters(&dm, &e);
    EXPECT_EQ(dm.GetCounterInt(StrRef("eventlog"), 0, &e), 6);
}

TEST_F(ServerLogFiles, ReaderNamesDecodesAndPointsOn) {
    ASSERT_EQ(RunShell("mkdir -p " + Log("l")), 0);
    auto logs = MakeLogs({{"serverlog.file.1", Log("l/events.csv")}});
    // The comma and the percent sign below are both stored encoded, so getting the original texts
    // back shows that the reader decodes.
    DmEventLoggable a(3, StrRef("one,two"));
    DmEventLoggable b(6, StrRef("50% done"));
    logs->LogEvent(a, 0, nullptr);
    logs->LogEvent(b, 0, nullptr);
    Error e;
    logs->Rotate(nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(ReadFileBytes(Log("l/events-0.csv")).size() > 0, true);
    // Renamed from 0 to 3 so that the file's number, and the 4 expected as the next one, cannot be
    // mistaken for defaults.
    ASSERT_EQ(RunShell("mv " + Log("l/events-0.csv") + " " + Log("l/events-3.csv")), 0);

    // Reads the whole file into one map per entry. lognum is the number the file is said to have
    // and current that of the active log. A null offset starts at the beginning, and a nonzero
    // keep leaves the values encoded.
    auto read = [&](int lognum, int current, const StrPtr *offset, int keep) {
        std::vector<std::map<std::string, std::string>> out;
        Error re;
        LogReader r(StrRef(Log("l/events-3.csv").c_str()), lognum, current, offset, keep, &re);
        EXPECT_FALSE(re.Test());
        for (;;) {
            // A new dictionary per entry, so that a field such as f_logend cannot linger from an
            // earlier one and spoil the checks for its absence.
            StrBufDict d;
            // Next returns false both at the end of the file and on an error. The error is
            // therefore tested again after the loop.
            if (!r.Next(d, &re)) break;
            std::map<std::string, std::string> m;
            for (int i = 0; i < d.GetCount(); ++i) m[d.NameAt(i).Text()] = d.ValueAt(i).Text();
            out.push_back(m);
        }
        EXPECT_FALSE(re.Test());
        return out;
    };
    auto entries = read(3, 5, nullptr, 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["f_eventtype"], "12");
    EXPECT_EQ(entries[0]["f_eventCode"], "3");
    EXPECT_EQ(entries[0]["f_eventInfo"], "one,two");
    EXPECT_EQ(entries[1]["f_eventInfo"], "50% done");
    EXPECT_EQ(entries[0]["f_lognum"], "3");
    EXPECT_EQ(entries[0].count("f_logend"), 0u);
    std::string size = std::to_string(ReadFileBytes(Log("l/events-3.csv")).size());
    // f_offset is the position just after the entry, so for the last entry it equals the file
    // size.
    EXPECT_EQ(entries[1]["f_offset"], size);
    EXPECT_EQ(entries[1]["f_logend"], size);
    // File 3 is older than the active 5, so its last entry points on to file 4. The entry before
    // it carries no f_logend.
    EXPECT_EQ(entries[1]["f_nextlognum"], "4");

    // The same file, now passed as number 5 with 5 current, is treated as the active one.
    auto active = read(5, 5, nullptr, 0);
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[1].count("f_logend"), 0u) << "the active file never points on";
    auto kept = read(3, 5, nullptr, 1);
    EXPECT_EQ(kept[0]["f_eventInfo"], "one%2Ctwo");
    // The offset after the first entry is where the second begins, so reading resumes there with
    // neither a repeat nor a gap.
    StrBuf offset(entries[0]["f_offset"].c_str());
    auto second = read(3, 5, &offset, 0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["f_eventInfo"], "50% done");
    StrRef zero("0");
    EXPECT_EQ(read(3, 5, &zero, 0).size(), 2u);
    // With -1 as the number, the f_lognum field is left out instead of being written as -1.
    auto unknown = read(-1, 5, nullptr, 0);
    EXPECT_EQ(unknown[0].count("f_lognum"), 0u);
}

TEST_F(ServerLogFiles, ReaderRefusesALineBeyondItsBuffer) {
    // The text alone is 1,048,586 characters, ten more than the buffer's 1,048,576, before the
    // leading fields are added.
    std::string line = "12,1,2,d,3,6," + std::string(1048576 + 10, 'y') + "\n";
    dir.Write("big.csv", line);
    Error e;
    LogReader r(StrRef(Log("big.csv").c_str()), 0, 1, nullptr, 0, &e);
    // Opening succeeds; the length is noticed when the line is read, so callers have to check the
    // error after Next as well.
    ASSERT_FALSE(e.Test());
    StrBufDict d;
    EXPECT_FALSE(r.Next(d, &e));
    ASSERT_TRUE(e.Test());
    StrBuf text;
    e.Fmt(text, Error::EF_PLAIN);
    EXPECT_EQ(std::string(text.Text()),
              "Logfile line too long. Maximum length is 1048576. This length can be increased by setting the "
              "filesys.bufsize configurable.");
}

// Eight processes append 1,000 entries each to one log that rotates by
// size under the rotation lock: every line in every file is whole and each
// entry is there exactly once.
TEST_F(ServerLogFiles, ManyWritersLeaveWholeLines) {
    const int procs = 8, events = 1000;
    // Chosen before the forks so that all the children use the same lock directory. With separate
    // ones they would not exclude each other.
    std::string locksDir = dir.Path("locks");
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Settings, locks and logs are created after the fork, so the processes share nothing
            // of these but the files on disk.
            ServerSettings s;
            Error e;
            // Has to precede the construction of ServerLocks, which is given these settings.
            s.Set(StrRef("server.locks.dir"), StrRef(locksDir.c_str()), &e);
            ServerLocks locks(s);
            auto logs = MakeLogs({{"serverlog.file.1", Log("events.csv")}, {"serverlog.maxmb.1", "1"}});
            // 300 bytes of padding in 8,000 entries come to 2,400,000 bytes even without the other
            // fields, enough for two rotations at 1,000,000.
            std::string pad(300, 'p');
            for (int i = 0; i < events; ++i) {
                std::string text = "w" + std::to_string(p) + ":" + std::to_string(i) + ":" + pad;
                DmEventLoggable ev(6, StrRef(text.c_str()));
                // One log is configured, and 1 is the result for an entry written. Anything else
                // ends the child with status 3, which the parent sees as a failure.
                if (logs->LogEvent(ev, 0, &locks) != 1) _exit(3);
            }
            // _exit keeps the child from returning into the parent's test code and from flushing
            // its copies of the stdio buffers.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        // All the children are waited for before any file is read, so the files no longer change
        // during the checks.
        ASSERT_EQ(waitpid(k, &st, 0), k);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::set<int> rotated = Rotated(dir.Dir(), "events", "csv");
    EXPECT_GE(rotated.size(), 2u) << "the writers rotated the log";
    std::vector<std::string> files = {Log("events.csv")};
    for (int n : rotated) files.push_back(Log("events-" + std::to_string(n) + ".csv"));
    std::set<std::string> seen;
    for (const auto &f : files) {
        std::string text = ReadFileBytes(f);
        // The active file has no content if the last entry was the one that triggered a rotation.
        if (text.empty()) continue;
        EXPECT_EQ(text.back(), '\n') << f;
        for (const auto &l : Lines(text)) {
            std::vector<std::string> v;
            std::stringstream ss(l);
            for (std::string x; std::getline(ss, x, ',');) v.push_back(x);
            // Five common values, the code and the text. The text contains no raw comma, so a
            // different count means that two lines were mixed or one was cut.
            ASSERT_EQ(v.size(), 7u) << f << ": " << l.substr(0, 80);
            EXPECT_EQ(v[0], "12");
            std::string info = v[6];
            ASSERT_EQ(info.size() > 300, true) << l.substr(0, 80);
            // The colons are stored as %3A. The inner find locates the first, adding 3 steps over
            // it, and the outer find locates the second: "w3%3A17%3Appp" gives "w3%3A17", the
            // writer and its entry number.
            std::string id = info.substr(0, info.find("%3A", info.find("%3A") + 3));
            EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
        }
    }
    // As no id was seen twice, a total of 8,000 also means that none was lost.
    EXPECT_EQ(seen.size(), (size_t)(procs * events));
}

// The server program's error-log hook: one server event per message of a
// warning or worse, newest first; nothing below warning or without logs.
TEST(ServerLogEvents, ErrorLogReportsBecomeEvents) {
    ScratchDir d("q9slogerr");
    // clang-format off
    static constexpr ErrorId careful = {ErrorOf(MsgGroup::None, 0, E_WARN, 0, 1), "careful with %what%"};
    static constexpr ErrorId note = {ErrorOf(MsgGroup::None, 0, E_INFO, 0, 0), "just a note"};
    // clang-format on
    ServerSettings s;
    Error e;
    s.Set(StrRef("serverlog.file.1"), StrRef(d.Path("events.csv").c_str()), &e);
    // Finishes the definitions after the variable is set and before the hook looks for logs to
    // write to.
    s.FinishServerLogs();
    ErrorLog log("test");
    log.SetLog(d.Path("errors").c_str());
    // The hook is handed the settings as a plain pointer, so they have to outlive the reports made
    // through this log.
    log.SetHook(ReportErrorAsEvents, &s);
    Error w;
    // Both messages go into one Error, so the single Report below has to yield two events.
    w.Set(careful) << "one,";
    w.Set(careful) << "two";
    log.Report(&w);
    Error i;
    i.Set(note);
    log.Report(&i);
    auto lines = Lines(d.Read("events.csv"));
    ASSERT_EQ(lines.size(), 2u) << d.Read("events.csv");
    // "two" was added last and comes first. The 6 is the event code the hook gives to both.
    EXPECT_NE(lines[0].find(",6,careful with two"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(",6,careful with one%2C"), std::string::npos) << lines[1];

    // Has no serverlog variables, so reporting the same warnings again must leave the two existing
    // events as they are.
    ServerSettings none;
    ErrorLog quiet("test");
    quiet.SetLog(d.Path("errors").c_str());
    quiet.SetHook(ReportErrorAsEvents, &none);
    quiet.Report(&w);
    EXPECT_EQ(Lines(d.Read("events.csv")).size(), 2u);
}

namespace {

// An event with one plain field, to show what the forms do to it.
struct PlainField : DmLoggable {
    // Uses type 12 for its header and keeps the bare pointer, so the text has to outlive the
    // object; a string literal does.
    explicit PlainField(const char *v) : DmLoggable(12), value(v) {}
    void Format(StrBuf &out, int f) override {
        FormatHeader(out, f);
        // FormatField writes the value without the percent encoding that free texts get, leaving
        // each form to cope with special characters.
        FormatField(out, f, "f_eventCode", StrRef(value));
        FormatTrailer(out, f);
    }
    const char *value;
};

}   // namespace

TEST(ServerLogEntry, PlainValuesAndWrongTypes) {
    PlainField ev("a\nb\rc,d");
    std::string json = Entry(ev, LF_JSON);
    // In json a line feed and a carriage return become the escapes \n and \r, while the comma
    // needs none. The entry stays on one line.
    EXPECT_NE(json.find("\"f_eventCode\": \"a\\nb\\rc,d\"}\n"), std::string::npos) << json;
    EXPECT_EQ(Lines(json).size(), 1u);
    std::string txt = Entry(ev, LF_TXT);
    EXPECT_EQ(Lines(txt).size(), 2u) << "a plain line feed breaks a txt line";

    // A class asked to format a type it does not write says so, and only
    // that (it never reaches for its handler).
    for (int type : {3, 5, 11, 18}) {
        // The handler is null, so touching it would crash: the type has to be refused before
        // anything is read from it.
        RhLoggable wrong(nullptr, type);
        // Compared as a whole, so the message comes without header, trailer or even a final line
        // feed.
        EXPECT_EQ(Entry(wrong, LF_CSV), "Unexpected event type " + std::to_string(type));
    }
}
