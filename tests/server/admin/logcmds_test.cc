// logstat, logtail, logparse, logschema and logrotate through the real
// q9d: blocks of the error log against head and stat, the fields of a
// structured log against Python's csv module, the record schemas, and the
// names and paths each command refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

struct LogCmds : ::testing::Test {
    GateServer s;
    RunResult Run(const char *func, const std::vector<std::string> &args) {
        auto c = s.Client();
        c->SetVar("tag", "");
        return c->Run(func, {}, args);
    }
    // The "data" of every record, joined, and the last record's offset.
    static std::string Data(const RunResult &r) {
        std::string all;
        for (const TaggedRecord &rec : r.records)
            if (rec.Get("data")) all += rec.Value("data");
        return all;
    }
    static std::string Offset(const RunResult &r) { return r.records.empty() ? "" : r.records.back().Value("offset"); }
    std::string Size(const std::string &path) {
        std::string out = ShellOutput("stat -c %s " + path);
        return out.substr(0, out.size() - 1);
    }
};

TEST_F(LogCmds, TailOfTheErrorLog) {
    // Something in the error log: a refused command.
    s.Client()->Run("user-nosuchcommand");
    Run("user-info", {});
    const std::string log = s.root.Path("log");
    ASSERT_GE(std::stoi(Size(log)), 20) << s.root.Read("log");

    RunResult r = Run("user-logtail", {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::string whole = s.root.Read("log");
    // The file may grow by this command's own lines: what was sent is its
    // start, and the offset where the sending stopped.
    EXPECT_EQ(whole.substr(0, Data(r).size()), Data(r));
    EXPECT_EQ(Offset(r), std::to_string(Data(r).size()));
    EXPECT_EQ(r.records.front().Value("file"), log);

    r = Run("user-logtail", {"-s", "0", "-b", "10", "-m", "2"});
    ASSERT_EQ(r.records.size(), 3u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("data"), whole.substr(0, 10));
    EXPECT_EQ(r.records[1].Value("data"), whole.substr(10, 10));
    EXPECT_EQ(Offset(r), "20");

    // From the end of the file: only what the command itself logged when
    // it began (the server logs every command).
    const std::string size = Size(log);
    r = Run("user-logtail", {"-s", size});
    const std::string after = s.root.Read("log");
    EXPECT_EQ(Data(r), after.substr(std::stoul(size), Data(r).size()));
    EXPECT_NE(Data(r).find("'user-logtail -s " + size + "'"), std::string::npos) << Data(r);
    EXPECT_EQ(std::stoull(Offset(r)), std::stoull(size) + Data(r).size());
}

TEST_F(LogCmds, StatAndSchema) {
    s.Client()->Run("user-info");
    auto c = s.Client();
    RunResult r = c->Run("user-logstat", {}, {});
    EXPECT_TRUE(r.HasMessage(s.root.Path("log") + " ")) << r.AllText();
    r = c->Run("user-logstat", {}, {"-l", "nosuch"});
    EXPECT_TRUE(r.HasMessage("No journal or log files found.")) << r.AllText();
    r = c->Run("user-admin", {}, {"logstat", "-l", "errorLog"});
    EXPECT_TRUE(r.HasMessage(s.root.Path("log") + " ")) << r.AllText();

    const std::string usage = "Usage: logschema [-a | recordtype]";
    EXPECT_TRUE(Run("user-logschema", {"19"}).HasMessage(usage));
    EXPECT_TRUE(Run("user-logschema", {"-a", "1"}).HasMessage(usage));
    r = Run("user-logschema", {"x"});
    ASSERT_FALSE(r.records.empty()) << r.Describe();
    for (const TaggedRecord &rec : r.records) {
        EXPECT_EQ(rec.Value("f_recordType"), "0");
        EXPECT_EQ(rec.Value("f_recordName"), "CommandStart");
    }
    EXPECT_EQ(r.records[0].Value("f_field"), "0");
    r = Run("user-logschema", {"-a"});
    EXPECT_EQ(r.records.back().Value("f_recordName"), "AuditSize") << r.Describe();

    r = Run("user-logrotate", {"-l", "nosuch"});
    EXPECT_TRUE(r.HasMessage("No such logfile 'nosuch'.")) << r.AllText();
}

// -l names a structured log by name, path or rotated file: each answers
// with its own file's size and number.
TEST_F(LogCmds, StatOfARotatedLog) {
    s.Set("serverlog.file.1", s.root.Path("events.csv"));
    s.Set("serverlog.events.1", "user");
    Run("user-logappend", {"-a", "before the rotation, a longer line"});
    ASSERT_TRUE(Run("user-logrotate", {}).Released());
    Run("user-logappend", {"-a", "after"});
    const std::string rotated = ShellOutput("ls " + s.root.Path("events-*.csv"));
    ASSERT_FALSE(rotated.empty());
    const std::string rotatedPath = rotated.substr(0, rotated.find('\n'));
    const std::string number =
        rotatedPath.substr(rotatedPath.rfind('-') + 1, rotatedPath.size() - rotatedPath.rfind('-') - 5);
    RunResult r = Run("user-logstat", {"-l", rotatedPath});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("file"), rotatedPath);
    EXPECT_EQ(r.records[0].Value("fileSize"), Size(rotatedPath));
    EXPECT_EQ(r.records[0].Value("fileNum"), number);
    r = Run("user-logstat", {"-l", s.root.Path("events.csv")});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("fileSize"), Size(s.root.Path("events.csv")));
    EXPECT_NE(r.records[0].Value("fileSize"), Size(rotatedPath));
    // The number the active file will take names the active file.
    const std::string next = s.root.Path("events-" + std::to_string(std::stoi(number) + 1) + ".csv");
    ASSERT_FALSE(PathExists(next));
    r = Run("user-logstat", {"-l", next});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("file"), s.root.Path("events.csv"));
    EXPECT_EQ(r.records[0].Value("fileSize"), Size(s.root.Path("events.csv")));
    // A rotation that never happened has no file to report.
    r = Run("user-logstat", {"-l", s.root.Path("events-99.csv")});
    EXPECT_TRUE(r.HasMessage("No journal or log files found.")) << r.AllText();
}

TEST_F(LogCmds, ParseReadsOnlyConfiguredLogs) {
    s.Set("serverlog.file.1", s.root.Path("events.csv"));
    s.Set("serverlog.events.1", "user");
    for (const char *text : {"first", "with,comma", "percent%"}) Run("user-logappend", {"-a", text});
    const std::string csv = s.root.Path("events.csv");
    ASSERT_TRUE(PathExists(csv));

    RunResult r = Run("user-logparse", {"-e", csv});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_FALSE(r.records.empty()) << r.Describe();
    // Field by field as a csv reader reads the same file (-e: values as
    // written): the record type first, the appended text last.
    const std::string py = ShellOutput(
        "python3 -c 'import csv,sys\nfor row in csv.reader(open(sys.argv[1])): print(row[0] + \"|\" + row[-1])' " +
        csv);
    std::vector<std::string> fromPython, fromServer;
    for (size_t at = 0, nl; (nl = py.find('\n', at)) != std::string::npos; at = nl + 1)
        fromPython.push_back(py.substr(at, nl - at));
    for (const TaggedRecord &rec : r.records) {
        EXPECT_EQ(rec.Value("f_eventtype"), "10") << r.Describe();
        fromServer.push_back(rec.Value("f_eventtype") + "|" + rec.Value("f_arg_1"));
    }
    EXPECT_EQ(fromServer, fromPython) << s.root.Read("events.csv");
    // Without -e the escapes are decoded; -m stops after that many.
    r = Run("user-logparse", {"-m", "2", "-T", "f_arg_1", csv});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[1].Value("f_arg_1"), "with,comma");
    EXPECT_EQ(r.records[1].Get("f_pid"), nullptr);

    r = Run("user-logparse", {"-T", "", csv});
    EXPECT_TRUE(r.HasMessage("The list of fields may not be empty.")) << r.AllText();
    r = Run("user-logparse", {s.root.Path("db.user")});
    EXPECT_TRUE(r.HasMessage("No such logfile '" + s.root.Path("db.user") + "'.")) << r.AllText();
    EXPECT_TRUE(r.records.empty());
}

}   // namespace
