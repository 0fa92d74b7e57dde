/*
 * Drives a RouteTable over a file in a scratch directory, first through its ordinary life and then
 * with a path whose directories do not exist. Rows go in with Store, come back one at a time
 * through Lookup, and are read as a whole by Listed, whose LoadAll has to come before its Next
 * loop. Results are judged by both the return code and the Error, because an absent row and a
 * table that cannot be opened both give 1.
 */
#include "broker/routetable.h"
#include "kit/errortext.h"
#include "kit/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

RouteRecord Row(const char *name, int type, const char *server = "", int when = 0) {
    RouteRecord r;
    r.RIindex.Set(name);
    r.RItype = type;
    r.RIserverID.Set(server);
    r.RIwhen = when;
    return r;
}

// Format delivers its line as the text of an Error, so f carries output here and not a failure.
std::vector<std::string> Listed(RouteTable &t) {
    Error e;
    t.LoadAll(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> out;
    while (const RouteRecord *r = t.Next()) {
        Error f;
        RouteTable::Format(*r, &f);
        out.push_back(ErrorText(f));
    }
    return out;
}

TEST(RouteTable, LookupStoreAndList) {
    ScratchDir dir("broker-routes");
    std::string file = dir.Path("db.routing");
    RouteTable t(file.c_str());

    // A new table: missing, no error, and the file is made.
    RouteRecord w = Row("W", RouteRecord::CLIENT);
    Error e;
    EXPECT_EQ(t.Lookup(w, &e), 1);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(PathExists(file));
    EXPECT_TRUE(Listed(t).empty());

    // Local times in the listing; the table keeps what it was given.
    setenv("TZ", "UTC", 1);
    tzset();
    struct {
        RouteRecord row;
    } stores[] = {
        {Row("W", RouteRecord::CLIENT, "edge1", 1767225600)},
        {Row("W", RouteRecord::USER, "edge2", 1767225660)},
        {Row("W", RouteRecord::CLIENT, "edge3", 1767225720)},   // replaces the first
        {Row("a", RouteRecord::CLIENT, "", 1767225780)},
    };
    // Name and type together make the key: the third row replaces the first, while the user row of
    // the same name stays, so four stores leave three rows.
    for (const auto &s : stores) EXPECT_EQ(t.Store(s.row, &e), 0) << ErrorText(e);

    RouteRecord back = Row("W", RouteRecord::CLIENT);
    EXPECT_EQ(t.Lookup(back, &e), 0);
    EXPECT_EQ(back.RIserverID, "edge3");
    EXPECT_EQ(back.RIwhen, 1767225720);
    RouteRecord user = Row("W", RouteRecord::USER);
    EXPECT_EQ(t.Lookup(user, &e), 0);
    EXPECT_EQ(user.RIserverID, "edge2");
    // Lower-case w misses the stored W, so names match by exact case.
    RouteRecord none = Row("w", RouteRecord::CLIENT);
    EXPECT_EQ(t.Lookup(none, &e), 1);

    EXPECT_EQ(Listed(t), (std::vector<std::string>{
                             "Route: client W edge3 2026/01/01 00:02:00",
                             "Route: user W edge2 2026/01/01 00:01:00",
                             "Route: client a \"\" 2026/01/01 00:03:00",
                         }));
}

TEST(RouteTable, UnreadableTableIsAnError) {
    ScratchDir dir("broker-routes");
    std::string file = dir.Path("no/such/dir/db.routing");
    RouteTable t(file.c_str());
    RouteRecord r = Row("W", RouteRecord::CLIENT);
    Error e;
    EXPECT_EQ(t.Lookup(r, &e), 1);
    EXPECT_TRUE(e.Test());
    Error s;
    EXPECT_EQ(t.Store(r, &s), 1);
    EXPECT_TRUE(s.Test());
}

}   // namespace
