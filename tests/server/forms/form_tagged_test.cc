// Tagged output with a field selection and a row filter, over a request
// handler talking to a peer: which rows and variables reach the client.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "server/frame/rhtagged.h"
#include "tests/server/rh_helper.h"

namespace {

using Row = std::map<std::string, std::string>;

class TaggedTest : public ::testing::Test {
protected:
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;
    void SetUp() override { rh.reset(fx.NewHandler(&peer)); }

    // Emits the rows through an RhTagged with the selection and filter;
    // the rows the client got, and the error of the set-up or the check.
    std::vector<Row> Run(const std::vector<Row> &rows, const char *fields, const char *filter,
                         std::string *error = nullptr) {
        RhTagged t(rh.get());
        Error e;
        if (fields) {
            StrBuf f(fields);
            if (t.SetFields(f)) e.Set(E_FAILED, "empty fields");
        }
        if (filter && !e.Test()) t.SetFilter(StrRef(filter), &e);
        if (!e.Test()) {
            for (const Row &r : rows) {
                for (const auto &[k, v] : r) t.SetVar(StrRef(k.c_str()), StrRef(v.c_str()));
                t.Emit("client-FstatInfo");
            }
            t.CheckFields(&e);
        }
        if (error) *error = ErrorText(e);
        rh->SetVar("end", "1");
        rh->Invoke("client-End");
        rh->FlushTransport();
        std::vector<Row> got;
        WireMsg m;
        while (peer->Receive(&m, 2000) && m.func != "client-End") {
            if (m.func != "client-FstatInfo") continue;
            Row r;
            for (const auto &v : m.vars)
                if (v.first != "func") r[v.first] = v.second;
            got.push_back(r);
        }
        return got;
    }
};

const std::vector<Row> files = {
    // clang-format off
    {{"depotFile", "//depot/a"}, {"headRev", "2"}, {"headType", "text"}},
    {{"depotFile", "//depot/abc/b"}, {"headRev", "10"}, {"headType", "binary"}},
    {{"depotFile", "//other/c"}, {"headRev", "4"}},
    {{"depotFile", "//depot/d"}, {"headRev", "7"}, {"headType", "text"}},
    // clang-format on
};

std::vector<std::string> Files(const std::vector<Row> &rows) {
    std::vector<std::string> out;
    for (const Row &r : rows) {
        auto it = r.find("depotFile");
        out.push_back(it == r.end() ? "-" : it->second);
    }
    return out;
}

TEST_F(TaggedTest, FilterTable) {
    struct Case {
        const char *filter;
        std::vector<std::string> want;
    } cases[] = {
        {"headRev>3", {"//depot/abc/b", "//other/c", "//depot/d"}},   // 10 passes: numbers as numbers
        // clang-format off
        {"headRev<=4", {"//depot/a", "//other/c"}},
        {"headRev=10", {"//depot/abc/b"}},
        {"depotFile=//depot/...", {"//depot/a", "//depot/abc/b", "//depot/d"}},
        {"depotFile=//depot/*", {"//depot/a", "//depot/d"}},
        {"depotFile~=abc", {"//depot/abc/b"}},
        // clang-format on
        {"depotFile~=\\^//other", {"//other/c"}},   // operators quoted in words
        // clang-format off
        {"^headType", {"//other/c"}},
        {"headType", {"//depot/a", "//depot/abc/b", "//depot/d"}},
        {"headType=text | headRev=4", {"//depot/a", "//other/c", "//depot/d"}},
        {"headType=text ^headRev=2", {"//depot/d"}},
        {"rowNumber<=2 headRev>3", {"//depot/abc/b", "//other/c"}},
        {"rowNumber=3", {"//other/c"}},
        // clang-format on
        {"headType>a", {}},   // orders are for numbers only
        {"nosuchfield=1", {}},
        {"headRev~=1", {}},   // numbers compare as numbers, also with ~=
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(Files(Run(files, nullptr, c.filter, &err)), c.want) << c.filter;
        EXPECT_EQ(err, "") << c.filter;
    }
}

TEST_F(TaggedTest, SelectionSendsOnlyTheNamedFields) {
    std::vector<Row> got = Run(files, "depotFile,headRev", "headRev>3");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Row{{"depotFile", "//depot/abc/b"}, {"headRev", "10"}}));

    // A row without a selected field still goes out, empty.
    got = Run({{{"other", "x"}}, {{"headRev", "1"}}}, "headRev", nullptr);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].empty());

    // The filter sees fields that are not sent.
    EXPECT_EQ(Run(files, "depotFile", "headType=binary").size(), 1u);
}

TEST_F(TaggedTest, UnknownSelectedField) {
    std::string err;
    Run(files, "depotFile bogus", nullptr, &err);
    EXPECT_EQ(err, "");
    Run(files, "bogus", nullptr, &err);
    EXPECT_EQ(err, "Field bogus doesn't exist.");
    Run({}, "bogus", nullptr, &err);
    EXPECT_EQ(err, "") << "no row, no complaint";
}

TEST_F(TaggedTest, EmptySelection) {
    RhTagged t(rh.get());
    for (const char *text : {"", " , ,", "  "}) {
        StrBuf f(text);
        EXPECT_TRUE(t.SetFields(f)) << "[" << text << "]";
    }
    StrBuf f("a");
    EXPECT_FALSE(t.SetFields(f));

    // Only separators: rows go out with nothing in them.
    StrBuf none(" ,");
    t.SetFields(none);
    t.SetVar("depotFile", "//depot/a");
    t.Emit("client-FstatInfo");
    rh->FlushTransport();
    WireMsg m;
    do ASSERT_TRUE(peer->Receive(&m, 2000));
    while (m.func == "protocol");
    EXPECT_EQ(m.func, "client-FstatInfo");
    EXPECT_EQ(m.Get("depotFile"), nullptr);
}

TEST_F(TaggedTest, BadFilters) {
    std::string err;
    EXPECT_TRUE(Run(files, nullptr, "(headRev>3", &err).empty());
    EXPECT_NE(err.find("Expression parse error"), std::string::npos) << err;
    // Every expression is compiled at once, not only a lone one.
    EXPECT_TRUE(Run(files, nullptr, "headRev>1 depotFile~=a\\(b", &err).empty());
    EXPECT_NE(err.find("Bad regular expression 'a(b'"), std::string::npos) << err;
}

TEST_F(TaggedTest, CostlyExpressionGivesUpInsteadOfStalling) {
    std::string value(40, 'x');
    value += "!y";   // a y there, so no shortcut finds it missing
    std::string err;
    std::vector<Row> got = Run({{{"desc", value}}, {{"desc", "xxy"}}}, nullptr, "desc~=\\(x+x+\\)+y", &err);
    ASSERT_EQ(got.size(), 1u) << "the row the pattern could decide";
    EXPECT_EQ(got[0].at("desc"), "xxy");
    EXPECT_EQ(err, "Filter pattern '(x+x+)+y' is too costly to evaluate.");
}

TEST_F(TaggedTest, DeeplyNestedFilter) {
    std::string f;
    for (int i = 0; i < 20000; ++i) f += "^";
    f += "headType";
    // An even number of negations: the rows that have the field.
    EXPECT_EQ(Run(files, nullptr, f.c_str()).size(), 3u);
}

}   // namespace
