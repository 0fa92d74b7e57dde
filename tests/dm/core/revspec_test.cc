// Revision specifiers: the tokenizer's accepted and unintelligible forms,
// operators and ranges by argument syntax, name resolution (labels,
// clients, automatic labels, change identities, shelves, references) and
// the limits on count and nesting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dm/dmrevspec.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "tests/dm/fileargs_helper.h"

namespace {

// The position in the list is the operator's number, so the order must match the operator values.
// A number outside 0 to 4 gives "?" and does not read past the array.
const char *OpText(int op) {
    static const char *const ops[] = {"=", ">=", ">", "<=", "<"};
    return op >= 0 && op <= 4 ? ops[op] : "?";
}

// "R" hasRange, "H" limitToHead, "S<n>" hasShelve, then per entry the
// kind, the operator and the value.
std::string Summary(const DmLimitRev &l) {
    // Builds a compact text that a table can compare in one string. For example, "f#2,#5" gives "R
    // 1>=2 1<=5": a range, then kind 1 with at least 2 and kind 1 with at most 5.
    std::string s;
    if (l.HasRange()) s += "R ";
    if (l.LimitToHead()) s += "H ";
    if (l.HasShelve()) s += "S" + std::to_string(l.HasShelve()) + " ";
    for (int i = 0; i < l.Count(); i++) {
        const DmRevLimit *r = l.Get(i);
        s += std::to_string(r->kind) + OpText(r->op);
        // Kinds without a case here, dates among them, print no value. That is why f@now can be
        // expected as "3<=" whatever the clock says.
        switch (r->kind) {
        case DmRevLimit::Revision: s += std::to_string(r->revKey.RErev); break;
        case DmRevLimit::Change:
        case DmRevLimit::Pending:
        case DmRevLimit::Shelved:
        case DmRevLimit::Promoted: s += std::to_string(r->revKey.REchange); break;
        case DmRevLimit::Action: s += std::to_string(r->revKey.REaction); break;
        case DmRevLimit::Reference: s += r->ref.Text(); break;
        case DmRevLimit::Label:
        case DmRevLimit::AutoLabel:
        case DmRevLimit::Client: s += r->name.Text(); break;
        default: break;
        }
        // An automatic label with a view carries limits of its own, printed in parentheses by the
        // same function, as in "5=nest(2<=5)".
        if (r->nested) s += "(" + Summary(*r->nested) + ")";
        s += " ";
    }
    // Removes the space after the last item. An empty summary must be skipped, since pop_back on
    // an empty string is undefined.
    if (!s.empty()) s.pop_back();
    return s;
}

// Googletest makes a new fixture object for each test, so labels or server settings added by one
// test do not reach another.
class RevSpec : public ::testing::Test {
protected:
    void SetUp() override {
        // The name "edge" is what client bindings are compared with, and it appears in the error
        // for the client bound to "other".
        f.dm->SetServerId(Dm::DM_LOCAL_OPENS, StrRef("edge"));
        f.AddDepot("depot");
        f.AddClient("ws", "/home/ws", {"//depot/... //ws/..."});
        // Three kinds of client: ws is usable, uc counts as unloaded through its 'C', and bound
        // belongs to a different server.
        f.AddClient("uc", "/home/uc", {}, "", 'C');
        f.AddClient("bound", "/home/b", {}, "", 'c', "other");
        f.AddLabel("rel");
        // Three automatic labels. Auto5 has no view, so it turns into the plain limit "2<=5"; nest
        // has one and stays a label with nested limits; self names itself and must run into the
        // nesting limit.
        f.AddLabel("auto5", "@5");
        f.AddLabel("nest", "@5", {"//depot/a/..."});
        f.AddLabel("self", "@self", {"//depot/..."});
        // The second argument is the state of the change: 7 is found as pending and 8 as shelved
        // by the cases below. Change 9 also has the identity "abc", by which f@abc resolves to it.
        f.AddChange(5, 1);
        f.AddChange(7, 0);
        f.AddChange(8, 2);
        f.AddChange(9, 1, "ws", "abc");
        f.Start("ws", "/home/ws");
    }

    // The error text (empty when none), the limits and the path length of
    // one argument.
    std::string Parse(const char *arg, int syntax, std::string *summary = nullptr, int *argLength = nullptr) {
        // A new bundle is made per call, so limits of an earlier argument cannot show up in the
        // summary. Errors from making the bundle are checked first, to keep them apart from those
        // of the parse.
        Error e;
        auto args = f.Bundle(PB_LIST, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        args->ParseRevision(StrRef(arg), syntax, &e);
        if (summary) *summary = Summary(args->Limits());
        if (argLength) *argLength = args->ArgLength();
        return ErrorText(e);
    }

    FileArgsFixture f;
};

// One argument under one syntax. The summary is ignored when an error is expected.
struct Case {
    const char *arg;
    int syntax;
    const char *error;     // "" when it parses
    const char *summary;   // when it parses
};

}   // namespace

TEST_F(RevSpec, Table) {
    // The same text can mean different limits by syntax: f#3 is "=3" under 7 and 9 but "<=3" under
    // 8, and f@3 is "<=3" under 7 and 8 but "=3" under 9. In a list the first item becomes ">="
    // and the later ones "<="; two equal changes, as in f@5,@5, collapse into one "=". Six items
    // pass and a seventh is refused.
    const Case cases[] = {
        // Bare values by syntax.
        // clang-format off
        {"f#3", 7, "", "1=3"},
        {"f#3", 8, "", "1<=3"},
        {"f#3", 9, "", "1=3"},
        {"f@3", 7, "", "2<=3"},
        {"f@3", 8, "", "2<=3"},
        {"f@3", 9, "", "2=3"},
        {"f#none", 7, "", "1=0"},
        {"f@default", 7, "", "2<=0"},
        {"f#add", 7, "", "12=0"},
        {"f#delete", 7, "", "12=2"},
        // clang-format on
        // Ranges and operators.
        // clang-format off
        {"f#2,#5", 7, "", "R 1>=2 1<=5"},
        {"f#2,5", 7, "", "R 1>=2 1<=5"},
        {"f@5,@5", 7, "", "R 2=5"},
        {"f@4,@5", 7, "", "R 2>=4 2<=5"},
        {"f#>3", 7, "", "R 1>3"},
        {"f@<=3", 7, "", "R 2<=3"},
        {"f#1,#2,#3", 7, "", "R 1>=1 1<=2 1<=3"},
        {"f#1,#2,#3,#4,#5,#6", 7, "", "R 1>=1 1<=2 1<=3 1<=4 1<=5 1<=6"},
        {"f#head", 7, "", "H 11="},
        {"f#<=head", 7, "", "R H 11<="},
        // clang-format on
        // Unintelligible forms.
        // clang-format off
        {"#", 7, "Unintelligible revision specification ''.", ""},
        {"f#", 7, "Unintelligible revision specification ''.", ""},
        {"f@", 7, "Unintelligible revision specification ''.", ""},
        {"f#1#2", 7, "Unintelligible revision specification '1#2'.", ""},
        {"f#1,", 7, "Unintelligible revision specification '1'.", ""},
        {"f#1,,#2", 7, "Unintelligible revision specification '1'.", ""},
        {"f#1,#", 7, "Unintelligible revision specification '#'.", ""},
        {"f##1", 7, "Unintelligible revision specification ''.", ""},
        {"f@x@y", 7, "Unintelligible revision specification 'x@y'.", ""},
        {"f@@main", 7, "Unintelligible revision specification '@main'.", ""},
        // clang-format on
        // Counts and relative operations.
        // clang-format off
        {"f#1,#2,#3,#4,#5,#6,#7", 7, "Too many revision specifications (max 6).", ""},
        {"f#>head", 7, "Can't yet do relative operations on '>head'.", ""},
        {"f#>add", 7, "Can't yet do relative operations on '>add'.", ""},
        {"f#x", 7, "Invalid revision number 'x'.", ""},
        // clang-format on
        // Where revisions or ranges may not stand.
        // clang-format off
        {"f#3", 0, "A revision specification (# or @) cannot be used here.", ""},
        {"f#3", 1, "A revision specification (# or @) cannot be used here.", ""},
        {"f#1,#3", 6, "A revision range cannot be used here.", ""},
        {"f#1,#3", 10, "A revision range cannot be used here.", ""},
        // clang-format on
        // Dates.
        // clang-format off
        {"f@now", 7, "", "3<="},
        {"f@2020/01/02", 7, "", "3<="},
        {"f@2020/01/02:03:04:05", 7, "", "3<="},
        // clang-format on
        // Names.
        // clang-format off
        {"f@rel", 7, "", "4=rel"},
        {"f@ws", 7, "", "9=ws"},
        {"f@abc", 7, "", "2<=9"},
        {"f@auto5", 7, "", "2<=5"},
        {"f@nest", 7, "", "5=nest(2<=5)"},
        {"f@nosuch", 7, "Invalid changelist/client/label/date '@nosuch'.", ""},
        {"f@>nosuch", 7, "Invalid changelist/client/label/date '@>nosuch'.", ""},
        {"f@=", 7, "Invalid changelist/client/label/date '@='.", ""},
        {"f@uc", 7, "Client uc has been unloaded, and must be reloaded to be used.", ""},
        {"f@bound", 7, "Client 'bound' is restricted to use on server 'other', not on server 'edge'.", ""},
        {"f@self", 7, "Too many automatic labels (label 'self' may refer to itself).", ""},
        // clang-format on
        // Pending and shelved changes.
        // clang-format off
        {"f@=7", 7, "Can't use a pending changelist number for this command.", ""},
        {"f@=7", 10, "", "13=7"},
        {"f@=8", 11, "", "S1 14=8"},
        {"f@=8", 12, "", "S1 14=8"},
        {"f@=5", 11, "", "R 2=5"},
        // clang-format on
        // Graph forms.
        // clang-format off
        {"f@@main", 13, "", "16=main"},
        {"f@ref@main", 14, "", "16=main"},
        {"f@nosuch", 15, "", "16=nosuch"},
        {"f#head", 13, "", "H 11="},
        {"f#have", 13, "", "10="},
        {"f#0", 13, "", "1=0"},
        {"f#3", 13, "Unexpected argument syntax - #3", ""},
        {"f@5", 13, "Unexpected argument syntax - @5", ""},
        {"f@rel", 13, "Unexpected argument syntax - @rel", ""},
        {"f@ws", 14, "Unexpected argument syntax - @ws", ""},
        {"f#add", 15, "Unexpected argument syntax - #add", ""},
        // clang-format on
    };
    for (const Case &c : cases) {
        std::string summary;
        const std::string err = Parse(c.arg, c.syntax, &summary);
        // The syntax is part of the failure text because the same argument occurs under several of
        // them.
        EXPECT_EQ(err, c.error) << c.arg << " syntax " << c.syntax;
        if (!*c.error) { EXPECT_EQ(summary, c.summary) << c.arg << " syntax " << c.syntax; }
    }
}

// The length counts the characters before the first # or @. A comma before that marker belongs to
// the path, so "//depot/a,b" has 11 characters and "a,b@3" has 3, while "@3" has an empty path.
TEST_F(RevSpec, PathPartEndsAtTheFirstMarker) {
    const struct {
        const char *arg;
        int length;
    } cases[] = {{"//depot/a,b", 11}, {"//depot/a#3", 9}, {"//depot/a@5,@6", 9}, {"a,b@3", 3}, {"@3", 0}};
    for (const auto &c : cases) {
        int length = -1;
        EXPECT_EQ(Parse(c.arg, 7, nullptr, &length), "") << c.arg;
        EXPECT_EQ(length, c.length) << c.arg;
    }
}

TEST_F(RevSpec, AutomaticLabelChainsNestTenDeep) {
    // Each label's Revision names the next; the last one a change.
    auto chain = [&](const std::string &prefix, int n) {
        for (int i = 0; i < n; i++) {
            // With prefix "ok" and 11 labels this makes ok0 to ok10, where ok0 names @ok1 and so
            // on until ok10 names @5. The labels have a view, so they nest and are not replaced by
            // a plain limit.
            std::string name = prefix + std::to_string(i);
            std::string next = i + 1 < n ? "@" + prefix + std::to_string(i + 1) : "@5";
            f.AddLabel(name.c_str(), next.c_str(), {"//depot/..."});
        }
    };
    // Eleven labels are the longest chain that still parses: the first one and ten below it.
    // Twelve are one too many.
    chain("ok", 11);
    chain("deep", 12);
    std::string summary;
    EXPECT_EQ(Parse("f@ok0", 7, &summary), "");
    // One opening parenthesis per label, so 11 shows that the whole chain was followed to its end.
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '('), 11) << summary;
    // The message names the label at which the limit was passed, the twelfth. This chain has no
    // loop, so the limit is one of depth and not a search for cycles.
    EXPECT_EQ(Parse("f@deep0", 7), "Too many automatic labels (label 'deep11' may refer to itself).");
}

// Syntax 5 appends an entry of kind 6 after whatever the argument gave, even when it gave nothing.
// The entry counts towards the maximum of six, so six revisions that parse under syntax 7 are too
// many here.
TEST_F(RevSpec, SyntaxFiveAddsTheRevisionListAfterTheArgument) {
    std::string summary;
    EXPECT_EQ(Parse("//depot/...", 5, &summary), "");
    EXPECT_EQ(summary, "6=");
    EXPECT_EQ(Parse("//depot/...#3", 5, &summary), "");
    EXPECT_EQ(summary, "1=3 6=");
    EXPECT_EQ(Parse("f#1,#2,#3,#4,#5,#6", 5), "Too many revision specifications (max 6).");
}

TEST_F(RevSpec, TemporaryLabelsComeBeforeDomains) {
    // The fixture already has a stored label "rel", which gives "4=rel" in the table test. The
    // temporary one of the same name must win, shown by kind 7.
    f.services->AddTemporaryLabel(StrRef("rel"), new DbArray(*GetSchemas().label));
    std::string summary;
    EXPECT_EQ(Parse("f@rel", 7, &summary), "");
    EXPECT_EQ(summary, "7=");
    Error e;
    f.services->DropTemporaryLabel(StrRef("rel"), &e);
    EXPECT_FALSE(e.Test());
    // The second drop finds nothing and must report it; the first has just been checked to succeed
    // with the same Error.
    f.services->DropTemporaryLabel(StrRef("rel"), &e);
    EXPECT_EQ(ErrorText(e), "Temporary label 'rel' doesn't exist.");
}

TEST_F(RevSpec, ClientHaveTableOnAServerWithBoundClients) {
    // This client is bound to "edge", the server the test runs as, so it is usable where the
    // client bound to "other" is refused.
    f.AddClient("here", "/home/h", {}, "", 'c', "edge");
    f.services->SetServerServices(DmServices::SVC_BOUND_CLIENTS);
    f.dm->SetServerId(0, StrRef("edge"));
    Error e;
    auto args = f.Bundle(PB_LIST, &e);
    args->ParseRevision(StrRef("f@here"), 7, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // A client bound to this server has its have rows in TBL_HAVE_RP, while the unbound ws keeps
    // them in TBL_HAVE.
    EXPECT_EQ(args->Limits().Get(0)->haveTable, TBL_HAVE_RP);
    // The bundle is used a second time, and entry 0 is now that of ws: a new parse replaces the
    // earlier limits and does not add to them.
    args->ParseRevision(StrRef("f@ws"), 7, &e);
    EXPECT_EQ(args->Limits().Get(0)->haveTable, TBL_HAVE);
    // The view of ws maps //depot/... to //ws/..., and just the client side is expected in the
    // map.
    EXPECT_EQ(FaMapLines(args->Limits().Get(0)->map.get()), std::vector<std::string>{" //ws/..."});
}

TEST_F(RevSpec, CeilingAndDump) {
    DmLimitRev l;
    l.Reset(nullptr, nullptr, 7);
    // Two ceilings in a row leave a single entry. The dump shows it as "2,3", kind 2 with operator
    // 3, which OpText writes as "<=". A ceiling sets none of the three flags.
    l.SetCeiling(40);
    l.SetCeiling(50);
    StrBuf d;
    l.Dump(d);
    EXPECT_STREQ(d.Text(), "DmLimitRev hasRange/limitToHead/hasShelve 0/0/0: 2,3 \n");
}
