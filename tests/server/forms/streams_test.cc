// The streams listing through the real q9d: streams without a domain row,
// unloaded task streams, protections, arguments, -m, -F, -T and tagged
// records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/streams/dmstream.h"
#include "kit/errortext.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

struct StreamsQ9d : FormServer {
    void Configure() override {
        Depot("s", 3, "1");
        Depot("t", 3, "1");
        Stream("//s/main", "none", ST_MAINLINE, "s", 0);
        Stream("//s/dev", "//s/main", ST_DEVELOPMENT, "s", 0x0c);
        Stream("//s/dev2", "//s/main", ST_RELEASE, "s", 0x04);
        Stream("//s/virt", "//s/dev", ST_VIRTUAL, "s", 0);
        Stream("//s/gone", "//s/main", ST_UNLOADED_TASK, "S", 0);
        Stream("//s/nodomain", "//s/main", ST_DEVELOPMENT, nullptr, 0);
        Stream("//t/secret", "none", ST_MAINLINE, "s", 0);
        int seq = 0;
        for (const char *path : {"//...", "-//t/secret/..."}) {
            DmrProtect p;
            p.PRseq = seq++;
            p.PRuser.Set("*");
            p.PRhost.Set("*");
            p.PRperm = path[0] == '-' ? 1 : 255;   // super; the exclusion takes list away
            p.PRmapflag = path[0] == '-';
            p.PRdfile.Set(path + (path[0] == '-'));
            PutRow(TBL_PROTECT, &p);
        }
    }
    // A stream row, and its domain row of type letter kind unless null.
    void Stream(const char *name, const char *parent, int type, const char *kind, int options) {
        WithDm([&](Dm &dm) {
            DmrStream s;
            s.STstream.Set(name);
            s.STparent.Set(parent);
            s.STtitle.Set(name + 4);
            s.STtype = type;
            Error e;
            dm.PutStream(s, true, &e);
            if (kind) {
                DmrDomain d;
                d.DOname.Set(name);
                d.DOtype = (uint8_t)kind[0];
                d.DOowner.Set("ann");
                d.DOupdate = 1000;
                d.DOoptions = options;
                d.DOdesc.Set("About ");
                d.DOdesc.Append(name + 4);
                dm.PutDomain(d, 1, &e);
            }
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    std::vector<std::string> Lines(const RunResult &r) {
        std::vector<std::string> out;
        for (const ClientMessage &m : r.messages) out.push_back(m.Text());
        return out;
    }
    std::vector<std::string> Streams(const RunResult &r) {
        std::vector<std::string> out;
        for (const TaggedRecord &t : r.records) out.push_back(t.Value("Stream"));
        return out;
    }
};

TEST_F(StreamsQ9d, UntaggedLinesAndWhatIsLeftOut) {
    RunResult r = c.Run("user-streams", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            // clang-format off
                            "Stream //s/dev development //s/main 'dev'",
                            "Stream //s/dev2 release //s/main 'dev2'",
                            "Stream //s/main mainline none 'main'",
                            "Stream //s/virt virtual //s/dev 'virt'",
                            // clang-format on
                        }));
    r = c.Run("user-streams", {}, {"-U"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"Stream //s/gone task //s/main 'gone'"}));
}

TEST_F(StreamsQ9d, ArgumentsMaxAndNoSuchStream) {
    // "//s/dev" is not a prefix of "//s/dev2": each argument lists its own.
    RunResult r = c.Run("user-streams", {}, {"-m", "1", "//s/d*", "//s/dev2", "//s/none", "//t/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Lines(r), (std::vector<std::string>{
                            // clang-format off
                            "Stream //s/dev development //s/main 'dev'",
                            "Stream //s/dev2 release //s/main 'dev2'",
                            "//s/none - no such stream.",
                            "//t/... - no such stream.",
                            // clang-format on
                        }));
    EXPECT_EQ(Lines(c.Run("user-streams", {}, {"//s/dev"})),
              (std::vector<std::string>{"Stream //s/dev development //s/main 'dev'"}));
    // Two or three patterns are a list like any other.
    EXPECT_EQ(Lines(c.Run("user-streams", {}, {"//s/main", "//s/dev"})),
              (std::vector<std::string>{"Stream //s/main mainline none 'main'",
                                        "Stream //s/dev development //s/main 'dev'"}));
    EXPECT_EQ(Lines(c.Run("user-streams", {}, {"//s/virt", "//s/none", "//s/main"})),
              (std::vector<std::string>{"Stream //s/virt virtual //s/dev 'virt'", "//s/none - no such stream.",
                                        "Stream //s/main mainline none 'main'"}));
}

TEST_F(StreamsQ9d, TaggedRecordsFiltersAndFields) {
    RunResult r = c.Run("user-streams", {{"tag", ""}}, {"//s/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(Streams(r), (std::vector<std::string>{"//s/dev", "//s/dev2", "//s/main", "//s/virt"}));
    const TaggedRecord &dev = r.records[0];
    EXPECT_EQ(dev.Value("Type"), "development");
    EXPECT_EQ(dev.Value("Owner"), "ann");
    EXPECT_EQ(dev.Value("Update"), "1000");
    EXPECT_EQ(dev.Value("desc"), "About dev");
    EXPECT_EQ(dev.Value("Options"), "allsubmit unlocked toparent fromparent mergedown");
    EXPECT_EQ(dev.Value("firmerThanParent"), "false");
    EXPECT_EQ(dev.Value("changeFlowsToParent"), "true");
    EXPECT_EQ(dev.Value("changeFlowsFromParent"), "true");
    EXPECT_EQ(dev.Value("baseParent"), "//s/main");
    EXPECT_EQ(r.records[1].Value("firmerThanParent"), "true");
    EXPECT_EQ(r.records[1].Value("changeFlowsFromParent"), "false");
    EXPECT_EQ(r.records[2].Value("baseParent"), "none");
    EXPECT_EQ(r.records[3].Value("baseParent"), "//s/dev");
    EXPECT_EQ(r.records[2].Get("IsUnloaded"), nullptr);
    r = c.Run("user-streams", {{"tag", ""}}, {"-U"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("IsUnloaded"), "1");

    r = c.Run("user-streams", {}, {"-F", "Type=development", "-T", "Stream,Type"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("Stream"), "//s/dev");
    EXPECT_EQ(r.records[0].Get("Owner"), nullptr);

    // Untagged with a filter; a filter matching nothing reports nothing.
    EXPECT_EQ(Lines(c.Run("user-streams", {}, {"-F", "Parent=none"})),
              (std::vector<std::string>{"Stream //s/main mainline none 'main'"}));
    r = c.Run("user-streams", {}, {"-F", "Type=task"});
    EXPECT_TRUE(r.messages.empty()) << r.AllText();
    EXPECT_TRUE(r.Released());

    r = c.Run("user-streams", {}, {"-x"});
    EXPECT_TRUE(r.HasMessage("Usage: streams [ -U -F filter -T fields -m max ] [ streamPath... ]")) << r.AllText();
}

}   // namespace
