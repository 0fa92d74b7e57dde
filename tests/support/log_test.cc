#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "support/debug.h"
#include "support/errorlog.h"

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

const ErrorId kLine = {ErrorOf(7, 60, E_FAILED, EV_FAULT, 3), "proc %p% line %i% %pad%"};
const ErrorId kFirst = {ErrorOf(7, 61, E_WARN, EV_NONE, 0), "first"};
const ErrorId kSecond = {ErrorOf(7, 62, E_FATAL, EV_FAULT, 0), "second\nmore"};

}   // namespace

TEST(ErrorLog, TwoProcessesAppendWholeLines) {
    ScratchDir dir("q9log");
    std::string path = dir.Path("log");
    const int lines = 1000;
    std::string pad(300, 'x');
    pid_t kids[2];
    for (int p = 0; p < 2; ++p) {
        kids[p] = fork();
        ASSERT_GE(kids[p], 0);
        if (kids[p] == 0) {
            ErrorLog log("Tag");
            log.SetLog(path.c_str());
            for (int i = 0; i < lines; ++i) {
                Error e;
                e.Set(kLine) << p << i << pad.c_str();
                log.Report(&e, ErrorLog::REPORT_FULL);
            }
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string text = ReadFileBytes(path);
    std::istringstream in(text);
    std::string head, body;
    std::vector<std::vector<int>> seen(2, std::vector<int>(lines, 0));
    int entries = 0;
    std::regex bodyRe("\tproc ([01]) line ([0-9]+) x{300}");
    while (std::getline(in, head)) {
        ASSERT_EQ(head, "Tag error:") << "entry " << entries;
        ASSERT_TRUE(std::getline(in, body));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(body, m, bodyRe)) << body;
        ++seen[(size_t)std::stoi(m[1])][(size_t)std::stoi(m[2])];
        ++entries;
    }
    EXPECT_EQ(entries, 2 * lines);
    for (auto &v : seen)
        for (int c : v) ASSERT_EQ(c, 1);
}

TEST(ErrorLog, ReportForms) {
    Error e;
    e.Set(kFirst);
    e.Set(kSecond);
    ErrorLog log("Varnholt server");
    StrBuf full, plain;
    log.FmtReport(&e, ErrorLog::REPORT_ALL, full);
    EXPECT_EQ(S(full), "Varnholt server error:\n\tsecond\n\tmore\n\tfirst\n");
    log.FmtReport(&e, ErrorLog::REPORT_HOOK, plain);
    EXPECT_EQ(S(plain), "second\nmore\nfirst\n");

    ScratchDir dir("q9log");
    std::string path = dir.Path("r.log");
    log.SetLog(path.c_str());
    int calls = 0;
    log.SetHook([](void *c, const Error *) { ++*(int *)c; }, &calls);
    log.Report(&e, ErrorLog::REPORT_FULL);
    EXPECT_EQ(calls, 0);
    log.Report(&e, ErrorLog::REPORT_ALL);
    EXPECT_EQ(calls, 1);
    Error empty;
    log.Report(&empty, ErrorLog::REPORT_ALL);   // nothing written, no hook
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadFileBytes(path), S(full) + S(full));
    EXPECT_EQ(log.Size(), 2 * full.Length());

    Error w;
    w.Set(kFirst);
    StrBuf ws;
    ErrorLog().FmtReport(&w, ErrorLog::REPORT_FULL, ws);
    EXPECT_EQ(S(ws), "Error warning:\n\tfirst\n");
}

TEST(ErrorLog, DestinationsRenameAndSize) {
    ScratchDir dir("q9log");
    std::string path = dir.Path("a.log"), moved = dir.Path("b.log");
    ErrorLog log("T");
    EXPECT_EQ(log.GetKind(), ErrorLog::TO_STDERR);
    EXPECT_EQ(log.Size(), 0);
    log.SetLog(path.c_str());
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);   // created by the open test
    ErrorLog copy(log);
    EXPECT_EQ(copy.GetKind(), ErrorLog::TO_FILE);
    EXPECT_EQ(S(copy.GetTag()), "T");

    log.LogWrite(StrRef("one\n"));
    Error e;
    log.Rename(moved.c_str(), &e);
    EXPECT_FALSE(e.Test());
    copy.LogWrite(StrRef("two\n"));   // the old name comes back
    EXPECT_EQ(ReadFileBytes(moved), "one\n");
    EXPECT_EQ(ReadFileBytes(path), "two\n");
    EXPECT_EQ(log.Size(), 4);

    log.Rename(dir.Path("no/such/dir").c_str(), &e);
    EXPECT_EQ(ErrorText(e), "rename: " + path + ": No such file or directory");

    copy.UnsetLogFile();
    EXPECT_EQ(copy.GetKind(), ErrorLog::TO_STDERR);
    EXPECT_EQ(log.GetKind(), ErrorLog::TO_FILE);

    for (const char *name : {"stdout", "stderr", "syslog"}) {
        ErrorLog l;
        l.SetLog(name);
        EXPECT_EQ(l.Size(), 0);
        EXPECT_EQ(S(l.GetPath()), "");
    }
    testing::internal::CaptureStdout();
    ErrorLog out;
    out.SetLog("stdout");
    out.LogWrite(StrRef("to stdout\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");

    // A log whose file cannot be made keeps the path; writes fail quietly.
    testing::internal::CaptureStderr();
    ErrorLog bad("T");
    std::string badPath = dir.Path("missing/x.log");
    bad.SetLog(badPath.c_str());
    bad.LogWrite(StrRef("lost\n"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(S(bad.GetPath()), badPath);
    EXPECT_NE(err.find("T error:\n\topen: " + badPath + ": No such file or directory\n"), std::string::npos) << err;
}

TEST(ErrorLogDeathTest, AbortEndsTheProcessAboveInfo) {
    Error info;
    info.Set(E_INFO, "just info");
    ErrorLog log("Diag");
    log.Abort(&info);   // returns
    Error &d = DiagnosticError();
    d.Set(E_FATAL, "unsupported operation");
    EXPECT_EXIT(log.Abort(&d), testing::ExitedWithCode(255), "Diag error:\n\tunsupported operation");
    d.Clear();
}

TEST(Debug, PerThreadDestinations) {
    struct Sink {
        std::vector<std::string> lines;
        static void Out(void *u, const StrPtr &l) { ((Sink *)u)->lines.push_back(S(l)); }
    } sink;
    testing::internal::CaptureStdout();
    {
        Q9DebugConfig cfg;
        cfg.SetOutput(&Sink::Out, &sink);
        cfg.Install();
        EXPECT_EQ(Q9DebugConfig::Current(), &cfg);
        DebugPrintf("a=%d\nb", 1);
        EXPECT_EQ(sink.lines, std::vector<std::string>{"a=1\n"});   // b waits for its newline
        DebugPrintf(3, "=%s\n", "two");
        std::thread t([] {
            EXPECT_EQ(Q9DebugConfig::Current(), nullptr);
            DebugPrintf("other thread\n");
        });
        t.join();
        std::string big(2000, 'z');
        DebugPrintf("%s\n", big.c_str());
        DebugPrintf("tail");
    }   // destruction hands on the unfinished line and uninstalls
    EXPECT_EQ(Q9DebugConfig::Current(), nullptr);
    DebugPrintf("after\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "other thread\nafter\n");
    ASSERT_EQ(sink.lines.size(), 4u);
    EXPECT_EQ(sink.lines[1], "b=two\n");
    EXPECT_EQ(sink.lines[2], std::string(2000, 'z') + "\n");
    EXPECT_EQ(sink.lines[3], "tail");
}

TEST(Debug, ToAnErrorLogAndPrefix) {
    ScratchDir dir("q9log");
    std::string path = dir.Path("debug.log");
    ErrorLog log;
    log.SetLog(path.c_str());
    {
        Q9DebugConfig cfg;
        cfg.SetErrorLog(&log);
        cfg.Install();
        DebugPrintf("set handle %s\n", "x");
    }
    EXPECT_EQ(ReadFileBytes(path), "set handle x\n");
    StrBuf p;
    DebugPrintPrefix(p);
    EXPECT_TRUE(std::regex_match(S(p), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                  "[0-9]{9} pid [0-9]+: ")))
        << S(p);
}
