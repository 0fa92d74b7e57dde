// Archive triggers: small shell scripts for read, write, delete and
// modtime; the "pass" and "fail" prefixes; failure text and long output.
#include <gtest/gtest.h>

#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/lbrscript.h"
#include "lbr/msglbr.h"
#include "lbr/msglbrsvc.h"

namespace {

// The trigger keeps each revision as a file of the store directory named
// by the file and revision (slashes as "_"), its time in a ".time" file.
const char *StoreScript = R"SH(#!/bin/sh
store=$1 op=$2 file=$3 rev=$4 time=$5
key=$(printf '%s#%s' "$file" "$rev" | tr / _)
case $op in
read)
    [ -f "$store/$key" ] || { echo "no revision $rev of $file"; exit 1; }
    cat "$store/$key" ;;
write)
    cat > "$store/$key" || exit 1
    [ "$(wc -c < "$store/$key")" -gt 0 ] || { echo "empty content refused"; exit 3; } ;;
delete)
    [ -f "$store/$key" ] || { printf 'nothing to delete\r\n'; exit 2; }
    rm -f "$store/$key" ;;
modtime)
    if [ -n "$time" ]; then echo "$time" > "$store/$key.time"; else cat "$store/$key.time"; fi ;;
esac
)SH";

// Each test gets its own scratch directory holding store.sh and an empty store directory. An
// LbrScript handle stands for one file and revision, and tests make a new handle for nearly every
// step, so what one step leaves for the next lies in the store's files rather than in a handle.
class ScriptTest : public ::testing::Test {
public:
    void SetUp() override {
        mkdir((dir + "/store").c_str(), 0755);
        Script("store.sh", StoreScript);
        // The time comes last, so the script sees an empty $5 both for an empty argument and for
        // none; its modtime branch then prints the stored time instead of saving one. For the
        // default handle the script's key is "__depot_a.c#1.3".
        cmd = dir + "/store.sh " + dir + "/store %op% %file% %rev% %time%";
    }
    void Script(const char *name, const std::string &body) {
        std::string p = scratch.Write(name, body);
        // The command names the script itself as the program, so it needs execute permission.
        chmod(p.c_str(), 0755);
    }
    // The caller owns the returned handle; the tests put it in a unique_ptr at once.
    LbrScript *Handle(const std::string &command, const char *file = "//depot/a.c", const char *rev = "1.3") {
        auto *h = new LbrScript(StrRef(file), StrRef(rev));
        auto *vars = new StrBufDict;
        vars->SetVar("unused", "x");
        h->SetScript(StrRef("archive"), StrRef(command.c_str()), vars);
        return h;
    }
    // A failed open returns an empty string without a Close. A failed read just ends the loop, so
    // callers must look at e to tell it from the end of the content.
    std::string ReadAll(Lbr *h, Error *e, int size = 100) {
        std::string out;
        if (!h->Open(0, e)) return out;
        std::vector<char> buf((size_t)size);
        int n;
        while ((n = h->Read(buf.data(), size, e)) > 0) out.append(buf.data(), (size_t)n);
        h->Close(e);
        return out;
    }
    // Content goes out in pieces of at most 1000 bytes: 2500 bytes make writes of 1000, 1000 and
    // 500. Empty content makes no Write call, so the trigger sees only end of input. Close runs
    // even after an error, Checkin only without one.
    void WriteAll(Lbr *h, const std::string &content, Error *e) {
        h->Open(1, e);
        for (size_t at = 0; at < content.size() && !e->Test(); at += 1000)
            h->Write(content.data() + at, (int)std::min((size_t)1000, content.size() - at), e);
        h->Close(e);
        if (!e->Test()) h->Checkin(e);
    }
    static std::string Result(const Error &e) {
        const StrPtr *r = e.FindArg(StrRef("result"));
        return r ? r->Text() : "";
    }

    ScratchDir scratch{"q9script"};
    // Must stay below scratch: members are initialized in declaration order, and this one calls
    // scratch.Dir().
    std::string dir = scratch.Dir(), cmd;
};

TEST_F(ScriptTest, AllFourOperationsRoundTrip) {
    std::string content;
    for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";   // well past a pipe's buffer
    Error e;
    std::unique_ptr<LbrScript> w(Handle(cmd));
    WriteAll(w.get(), content, &e);
    ASSERT_FALSE(e.Test());

    std::unique_ptr<LbrScript> r(Handle(cmd));
    // The content is 208890 bytes, not a multiple of 777, so pieces end in the middle of lines and
    // the last one is short.
    EXPECT_EQ(ReadAll(r.get(), &e, 777), content);
    ASSERT_FALSE(e.Test());

    std::unique_ptr<LbrScript> t(Handle(cmd));
    t->SetModTime(1700000000);
    t.reset();   // its command has run when the handle is gone
    std::unique_ptr<LbrScript> t2(Handle(cmd));
    EXPECT_EQ(t2->ModTime(&e), 1700000000);
    ASSERT_FALSE(e.Test());

    std::unique_ptr<LbrScript> d(Handle(cmd));
    d->Delete(&e);
    ASSERT_FALSE(e.Test());
    std::unique_ptr<LbrScript> gone(Handle(cmd));
    ReadAll(gone.get(), &e);
    ASSERT_TRUE(e.CheckId(MsgLbrSvc::TriggerFailed));
    EXPECT_EQ(Result(e), "no revision 1.3 of //depot/a.c");
    EXPECT_FALSE(gone->IsOpen());
}

TEST_F(ScriptTest, FailuresCarryTheCommandsLastWords) {
    struct {
        const char *op;
        // A plain function pointer, so the lambdas capture nothing and get the fixture as an
        // argument. They call its helpers through a ScriptTest pointer, which is why those are
        // public.
        std::string (*run)(ScriptTest *, LbrScript *, Error *);
        const char *result;
    } cases[] = {
        {"delete",
         [](ScriptTest *, LbrScript *h, Error *e) {
             h->Delete(e);
             return std::string();
         },
         "nothing to delete"},
        {"read", [](ScriptTest *t, LbrScript *h, Error *e) { return t->ReadAll(h, e); },
         "no revision 1.3 of //depot/a.c"},
        {"write",
         [](ScriptTest *t, LbrScript *h, Error *e) {
             t->WriteAll(h, "", e);
             return std::string();
         },
         "empty content refused"},
    };
    // The cases share one store, so their order matters: the refused write still leaves an empty
    // file behind, and a read after it would find that file and succeed.
    for (auto &c : cases) {
        Error e;
        std::unique_ptr<LbrScript> h(Handle(cmd));
        c.run(this, h.get(), &e);
        ASSERT_TRUE(e.CheckId(MsgLbrSvc::TriggerFailed)) << c.op << ": " << ErrorText(e);
        EXPECT_STREQ(e.FindArg(StrRef("trigger"))->Text(), "archive");
        EXPECT_STREQ(e.FindArg(StrRef("op"))->Text(), c.op);
        EXPECT_EQ(Result(e), c.result) << c.op;
    }
}

TEST_F(ScriptTest, LongOutputIsContentWhateverTheExitStatus) {
    // Both scripts exit with 1 and differ only in length: 5000 bytes come back as content without
    // an error, while 4095 bytes become the failure's text in full.
    Script("long.sh", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x\nexit 1\n");
    Script("short.sh", "#!/bin/sh\nhead -c 4095 /dev/zero | tr '\\0' y\nexit 1\n");
    Error e;
    std::unique_ptr<LbrScript> h(Handle(dir + "/long.sh %op%"));
    EXPECT_EQ(ReadAll(h.get(), &e), std::string(5000, 'x'));
    EXPECT_FALSE(e.Test());
    std::unique_ptr<LbrScript> s(Handle(dir + "/short.sh %op%"));
    ReadAll(s.get(), &e);
    ASSERT_TRUE(e.Test());
    EXPECT_EQ(Result(e), std::string(4095, 'y'));

    // A write trigger that answers at length while it reads does not block.
    Script("chatty.sh", "#!/bin/sh\nyes chatter | head -c 300000\ncat > /dev/null\n");
    Error w;
    std::unique_ptr<LbrScript> c(Handle(dir + "/chatty.sh %op%"));
    // The script prints 300000 bytes before it reads any of the 500000 sent. Both exceed a Linux
    // pipe's default capacity, so if the output were not taken in during the write, each side
    // would wait for the other.
    WriteAll(c.get(), std::string(500000, 'c'), &w);
    EXPECT_FALSE(w.Test());
}

TEST_F(ScriptTest, PassAndFailPrefixes) {
    Error e;
    std::unique_ptr<LbrScript> p(Handle("pass %file%#%rev%"));
    EXPECT_EQ(ReadAll(p.get(), &e), "pass //depot/a.c#1.3\n");
    // The answer is 21 bytes with its newline, so it fits ReadAll's default buffer of 100 but not
    // these 8.
    char small[8];
    p->Open(0, &e);
    EXPECT_EQ(p->Read(small, sizeof(small), &e), 0);   // does not fit: nothing
    WriteAll(p.get(), "ignored", &e);
    p->Delete(&e);
    EXPECT_EQ(p->ModTime(&e), 0);
    EXPECT_FALSE(e.Test());

    std::unique_ptr<LbrScript> f(Handle("fail %file% is archived offline"));
    for (const char *op : {"read", "write", "delete", "modtime"}) {
        // A new Error for each operation, so that one failure cannot satisfy the checks of the
        // next.
        Error fe;
        if (!strcmp(op, "read")) f->Open(0, &fe);
        else if (!strcmp(op, "write")) f->Open(1, &fe);
        else if (!strcmp(op, "delete")) f->Delete(&fe);
        else f->ModTime(&fe);
        ASSERT_TRUE(fe.CheckId(MsgLbrSvc::TriggerFailed)) << op;
        std::string msg = ErrorText(fe);
        EXPECT_NE(msg.find(std::string("archive ") + op + ": fail //depot/a.c is archived offline"), std::string::npos)
            << msg;
        if (!strcmp(op, "read") || !strcmp(op, "write")) { EXPECT_TRUE(fe.CheckId(MsgLbr::OpenFail)); }
    }
}

TEST_F(ScriptTest, FileNamesStayOneArgumentAndNeverReachAShell) {
    Script("args.sh", "#!/bin/sh\necho \"$#\"\nprintf '%s\\n' \"$@\"\n");
    // The quotes inside the name would split it in two if the command were cut into arguments
    // after substitution, and a shell would run the touch commands. The expected count of 3 covers
    // the operation, the whole name and the revision.
    const char *nasty = "//depot/a b\" \"c; touch INJECTED $(touch INJECTED2) `touch INJECTED3`";
    Error e;
    std::unique_ptr<LbrScript> h(Handle(dir + "/args.sh %op% \"%file%\" %rev%", nasty, "1.1"));
    std::string out = ReadAll(h.get(), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(out, std::string("3\nread\n") + nasty + "\n1.1\n");
    for (const char *f : {"INJECTED", "INJECTED2", "INJECTED3"}) EXPECT_NE(access(f, F_OK), 0);
}

TEST_F(ScriptTest, ProgramThatCannotStartFailsTheOpen) {
    Error e;
    std::unique_ptr<LbrScript> h(Handle(dir + "/missing-program %op%"));
    // The failure must show at Open itself, before any Read, with the cause kept in the message
    // beside OpenFail.
    EXPECT_EQ(h->Open(0, &e), 0);
    ASSERT_TRUE(e.Test());
    EXPECT_TRUE(e.CheckId(MsgLbr::OpenFail));
    std::string msg = ErrorText(e);
    EXPECT_NE(msg.find("Execution Failed"), std::string::npos) << msg;
}

}   // namespace
