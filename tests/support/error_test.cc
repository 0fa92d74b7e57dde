/*
 * Checks how an Error collects messages, prints them and survives being written out and read back.
 * A message is an ErrorId, which joins a code to a format, and the values streamed in after Set
 * fill the placeholders of that format. The ErrorId constants near the top serve most of the
 * tests, and Sample strings them into Errors of a chosen length. RoundTrip pairs each writer with
 * its reader, so one test can compare the result with the original in every form. The last tests
 * feed the readers cut and damaged data, which they must refuse or turn into something that still
 * prints.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/msgsupport.h"
#include "support/strdict.h"

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

std::string Fmt(const Error &e, int opts = Error::EF_PLAIN) {
    StrBuf out;
    e.Fmt(out, opts);
    return S(out);
}

// A dictionary that keeps repeated names, as a message being built does.
class ListDict : public StrDict {
public:
    // Kept in order of arrival. A name set twice has two entries, where SetVar on a StrBufDict
    // would replace the first.
    std::vector<std::pair<StrBuf, StrBuf>> vars;

protected:
    // The first entry of a repeated name wins. The pointer leads into the vector, so a later
    // SetVar may leave it dangling.
    StrPtr *VGetVar(const StrPtr &name) override {
        for (auto &v : vars)
            if (v.first == name) return &v.second;
        return nullptr;
    }
    void VSetVar(const StrPtr &name, const StrPtr &value) override { vars.emplace_back(StrBuf(name), StrBuf(value)); }
    void VRemoveVar(const StrPtr &) override {}
    // Hands out references to the stored texts, valid until the dictionary changes. Going through
    // the indexes shows repeated names that a lookup by name would hide.
    bool VGetVarX(int i, StrRef &name, StrRef &value) override {
        if (i < 0 || i >= (int)vars.size()) return false;
        name.Set(vars[(size_t)i].first);
        value.Set(vars[(size_t)i].second);
        return true;
    }
    void VClear() override { vars.clear(); }
};

// The last number given to ErrorOf is the count of different placeholders in the format. Quoted
// literals such as %'q9 help'% and the doubled percent sign do not count, so kHelp has 0 and kFile
// has 1.
const ErrorId kNoSuch = {ErrorOf(7, 1, E_FAILED, EV_EMPTY, 1), "[%argc% - no|No] such file(s)."};
const ErrorId kHelp = {ErrorOf(7, 2, E_WARN, EV_USAGE, 0), "See %'q9 help'% for more."};
const ErrorId kTwo = {ErrorOf(7, 3, E_INFO, EV_NONE, 2), "%depotFile% - %action%"};
const ErrorId kFile = {ErrorOf(7, 4, E_FATAL, EV_FAULT, 1), "Cannot open %depotFile%; 100%% sure."};
const ErrorId kUnknown = {ErrorOf(7, 5, E_FAILED, EV_UNKNOWN, 3),
                          "%type% '%name%' unknown - use '%command%' command to create it."};
// Only %depot% takes a value; the other two marks are literals, hence a count of 1.
const ErrorId kQuoted = {ErrorOf(7, 6, E_FAILED, EV_USAGE, 1), "Depot %'type'% for '%depot%' must be '%'stream'%'."};

}   // namespace

// In a group "[A|B]" the first part is used when its placeholder has a value, otherwise the
// second. With argc "//d/x" the first format gives "//d/x - no such file(s).", with argc empty or
// missing it gives "No such file(s).". The chosen part is then filled in itself, as the case with
// %b% in the second part shows.
TEST(ErrorFormat, PlaceholderTable) {
    struct Case {
        const char *fmt;
        const char *name;   // null: no argument at all
        const char *value;
        int opts;
        const char *want;
    } cases[] = {
        // clang-format off
        {"[%argc% - no|No] such file(s).", "argc", "//d/x", 0, "//d/x - no such file(s)."},
        {"[%argc% - no|No] such file(s).", "argc", "", 0, "No such file(s)."},
        {"[%argc% - no|No] such file(s).", nullptr, nullptr, 0, "No such file(s)."},
        {"See %'q9 help'%.", nullptr, nullptr, 0, "See q9 help."},
        {"See %'q9 help'%.", nullptr, nullptr, Error::EF_NOXLATE, "See %'q9 help'%."},
        {"100%% done", nullptr, nullptr, 0, "100% done"},
        {"%a%%%", "a", "7", 0, "7%"},
        {"x %unset% y", nullptr, nullptr, 0, "x  y"},
        {"[<%a%>|none]", "a", "v", 0, "<v>"},
        {"[%a%|none but %b%]", "b", "B", 0, "none but B"},
        // clang-format on
        {"[50%%|x]", nullptr, nullptr, 0, "[50%|x]"},          // doubled "%" is no placeholder
        {"line 5[ file %a%]", "a", "v", 0, "line 5 file v"},   // a group without "|"
        {"line 5[ file %a%]", nullptr, nullptr, 0, "line 5"},
        {"trailing %", nullptr, nullptr, 0, "trailing %"},
    };
    for (const Case &c : cases) {
        StrBufDict d;
        // A null name leaves the dictionary empty, so each placeholder in the format is unset.
        if (c.name) d.SetVar(c.name, c.value);
        StrBuf out;
        Error::FormatText(c.fmt, &d, out, c.opts);
        EXPECT_EQ(S(out), c.want) << c.fmt;
    }
}

// Values go to the placeholders in the order these appear in the format. Printing runs from the
// newest message to the oldest, while the indexes of ArgName count from the oldest, so message 1
// is the one set second.
TEST(ErrorFormat, ArgumentsFollowPlaceholdersAndMessagesPrintNewestFirst) {
    Error e;
    e.Set(kNoSuch) << "//d/x";
    e.Set(kTwo) << "//d/y"
                << "edit";
    e.Set(kFile) << "//d/z";
    // The last message is the most severe, so it decides both the severity and the generic code.
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), EV_FAULT);
    EXPECT_EQ(Fmt(e), "Cannot open //d/z; 100% sure.\n//d/y - edit\n//d/x - no such file(s).");
    EXPECT_EQ(S(*e.ArgName(1, 1)), "action");
    Error n;
    // The first number is the largest 64-bit unsigned value and would print as -1 if it were
    // treated as signed.
    n.Set(kTwo) << (size_t)18446744073709551615u << (int64_t)-5;
    EXPECT_EQ(Fmt(n), "18446744073709551615 - -5");
    StrDict *d = e.GetDict();
    EXPECT_EQ(S(*d->GetVar("depotFile")), "//d/y");   // first message using the name
}

// The newer message has two lines, so the table shows that the indent goes before each line and
// not just before each message. EF_NEWLINE adds a single newline at the very end.
TEST(ErrorFormat, FmtOptions) {
    Error e;
    e.Set(kTwo) << "a"
                << "add";
    e.Set(E_FAILED, "line one\nline two");
    struct {
        int opts;
        const char *want;
    } cases[] = {
        // clang-format off
        {Error::EF_PLAIN, "line one\nline two\na - add"},
        {Error::EF_NEWLINE, "line one\nline two\na - add\n"},
        {Error::EF_INDENT, "\tline one\n\tline two\n\ta - add"},
        {Error::EF_INDENT | Error::EF_NEWLINE, "\tline one\n\tline two\n\ta - add\n"},
        // clang-format on
    };
    for (auto &c : cases) EXPECT_EQ(Fmt(e, c.opts), c.want) << c.opts;
    Error h;
    h.Set(kHelp);
    // With EF_NOXLATE the literal marks stay in the text instead of being taken off.
    EXPECT_EQ(Fmt(h, Error::EF_NOXLATE), "See %'q9 help'% for more.");
}

TEST(ErrorSet, SeverityRisesOnlyAndEmptyErrorStartsAfresh) {
    Error e;
    e.Set(kFile) << "f";
    e.Set(kTwo) << "a"
                << "b";   // less severe: severity and generic stay
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), EV_FAULT);
    // An Error set back to E_EMPTY counts as unused, so the next Set begins at message 0. That is
    // why the count becomes 1 instead of 3 and the severity can drop from fatal to warning.
    e.SetSeverity(E_EMPTY);
    e.Set(kHelp);
    EXPECT_EQ(e.GetErrorCount(), 1);
    EXPECT_EQ(e.GetSeverity(), E_WARN);
    // A warning does not count as a failure for Test.
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(e.ArgCount(0), 0);
}

TEST(ErrorSet, TwentyMessagesKeepFirstNineteenAndTheLatest) {
    Error g;
    // Messages 0 to 18 stay where they are. Message 19 takes the last place, and each later one
    // replaces it, so 24 is what remains there.
    for (int i = 0; i < 25; ++i) g.Set(kTwo) << (int64_t)i << "add";
    ASSERT_EQ(g.GetErrorCount(), 20);
    EXPECT_EQ(S(*g.ArgValue(18, 0)), "18");
    EXPECT_EQ(S(*g.ArgValue(19, 0)), "24");
    // Six messages passed through this place; had their arguments piled up, there would be twelve.
    EXPECT_EQ(g.ArgCount(19), 2);   // the replaced message's arguments are gone
}

TEST(ErrorSet, ArgumentsAndBuiltTextsOutliveWhatTheyWereMadeFrom) {
    // The texts are freed and their memory reused before the Error is read
    // (under AddressSanitizer a kept reference is a use after free).
    Error e;
    {
        // Sixty-four characters are more than the usual std::string keeps inside itself, so the
        // text is on the heap and is really freed at the end of the block.
        std::string file(64, 'f');
        StrBuf action;
        action.Set("integrate from a branch with a long name");
        e.Set(kTwo) << StrRef(file.c_str()) << action;
        std::string text = std::string("built on the spot for ") + file;
        e.Set(E_WARN, text.c_str());
    }
    // Blocks of the same size are likely to land on the memory just freed and overwrite it with z,
    // which a kept reference would then print.
    std::vector<std::string> reuse(8, std::string(64, 'z'));
    EXPECT_EQ(Fmt(e), "built on the spot for " + std::string(64, 'f') + "\n" + std::string(64, 'f') +
                          " - integrate from a branch with a long name");
    Error copy(e);
    // The copy must not lean on the texts of the original, so the original is cleared before the
    // copy is read.
    e.Clear();
    EXPECT_EQ(Fmt(copy).substr(0, 22), "built on the spot for ");
}

TEST(ErrorSet, APlaceholderMetAgainIsTheSameArgument) {
    // clang-format off
    static constexpr ErrorId twice = {ErrorOf(7, 6, E_FAILED, EV_NONE, 2), "%a% then %a%[, with %b%|, alone]"};
    // clang-format on
    Error e;
    // The format names %a% twice, but "y" goes to %b%, the next name not yet filled. Without a
    // second value, %b% stays unset and the group takes its other part.
    e.Set(twice) << "x"
                 << "y";
    EXPECT_EQ(Fmt(e), "x then x, with y");
    ASSERT_EQ(e.ArgCount(0), 2);
    EXPECT_EQ(S(*e.ArgName(0, 1)), "b");
    Error f;
    f.Set(twice) << "x";
    EXPECT_EQ(Fmt(f), "x then x, alone");
}

TEST(ErrorSet, SysMessageNamesOperationAndPath) {
    Error e;
    // The error number is passed in, so the result does not hang on what earlier calls left in
    // errno. The last part of the expected text is the system's own wording for ENOENT.
    e.Sys("open", "/no/such", ENOENT);
    EXPECT_EQ(Fmt(e), "open: /no/such: No such file or directory");
    EXPECT_TRUE(e.CheckId(MsgSupport::SysError));
}

TEST(ErrorIds, MapIdLimitMessagesAndFmtIds) {
    static const ErrorId repl = {ErrorOf(7, 9, E_FAILED, EV_USAGE, 0), "replaced"};
    // The entry with code 0 and a null format ends the table; MapId stops there and returns null
    // if nothing matched.
    static const ErrorIdMap table[] = {{kHelp, repl}, {kTwo, kFile}, {{0, nullptr}, {0, nullptr}}};
    Error e;
    e.Set(kNoSuch) << "x";
    EXPECT_EQ(e.MapId(table), nullptr);
    // Adds a message whose id is in the table, and MapId now returns the second half of that pair,
    // kFile.
    e.Set(kTwo) << "a"
                << "b";
    ASSERT_NE(e.MapId(table), nullptr);
    EXPECT_EQ(e.MapId(table)->code, kFile.code);

    Error m;
    for (int i = 0; i < 12; ++i) m.Set(kTwo) << (int64_t)i << "x";
    // Twelve messages are cut to the first eight, so index 7 still holds "7" and asking for index
    // 8 gives null.
    m.LimitMessages();
    EXPECT_EQ(m.GetErrorCount(), 8);
    EXPECT_EQ(S(*m.ArgValue(7, 0)), "7");
    EXPECT_EQ(m.ArgValue(8, 0), nullptr);

    Error l;
    l.Set(kTwo) << "f"
                << "edit";
    // The value of lfmt0 is itself a format. It is filled from the arguments of the kTwo message,
    // action "edit" and depotFile "f", which gives "edit: f".
    l.Set(E_INFO, "%lfmt0%") << "%action%: %depotFile%";   // a localised format for message 1
    StrBuf out;
    l.FmtIds(1, out);
    EXPECT_EQ(S(out), "edit: f");
}

// ---- Marshalled forms -------------------------------------------------

namespace {

// An Error of n messages: literals, a shared placeholder name with
// different values, numbers and an empty argument.
Error Sample(int n) {
    Error e;
    for (int i = 0; i < n; ++i) {
        switch (i % 6) {
        // Only message 0 has a value here; messages 6, 12 and 18 carry an empty argument, which
        // must come back as present and empty.
        case 0: e.Set(kNoSuch) << (i ? "" : "//d/a"); break;
        // Shares the name depotFile with kFile below, and the number differs from one message of
        // this kind to the next.
        case 1: e.Set(kTwo) << "//d/b" << (int64_t)i; break;
        case 2: e.Set(kHelp); break;
        case 3: e.Set(kFile) << "//d/c"; break;
        case 4:
            e.Set(kUnknown) << "Client"
                            << "nosuch"
                            << "client";
            break;
        case 5: e.Set(kQuoted) << "//d"; break;
        }
    }
    return e;
}

// The format an older client (levels 54 to 76, and the binary form of
// levels 7 to 53) receives: the "%'...'%" quoting gone, placeholders kept.
std::string OldFormat(uint32_t code) {
    static const struct {
        const ErrorId &id;
        const char *old;
    } table[] = {
        {kNoSuch, "[%argc% - no|No] such file(s)."},
        {kTwo, "%depotFile% - %action%"},
        {kHelp, "See q9 help for more."},
        {kFile, "Cannot open %depotFile%; 100%% sure."},
        {kUnknown, "%type% '%name%' unknown - use '%command%' command to create it."},
        {kQuoted, "Depot type for '%depot%' must be 'stream'."},
    };
    for (const auto &t : table)
        if (t.id.code == code) return t.old;
    // Matches none of the formats above, so a code that came back changed fails the comparison.
    return "?";
}

// F1 and F1OLD use the same reader and differ only in the flag given to the writer.
enum Form { F0, F1, F1OLD, F2, FTEXT };

bool RoundTrip(Form f, const Error &in, Error &out) {
    StrBuf buf;
    // Sample repeats argument names across messages. A StrBufDict would keep just the last value
    // of each, so a dictionary that keeps repeats is needed.
    ListDict d;
    switch (f) {
    // The buffer and the dictionary are gone once the function returns, so whatever the caller
    // reads from out must be its own copy.
    case F0: in.Marshall0(buf); return out.UnMarshall0(buf);
    case F1: in.Marshall1(d, true); return out.UnMarshall1(d);
    case F1OLD: in.Marshall1(d, false); return out.UnMarshall1(d);
    case F2: in.Marshall2(buf); return out.UnMarshall2(buf);
    case FTEXT: in.MarshallText(buf); return out.UnMarshallText(buf);
    }
    return false;
}

}   // namespace

TEST(ErrorMarshall, EveryFormRoundTrips) {
    // No message, a single one, one of each kind, and a full Error.
    for (int n : {0, 1, 6, 20}) {
        Error in = Sample(n);
        for (Form f : {F0, F1, F1OLD, F2, FTEXT}) {
            SCOPED_TRACE(testing::Message() << "form " << f << " messages " << n);
            Error out;
            ASSERT_TRUE(RoundTrip(f, in, out));
            ASSERT_EQ(out.GetErrorCount(), n);
            EXPECT_EQ(out.GetSeverity(), in.GetSeverity());
            EXPECT_EQ(out.GetGeneric(), in.GetGeneric());
            EXPECT_EQ(Fmt(out), Fmt(in));
            for (int i = 0; i < n; ++i) {
                uint32_t code = in.GetId(i)->code;
                // The text form sends bits 24 to 27 of the code as zero, so they are cleared
                // before comparing.
                if (f == FTEXT) code &= ~(0xfu << 24);
                EXPECT_EQ(out.GetId(i)->code, code);
                // The newer forms carry the format unchanged, with its "%'...'%" marks; the older
                // ones carry it as OldFormat lists it.
                if (f == F1 || f == F2) { EXPECT_STREQ(out.GetId(i)->fmt, in.GetId(i)->fmt); }
                if (f == F0 || f == F1OLD) { EXPECT_EQ(std::string(out.GetId(i)->fmt), OldFormat(code)); }
                if (f == FTEXT) continue;   // arguments are folded into the texts
                ASSERT_EQ(out.ArgCount(i), in.ArgCount(i)) << i;
                for (int j = 0; j < in.ArgCount(i); ++j) {
                    EXPECT_EQ(S(*out.ArgName(i, j)), S(*in.ArgName(i, j)));
                    EXPECT_EQ(S(*out.ArgValue(i, j)), S(*in.ArgValue(i, j)));
                }
            }
        }
    }
}

// Written out field by field, because a round trip alone would not notice if writer and reader
// changed together. Severity, generic code and message count come first; each message then has its
// code, its format, the number of arguments and the arguments as pairs of name and value.
TEST(ErrorMarshall, BinaryLayoutIsFixed) {
    Error e;
    e.Set(kTwo) << "f"
                << "add";
    StrBuf b;
    e.Marshall2(b);
    StrBuf want;
    want.PutInt32(E_INFO);
    want.PutInt32(EV_NONE);
    want.PutInt32(1);
    want.PutInt32((int32_t)kTwo.code);
    want.PutString(StrRef(kTwo.fmt));
    want.PutInt32(2);
    want.PutString(StrRef("depotFile"));
    want.PutString(StrRef("f"));
    want.PutString(StrRef("action"));
    want.PutString(StrRef("add"));
    EXPECT_EQ(S(b), S(want));

    // The old form interleaves arguments and drops literal quoting.
    Error h;
    // This message has no arguments, so what differs from the newer form is the format text, which
    // has lost its literal marks.
    h.Set(kHelp);
    StrBuf b0, w0;
    h.Marshall0(b0);
    w0.PutInt32(E_WARN);
    w0.PutInt32(EV_USAGE);
    w0.PutInt32(1);
    w0.PutInt32((int32_t)kHelp.code);
    w0.PutString(StrRef("See q9 help for more."));
    w0.PutInt32(0);
    EXPECT_EQ(S(b0), S(w0));
}

TEST(ErrorMarshall, TextFormBytes) {
    Error e;
    e.Set(kFile) << "//d/50%";
    StrBuf b;
    e.MarshallText(b);
    // The fields are decimal texts, each closed by a NUL. The NULs are appended as single
    // characters because a literal passed as a C string would end at the first one.
    std::string want = "4";
    want += '\0';
    want += "33";
    want += '\0';
    want += "1";
    want += '\0';
    want += std::to_string(kFile.code & ~(0xfu << 24));
    want += '\0';
    want += "0";
    want += '\0';
    // The argument is already filled in, and its percent sign is doubled: the reader takes this
    // text as a format again, and doubled signs print as single ones.
    want += "Cannot open //d/50%%; 100%% sure.";
    want += '\0';
    EXPECT_EQ(S(b), want);
}

TEST(ErrorMarshall, MessageVariables) {
    Error e;
    e.Set(kHelp);
    e.Set(kTwo) << "f"
                << "add";
    StrBufDict d;
    e.Marshall1(d, false);
    EXPECT_EQ(S(*d.GetVar("code0")), std::to_string(kHelp.code));
    EXPECT_EQ(S(*d.GetVar("fmt0")), "See q9 help for more.");
    EXPECT_EQ(S(*d.GetVar("fmt1")), kTwo.fmt);
    // Arguments travel under their own names, without the message index that code and fmt carry.
    EXPECT_EQ(S(*d.GetVar("depotFile")), "f");
    EXPECT_EQ(S(*d.GetVar("action")), "add");

    // Arguments that would clash with the message variables are not sent.
    static const ErrorId clash = {ErrorOf(7, 5, E_FAILED, 0, 2), "%func% %code1%"};
    Error c;
    c.Set(clash) << "x"
                 << "y";
    ListDict l;
    c.Marshall1(l);
    // What remains is code0 and fmt0; neither argument was added.
    EXPECT_EQ(l.vars.size(), 2u);
}

// A peer may send any number of variables beside the messages: reading
// them must scale with their count (this took minutes when every name was
// compared with every earlier one).
TEST(ErrorMarshall, MessageVariablesAmongManyOthers) {
    ListDict d;
    d.SetVar("code0", std::to_string(kTwo.code).c_str());
    d.SetVar("fmt0", kTwo.fmt);
    for (int i = 0; i < 200000; ++i) d.SetVar(("other" + std::to_string(i)).c_str(), "v");
    // The arguments arrive after all the others and in the reverse order of the placeholders, yet
    // the text comes out right, because they are matched by name.
    d.SetVar("action", "edit");
    d.SetVar("depotFile", "//d/f");
    Error e;
    ASSERT_TRUE(e.UnMarshall1(d));
    StrBuf t;
    e.Fmt(t, 0);
    EXPECT_EQ(S(t), "//d/f - edit");
}

// A relay judges a message by its severity alone: read from the codes, it
// is what reading the whole message gives, whatever the message holds.
TEST(ErrorMarshall, SeverityFromTheCodesAlone) {
    // Only the severity varies between these codes; the other parts are fixed.
    auto code = [](int sev) { return std::to_string(ErrorCode(sev, 0, 0, 1, 2)); };
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> vars;
    } cases[] = {
        {"none", {{"data", "x"}}},
        {"info", {{"code0", code(E_INFO)}, {"fmt0", "a"}}},
        {"worstOfSeveral",
         {{"code0", code(E_INFO)},
          {"fmt0", "a"},
          {"code1", code(E_FATAL)},
          {"fmt1", "b"},
          {"code2", code(E_WARN)},
          {"fmt2", "c"}}},
        {"stopsAtAGap", {{"code0", code(E_WARN)}, {"fmt0", "a"}, {"code2", code(E_FATAL)}, {"fmt2", "b"}}},
        {"codeWithoutFormat", {{"code0", code(E_INFO)}, {"fmt0", "a"}, {"code1", code(E_FATAL)}}},
        {"damagedCode", {{"code0", code(E_INFO)}, {"fmt0", "a"}, {"code1", "12x"}, {"fmt1", "b"}}},
        {"topBits", {{"code0", "4294967295"}, {"fmt0", "a"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListDict d;
        for (const auto &[n, v] : c.vars) d.SetVar(n.c_str(), v.c_str());
        Error whole;
        // The result is not looked at, since some cases hold damaged data. What counts is the
        // severity the whole reading leaves behind, refused or not.
        whole.UnMarshall1(d);
        EXPECT_EQ(Error::MarshalledSeverity(d), whole.GetSeverity());
    }
    // Past the twentieth message nothing is read.
    ListDict many;
    // Goes one past the limit on purpose. The message beyond it is the only fatal one, so a reader
    // that went too far would report E_FATAL.
    for (int i = 0; i <= Error::MaxIds; ++i) {
        many.SetVar(("code" + std::to_string(i)).c_str(), code(i == Error::MaxIds ? E_FATAL : E_INFO).c_str());
        many.SetVar(("fmt" + std::to_string(i)).c_str(), "m");
    }
    Error whole;
    whole.UnMarshall1(many);
    EXPECT_EQ(Error::MarshalledSeverity(many), whole.GetSeverity());
    // Compared with a fixed value as well, since the two readers could otherwise agree on the same
    // wrong answer.
    EXPECT_EQ(Error::MarshalledSeverity(many), E_INFO);
}

TEST(ErrorMarshall, ReadersRefuseBrokenTexts) {
    Error in = Sample(20);
    StrBuf b2, b0, bt;
    in.Marshall2(b2);
    in.Marshall0(b0);
    in.MarshallText(bt);
    // Every truncation fails cleanly.
    for (const StrBuf *b : {&b2, &b0, &bt}) {
        // The step keeps this to at most 97 cuts for each form, starting with an empty text and
        // stopping short of the full one.
        for (int n = 0; n < b->Length(); n += (b->Length() / 97) + 1) {
            StrRef cut(b->Text(), n);
            Error out;
            bool ok = b == &b2 ? out.UnMarshall2(cut) : b == &b0 ? out.UnMarshall0(cut) : out.UnMarshallText(cut);
            EXPECT_FALSE(ok) << n;
            EXPECT_TRUE(out.CheckId(MsgSupport::BadErrorData));
        }
    }
    // More than 20 messages, a huge argument count, a bad severity.
    StrBuf bad;
    bad.PutInt32(3);
    bad.PutInt32(1);
    // One more than the twenty messages an Error can hold.
    bad.PutInt32(21);
    Error out;
    EXPECT_FALSE(out.UnMarshall2(bad));
    StrBuf huge;
    huge.PutInt32(3);
    huge.PutInt32(1);
    huge.PutInt32(1);
    huge.PutInt32(1);
    huge.PutString(StrRef("x"));
    // Claims more than two thousand million arguments while no bytes follow, so the count must not
    // be believed before the data bears it out.
    huge.PutInt32(0x7fffffff);
    EXPECT_FALSE(out.UnMarshall2(huge));
    StrBuf sev;
    // The severity is out of range, although the rest describes a valid Error without messages.
    sev.PutInt32(9);
    sev.PutInt32(0);
    sev.PutInt32(0);
    EXPECT_FALSE(out.UnMarshall2(sev));
}

TEST(ErrorMarshall, ReadersSurviveDamagedBytes) {
    Error in = Sample(20);
    StrBuf forms[3];
    in.Marshall2(forms[0]);
    in.Marshall0(forms[1]);
    in.MarshallText(forms[2]);
    // A fixed seed gives the same damage on each run, so a failure can be repeated. The arithmetic
    // is unsigned, where wrapping round is well defined.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int f = 0; f < 3; ++f) {
        for (int round = 0; round < 2000; ++round) {
            StrBuf b(forms[f]);
            // Four bytes are overwritten in a fresh copy, so the damage does not build up from
            // round to round. It may fall inside a text and do no harm, which is why both results
            // of the reader are accepted below.
            for (int k = 0; k < 4; ++k) b.Text()[next() % (uint32_t)b.Length()] = (char)(next() >> 16);
            Error out;
            bool ok = f == 0 ? out.UnMarshall2(b) : f == 1 ? out.UnMarshall0(b) : out.UnMarshallText(b);
            StrBuf text;
            out.Fmt(text);   // whatever came back formats
            if (!ok) { EXPECT_TRUE(out.CheckId(MsgSupport::BadErrorData)); }
            EXPECT_LE(out.GetErrorCount(), Error::MaxIds);
        }
    }
}

TEST(ErrorMarshall, CopiesOwnTheirTexts) {
    Error copy;
    {
        Error e;
        StrBuf b;
        Sample(3).Marshall2(b);
        ASSERT_TRUE(e.UnMarshall2(b));
        // The source Error and the buffer it was read from both end with this block, so the copy
        // is read after they are gone.
        copy = e;
    }
    EXPECT_EQ(Fmt(copy), Fmt(Sample(3)));
    Error again(copy);
    EXPECT_EQ(Fmt(again), Fmt(copy));
}
