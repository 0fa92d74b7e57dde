// The typemap form's data and manager: lines in and out, saving.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/dbarray.h"
#include "dm/dmtypemap.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "tests/dm/dm_helper.h"

namespace {

// Runs typemap form text through the type map manager on a fixture database and checks the
// messages and the lines that end up stored. Save() parses, validates and stores a form; Show()
// loads what is stored and formats it again, so a test can compare text in with text out. The
// helpers and tests share one Error, which Save() clears once it has taken the text.
struct TypeMapTest : ::testing::Test {
    DmFixture f;
    Error e;
    // Declared after f, so it is destroyed first, while the Dm it was given still exists.
    std::unique_ptr<DmTypeMapMgr> mgr;

    void SetUp() override {
        mgr = std::make_unique<DmTypeMapMgr>(f.dm.get(), nullptr, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Parses the form text (with checks) and saves it; the messages.
    std::string Save(const std::string &text, int *result = nullptr) {
        std::unique_ptr<SpecData> d(mgr->MakeSpecData(false, false, &e));
        mgr->GetSpec()->ParseForm(StrRef(text.c_str()), d.get(), &e, true);
        // Each stage runs only if the one before left no error, so a form that fails to parse or
        // validate is never stored and reports 0. Success messages such as "Typemap saved." come
        // back through the same Error.
        if (!e.Test()) mgr->Validate(d.get(), &e);
        int r = e.Test() ? 0 : mgr->Save(d.get(), &e);
        if (result) *result = r;
        std::string out = ErrorText(e);
        e.Clear();
        return out;
    }
    std::string Show() {
        std::unique_ptr<SpecData> d(mgr->MakeSpecData(false, true, &e));
        mgr->Load(nullptr, d.get(), &e);
        StrBuf text;
        mgr->GetSpec()->Format(d.get(), text);
        return text.Text();
    }
};

TEST_F(TypeMapTest, LinesRoundTripWithTheirMarks) {
    int saved = 0;
    EXPECT_EQ(Save("TypeMap:\n\tbinary+F //depot/....zip\n\ttext -//depot/x/...\n", &saved), "Typemap saved.");
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(Show(), "TypeMap:\n\tbinary+F //depot/....zip\n\ttext -//depot/x/...\n\n");

    // The path is the depot side, so a path translates to its type.
    std::unique_ptr<ViewMap> map(f.dm->GetView(StrRef("typemap"), &e));
    ASSERT_TRUE(map);
    StrBuf type;
    ASSERT_TRUE(map->Translate(LHS, StrRef("//depot/a/b.zip"), type));
    EXPECT_EQ(type, StrRef("binary+F"));
    // The .zip line matches this path as well; the exclusion wins because it stands later in the
    // map.
    EXPECT_FALSE(map->Translate(LHS, StrRef("//depot/x/y.zip"), type)) << "the excluded path";

    EXPECT_EQ(Save("TypeMap:\n\tbinary+F //depot/....zip\n\ttext -//depot/x/...\n", &saved), "Typemap not changed.");
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(Save("TypeMap:\n\ttext -//depot/x/...\n", &saved), "Typemap saved.");
    EXPECT_EQ(Show(), "TypeMap:\n\ttext -//depot/x/...\n\n");
}

TEST_F(TypeMapTest, BadLinesFail) {
    struct Case {
        const char *line;
        const char *message;   // a part of it
    } cases[] = {
        // clang-format off
        {"\tnosuch //depot/...", "nosuch"},
        {"\ttext //depot/a@b", "Revision chars (@, #) not allowed"},
        {"\ttext", "Wrong number of words for field 'TypeMap'."},
        // clang-format on
        {"\t+k //depot/...", ""},   // partial types are accepted
    };
    for (const Case &c : cases) {
        std::string out = Save(std::string("TypeMap:\n") + c.line + "\n");
        // A case with an empty message expects a successful save; the others need only contain
        // their text.
        if (!*c.message) EXPECT_EQ(out, "Typemap saved.") << c.line;
        else EXPECT_NE(out.find(c.message), std::string::npos) << c.line << ": " << out;
    }
}

TEST_F(TypeMapTest, EmptyTypemapSavesOnceAndShowsNoLines) {
    EXPECT_EQ(Show(), "");
    EXPECT_EQ(Save("TypeMap:\n"), "Typemap saved.") << "the domain row is new";
    EXPECT_EQ(Save("TypeMap:\n"), "Typemap not changed.");
}

}   // namespace
