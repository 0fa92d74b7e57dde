// renameuser with the server killed (SIGKILL) at random points of the
// command: once the server has started again, the user is renamed in
// every table or in none, and nothing else changed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/server/renameuser_helper.h"

using namespace kit;

namespace {

std::vector<std::string> Replace(const std::vector<std::string> &lines, const std::string &from,
                                 const std::string &to) {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        std::string r;
        size_t start = 0;
        while (start <= line.size()) {
            size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            std::string word = line.substr(start, end - start);
            r += word == from ? to : word;
            if (end < line.size()) r += ' ';
            start = end + 1;
        }
        out.push_back(r);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}   // namespace

TEST(RenameCrash, EveryTableOrNone) {
    std::mt19937 rng(20261227);
    int renamed = 0, untouched = 0, midway = 0;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        AuthServer s;
        s.PutAuthUser("admin", "");
        s.PutAuthUser("olduser", "Secret123");
        PutUserEverywhere(s, "olduser", 3000);
        s.PutProtections({{"admin", "super", "//..."}});
        auto before = DumpUserTables(s.root.Dir());

        // The command goes out; the server dies somewhere in it.
        {
            auto c = s.Client(83);
            c->SetVar("user", "admin");
            ASSERT_TRUE(c->SendProtocol());
            WireVars vars = c->CommandVars();
            ASSERT_TRUE(c->Send("user-renameuser", vars, {"--from=olduser", "--to=newuser"}));
            usleep(std::uniform_int_distribution<int>(0, 250000)(rng));
            kill(c->ChildPid(), SIGKILL);
            c->WaitChild();
        }
        // Killed between the rename's start and its end: the next start
        // finishes it.
        midway += PathExists(s.root.Path("renameuser.pending"));

        // A new start finishes what it must; then the tables are read.
        {
            auto c = s.Client(83);
            c->SetVar("user", "admin");
            RunResult r = c->Run("user-counters");
            ASSERT_TRUE(r.Released()) << r.Describe();
        }
        auto after = DumpUserTables(s.root.Dir());
        std::vector<std::string> differ;
        bool same = true, all = true;
        for (const auto &t : before) {
            std::vector<std::string> want = t.second;
            // Rows kept by the rules (subgroups, group lines, other job
            // fields) keep the old name either way.
            std::vector<std::string> renamedWant;
            for (const auto &line : want) {
                bool keep = (t.first == "group" && line.rfind("outer ", 0) == 0) ||
                            (t.first == "protect" && line.rfind("1 ", 0) == 0) ||
                            ((t.first == "bodtext" || t.first == "ixtext") && line.rfind("103 ", 0) != 0);
                renamedWant.push_back(keep ? line : Replace({line}, "olduser", "newuser")[0]);
            }
            std::sort(renamedWant.begin(), renamedWant.end());
            if (after.at(t.first) != want) same = false;
            if (after.at(t.first) != renamedWant) {
                all = false;
                if (!same) differ.push_back(t.first);
            }
        }
        EXPECT_TRUE(same || all) << "half renamed in: " << ::testing::PrintToString(differ);
        renamed += all && !same;
        untouched += same && !all;
        EXPECT_FALSE(PathExists(s.root.Path("renameuser.pending")));
    }
    // The kill points are random; both outcomes are fine, a mix is not.
    EXPECT_EQ(renamed + untouched, 10);
    RecordProperty("renamed", renamed);
    RecordProperty("untouched", untouched);
    RecordProperty("midway", midway);
}
