// A real q9d with one workspace mapping the whole depot, for the resolve
// tests: files made on //depot/main, branched to //depot/rel with populate
// and synced, edits submitted on either side, then integrated.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

// Tests move state through one client connection `c` and the workspace directory `ws`, so the
// order of calls matters. Branch comes first and leaves the same bytes on both sides. Edit then
// submits changes to main (theirs) or rel (yours), and Integrate schedules the resolve that a test
// runs and checks through `ws`, ResolveRow or Dump.
struct ResolveServer : FormServer {
    ScratchDir ws{"q9resolve"};

    void SetUp() override {
        FormServer::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so its failure has to be
        // checked for here before `c` is used.
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        kit::RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }

    // A failed ASSERT leaves only Ok, not its caller: Branch or Edit would record the failure and
    // still run their next command.
    void Ok(const kit::RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
        ASSERT_TRUE(r.clientErrors.empty()) << r.Describe();
    }
    void Put(const std::string &name, const std::string &bytes) {
        ShellOutput("mkdir -p $(dirname " + ws.Path(name) + ")");
        // Makes an existing read-only file writable before the write. For a new file chmod just
        // fails, and its result is ignored.
        chmod(ws.Path(name).c_str(), 0644);
        ws.Write(name, bytes);
    }
    void Submit() {
        kit::RunResult r = c.Run("user-submit", {}, {"-d", "change"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
    }
    // Files added on main with their bytes, branched to rel and synced.
    void Branch(const std::vector<std::pair<std::string, std::string>> &files) {
        for (const auto &[name, bytes] : files) {
            Put("main/" + name, bytes);
            Ok(c.Run("user-add", {}, {"main/" + name}));
        }
        Submit();
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
        Ok(c.Run("user-sync"));
    }
    // New bytes for files of one side, submitted together.
    void Edit(const std::vector<std::pair<std::string, std::string>> &files) {
        for (const auto &[name, bytes] : files) {
            // The file is opened before Put replaces its bytes, so Submit finds it in the pending
            // change.
            Ok(c.Run("user-edit", {}, {name}));
            Put(name, bytes);
        }
        Submit();
    }
    void Integrate(const std::vector<std::string> &flags = {}) {
        // Flags go ahead of the two paths, source main first and target rel second.
        std::vector<std::string> a = flags;
        a.push_back("//depot/main/...");
        a.push_back("//depot/rel/...");
        Ok(c.Run("user-integrate", {}, a));
    }
    std::string PrintBytes(const std::string &rev) {
        kit::RunResult r = c.Run("user-print", {}, {"-q", rev});
        std::string out;
        for (const std::string &t : r.texts) out += t;
        return out;
    }
    // The resolve row of a target (client syntax "//t-ws/...").
    DmrResolve ResolveRow(const std::string &target) {
        for (const DmrResolve &r : Rows<DmrResolve>(TBL_RESOLVE))
            if (std::string(r.RStfile.Text()) == target) return r;
        // ASSERT can't be used in a function that returns a value, so a missing row is a non-fatal
        // failure and the caller goes on with a default row.
        ADD_FAILURE() << "no resolve row of " << target;
        return DmrResolve();
    }
    std::string Dump(int table) {
        std::string out;
        WithDm([&](Dm &dm) {
            // Any table other than TBL_RESOLVE is read as DmrWorking rows.
            if (table == TBL_RESOLVE)
                for (const DmrResolve &r : kit::TableRows<DmrResolve>(dm, table))
                    out += std::string(r.RStfile.Text()) + " " + std::to_string(r.RShow) + " " +
                           std::to_string(r.RSstate) + " " + std::to_string(r.RSstrev) + "\n";
            else
                for (const DmrWorking &w : kit::TableRows<DmrWorking>(dm, table))
                    out += std::string(w.WOcfile.Text()) + " " + std::to_string(w.WOtype) + " " +
                           std::to_string(w.WOctype) + " " + std::to_string(w.WOtampered) + " " +
                           std::to_string(w.WOaction) + " " + std::to_string(w.WOdigest[0]) + "\n";
        });
        return out;
    }
};

// Lines "L1".."Ln" with the given lines replaced.
inline std::string Lines(int n, const std::vector<std::pair<int, std::string>> &changed = {}) {
    std::string out;
    for (int i = 1; i <= n; i++) {
        std::string line = "L" + std::to_string(i);
        // No break, so the last entry for a line wins: Lines(3, {{2, "a"}, {2, "b"}}) gives L1, b,
        // L3. Entries outside 1..n have no effect.
        for (const auto &[at, text] : changed)
            if (at == i) line = text;
        out += line + "\n";
    }
    return out;
}
