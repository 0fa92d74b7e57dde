// "counter", "key", "counters" and "keys" through the real q9d: values set,
// read, incremented, deleted and compared-and-set, the protected and
// setting counters, the option refusals, and the lists with patterns.
#include <gtest/gtest.h>

#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

struct Step {
    const char *func;
    std::vector<std::string> args;
    std::vector<std::string> texts;   // the whole output, in order
    int severity;                     // worst severity
};

void RunSteps(const char *what, const std::vector<Step> &steps, int level = 83) {
    GateServer s;
    auto c = s.Client(level);
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &st = steps[i];
        RunResult r = c->Run(st.func, {}, st.args);
        ASSERT_TRUE(r.Released()) << what << " step " << i << ": " << r.Describe();
        EXPECT_EQ(Texts(r), st.texts) << what << " step " << i;
        EXPECT_EQ(r.WorstSeverity(), st.severity) << what << " step " << i << ": " << r.Describe();
    }
}

}   // namespace

TEST(Counters, CounterTable) {
    RunSteps("protected",
             {
                 // clang-format off
        {"user-counter", {"change", "5"}, {"Too dangerous to touch counter 'change'."}, 3},
        {"user-counter", {"-f", "change", "-1"}, {"Negative value not allowed for counter 'change'."}, 3},
        {"user-counter", {"-f", "change", "7"}, {"Counter change set."}, 1},
        {"user-counter", {"change"}, {"7"}, 1},
        {"user-counter", {"-d", "upgrade"}, {"Too dangerous to touch counter 'upgrade'."}, 3},
                 // clang-format on
             });
    RunSteps("pairs", {
                          // clang-format off
        {"user-counter", {"b", "2"}, {"Counter b set."}, 1},
        {"user-counter", {"-m", "a", "1", "-", "b"}, {"Counter a set.", "Counter b deleted."}, 1},
        {"user-counter", {"a"}, {"1"}, 1},
        {"user-counter", {"-d", "b"}, {"No such counter 'b'."}, 3},
                          // clang-format on
                      });
    RunSteps("compare and set",
             {
                 // clang-format off
        {"user-counter", {"c", "5"}, {"Counter c set."}, 1},
        {"user-counter", {"--from=3", "--to=4", "c"}, {"New value for c not set. Current value is 5."}, 3},
        {"user-counter", {"c"}, {"5"}, 1},
        {"user-counter", {"--from=5", "--to=6", "c"}, {"Counter c set."}, 1},
        {"user-counter", {"c"}, {"6"}, 1},
                 // clang-format on
             });
    RunSteps("increment",
             {
                 // clang-format off
        {"user-counter", {"-i", "fresh"}, {"1"}, 1},
        {"user-counter", {"-i", "-v", "fresh"}, {"Counter fresh set; previous value was 1.", "2"}, 1},
        {"user-counter", {"word", "abc"}, {"Counter word set."}, 1},
        {"user-counter", {"-i", "word"}, {"Can't increment counter 'word' - value is not numeric."}, 3},
        {"user-counter", {"-v", "x", "9"}, {"Counter x set; previous value was 0."}, 1},
                 // clang-format on
             });
    RunSteps("setting counters",
             {
                 // clang-format off
        {"user-counter", {"-f", "minClientMessage", "any text at all"}, {"Counter minClientMessage set."}, 1},
        {"user-counter", {"minClientMessage"}, {"any text at all"}, 1},
        {"user-counters", {"-e", "minClient*"}, {"minClientMessage = any text at all"}, 1},
        {"user-counters", {"-e", "sec*"}, {}, 0},
        {"user-counter", {"-f", "security", "0"}, {"Counter security set."}, 1},
        {"user-counters", {"-e", "sec*"}, {"security = 0"}, 1},
                 // clang-format on
             });
}

TEST(Counters, Keys) {
    RunSteps("keys", {
                         // clang-format off
        {"user-key", {"k1", "v1"}, {"Key k1 set."}, 1},
        {"user-key", {"k1"}, {"v1"}, 1},
        {"user-key", {"-f", "k1", "v"}, {"Usage: key [ -d | -i | -m ] [ -v ] [ --from=old --to=new ] key_name [ value ] [ ... ]"}, 3},
        {"user-key", {"-i", "k1"}, {"Can't increment key 'k1' - value is not numeric."}, 3},
        {"user-key", {"-d", "nokey"}, {"No such key 'nokey'."}, 3},
        {"user-key", {"-d", "k1"}, {"Key k1 deleted."}, 1},
        {"user-key", {"change", "1"}, {"Key change set."}, 1},
        {"user-counter", {"-u", "change"}, {"1"}, 1},
        {"user-keys", {"-e", "a**"}, {"Senseless juxtaposition of wildcards in 'a**'."}, 3},
        {"user-keys", {}, {"change = 1"}, 1},
        {"user-counters", {"-u"}, {"change = 1"}, 1},
        // A "*" after a dot takes a positional marker; the names it selects do not change.
        {"user-key", {"k.a", "x"}, {"Key k.a set."}, 1},
        {"user-keys", {"-e", "*.*"}, {"k.a = x"}, 1},
        {"user-keys", {"-e", "k.*"}, {"k.a = x"}, 1},
                         // clang-format on
                     });
}

TEST(Counters, OptionRefusals) {
    const char usage[] =
        "Usage: counter [ -f ] [ -d | -i | -m ] [ -v ] [ --from=old --to=new ] counter_name [ value ] [ ... ]";
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        // clang-format off
        {{}, "Missing/wrong number of arguments."},
        {{"-v", "a"}, usage},
        {{"-v", "-d", "a"}, usage},
        {{"-m", "a", "1", "b"}, usage},
        {{"-m", "-d", "a", "1"}, usage},
        {{"a", "b", "c"}, usage},
        {{"--from=1", "a"}, usage},
        {{"--from=1", "--to=2", "-i", "a"}, usage},
        {{"-i", "a", "b"}, "Usage: counter [ -f ] [ -v ] -i counter_name"},
        // clang-format on
    };
    GateServer s;
    for (const auto &c : cases) {
        auto cl = s.Client();
        RunResult r = cl->Run("user-counter", {}, c.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(c.text)) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3);
    }
    auto cl = s.Client();
    RunResult r = cl->Run("user-counters", {}, {"extra"});
    EXPECT_TRUE(r.HasMessage("Unexpected arguments.")) << r.Describe();
    EXPECT_FALSE(s.HasUser("tester")) << "refused before the gate";
}

TEST(Counters, ListsSortedLimitedAndTagged) {
    GateServer s;
    auto c = s.Client();
    for (const char *n : {"zeta", "alpha", "mid"}) {
        RunResult r = c->Run("user-counter", {}, {n, "3"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    RunResult r = c->Run("user-counters", {}, {"-e", "*a"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"alpha = 3", "zeta = 3"})) << r.Describe();
    r = c->Run("user-counters", {}, {"-m", "1"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"alpha = 3"})) << r.Describe();
    auto t = s.Client();
    t->ProtocolVars().emplace_back("tag", "");
    r = t->Run("user-counters", {}, {"-e", "mid"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("counter"), "mid");
    EXPECT_EQ(r.records[0].Value("value"), "3");
    r = t->Run("user-counter", {}, {"-v", "mid", "4"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("value"), "4");
    EXPECT_EQ(r.records[0].Value("oldValue"), "3");
    EXPECT_TRUE(r.messages.empty()) << r.Describe();
}

// Writing takes the review right; reading the list right.
TEST(Counters, RightsByOption) {
    GateServer s;
    s.PutUser("tester");
    s.PutProtections({{"tester", "list", "//..."}, {"boss", "super", "//..."}});
    s.PutUser("boss");
    auto c = s.Client();
    RunResult r = c->Run("user-counter", {}, {"x"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{"0"}) << r.Describe();
    r = c->Run("user-counter", {}, {"x", "1"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.Describe();
    auto b = s.Client();
    r = b->Run("user-counter", {{"user", "boss"}}, {"-f", "change", "3"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{"Counter change set."}) << r.Describe();
}

// The five setting counters in the listing: alone, among stored counters
// matched by a pattern (in name order), never among keys, and never past
// the maximum.
TEST(Counters, SettingCountersInListings) {
    GateServer s;
    s.Set("monitor", "1");
    {
        auto c = s.Client();
        RunResult r = c->Run("user-counters", {}, {});
        EXPECT_EQ(Texts(r), (std::vector<std::string>{"monitor = 1", "upgrade = 28"})) << r.Describe();
        r = c->Run("user-counters", {}, {"-e", "mon*"});
        EXPECT_EQ(Texts(r), (std::vector<std::string>{"monitor = 1"})) << r.Describe();
        r = c->Run("user-keys", {}, {});
        EXPECT_EQ(Texts(r), (std::vector<std::string>{})) << r.Describe();
    }
    s.Set("minClient", "80");
    s.Set("minClientMessage", "upgrade");
    auto c = s.Client();
    for (const char *n : {"mint", "minA", "other"}) {
        RunResult r = c->Run("user-counter", {}, {n, "3"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    RunResult r = c->Run("user-counters", {}, {"-e", "min*"});
    EXPECT_EQ(Texts(r),
              (std::vector<std::string>{"minA = 3", "minClient = 80", "minClientMessage = upgrade", "mint = 3"}))
        << r.Describe();
    r = c->Run("user-counters", {}, {"-m", "2"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"minA = 3", "mint = 3"})) << r.Describe();
    r = c->Run("user-key", {}, {"k", "v"});
    r = c->Run("user-keys", {}, {});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"k = v"})) << r.Describe();
}
