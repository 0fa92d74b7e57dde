// The repo and repos commands through the real q9d: the repo form of a
// graph depot, its read-only and administrator fields, the owner's graph
// permission entry, forced deletion with its reference history, and the
// list's filters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Each test takes graph repos through their life by sending form text or arguments with the
// fixture's client, then compares the reply with rows read straight from the database. Output
// fetches a form, Edited changes one piece of it and Input sends it back, so a test can alter one
// field while the rest keep their stored values. Replies to people name a repo without .git, while
// the rows carry the suffix, so lookups through Row spell it out. Steps inside a test build on one
// another: a refused step must leave the rows as they were, because the next step starts from
// them.
struct RepoQ9d : FormServer {
    void Configure() override {
        for (const char *name : {"graph", "depot"}) {
            // The first letter picks the second argument: "graph" gets 7 and "depot" gets 0.
            // Another name beginning with g added to this list would get 7 as well.
            Depot(name, *name == 'g' ? 7 : 0);
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = 'd';
            PutRow(TBL_DOMAIN, &d);
        }
        // tester is a super user; the others write in the local depot only.
        Protect(0, "tester", 255, "//...");
        // Neither bob nor ann gets a line for //graph, so what ann can do there later comes from
        // owning a repo, and bob, who owns none, serves as the user to refuse.
        Protect(1, "bob", 31, "//depot/...");
        Protect(2, "ann", 31, "//depot/...");
    }
    void Protect(int seq, const char *user, int perm, const char *path) {
        DmrProtect p;
        p.PRseq = seq;
        p.PRuser.Set(user);
        p.PRhost.Set("*");
        p.PRperm = perm;
        p.PRdfile.Set(path);
        PutRow(TBL_PROTECT, &p);
    }
    // A null user sends no user variable, which leaves the client's default, tester. If no form
    // arrives the expectation fails but the test goes on with an empty string, so the caller's
    // searches fail too and nothing indexes into an empty list.
    std::string Output(const std::string &name, const char *user = nullptr) {
        WireVars vars;
        if (user) vars.emplace_back("user", user);
        RunResult r = c.Run("user-repo", vars, {"-o", name});
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    // The form is queued before the run, since -i takes its text from the client while the command
    // is at work. Force only adds -f; it does not change who is asking.
    RunResult Input(const std::string &form, bool force = false, const char *user = nullptr) {
        c.QueueForm(form);
        std::vector<std::string> args = {"-i"};
        if (force) args.push_back("-f");
        WireVars vars;
        if (user) vars.emplace_back("user", user);
        return c.Run("user-repo", vars, args);
    }
    // The name is the stored one, with .git. Only a result of 1 counts as found, and the Error
    // stays local, so false stands for every other outcome.
    bool Row(const char *name, DmrRepo &out) {
        bool found = false;
        WithDm([&](Dm &dm) {
            Error e;
            found = dm.GetRepo(StrRef(name), out, 0, &e) == 1;
        });
        return found;
    }
    // The owner entries of the graph depot: "repo user" each.
    std::vector<std::string> OwnerEntries() {
        std::vector<std::string> out;
        for (const DmrGraphPerm &g : Rows<DmrGraphPerm>(TBL_GRAPHPERM)) {
            // These three checks run on each row in the table before the type is looked at, so a
            // row for another depot, reference pattern or permission value fails the test even if
            // it is not an owner entry.
            EXPECT_EQ(g.GPname, StrRef("graph"));
            EXPECT_EQ(g.GPref, StrRef("*"));
            EXPECT_EQ(g.GPperm, 256);
            if (g.GPtype == 4) out.push_back(std::string(g.GPrepo.Text()) + " " + g.GPuser.Text());
        }
        return out;
    }
    // Options is written last, so extra has to consist of whole fields, each closed by its own
    // blank line, as in "Created:\t2001/01/01 00:00:00\n\n". No Created line is written unless
    // extra brings one.
    static std::string Form(const std::string &name, const std::string &owner = "tester",
                            const std::string &extra = "") {
        return "Repo:\t" + name + "\n\nOwner:\t" + owner + "\n\nDescription:\n\tA repo.\n\n" + extra +
               "Options:\tlfs\n";
    }
    // The stored repo's Created line, for forms written from scratch.
    std::string Created(const char *name) {
        std::string f = Output(name);
        size_t at = f.find("\nCreated:\t");
        EXPECT_NE(at, std::string::npos) << f;
        // The search text begins with a newline, so at + 1 is where the field starts. With at = 10
        // and the line's end at 40, the length is 30 and covers 11 to 40, newline included; the
        // added "\n" makes the blank line that Form expects after a field.
        return at == std::string::npos ? "" : f.substr(at + 1, f.find('\n', at + 1) - at) + "\n";
    }
    // The stored repo's own form with one line replaced.
    std::string Edited(const char *name, const std::string &from, const std::string &to) {
        // The form is read as the default user even when the caller then sends it as ann or bob.
        // Only the first occurrence of from is replaced, and if there is none the failure is
        // recorded and the form comes back unedited.
        std::string f = Output(name);
        size_t at = f.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in\n" << f;
        if (at != std::string::npos) f.replace(at, from.size(), to);
        return f;
    }
};

TEST_F(RepoQ9d, NewFormSaveAndOwnerEntry) {
    std::string form = Output("//graph/r1", "bob");   // no right to create is needed to look
    for (const char *p : {"# A Varnholt Repo Specification.", "\nRepo:\t//graph/r1\n", "\nOwner:\tbob\n",
                          "\nOptions:\tlfs\n", "\tCreated by bob.\n", "\nCreated:\t"})
        EXPECT_NE(form.find(p), std::string::npos) << p << " in\n" << form;
    EXPECT_EQ(form.find("\nPushed:"), std::string::npos) << form;
    DmrRepo row;
    // Asking for the form of an unknown repo gives a filled-in template but stores nothing.
    EXPECT_FALSE(Row("//graph/r1.git", row));
    // With --exists the missing repo is reported and no template is sent. The name is given with
    // .git here and without it above; the message drops the suffix.
    RunResult r = c.Run("user-repo", {}, {"-o", "--exists", "//graph/r1.git"});
    EXPECT_EQ(r.AllText(), "Repo '//graph/r1' doesn't exist.");
    EXPECT_TRUE(r.forms.empty());

    // Bob could look at the template, but saving it would create the repo, and that takes
    // administrative rights he lacks. The missing row shows that the refusal came before any
    // write.
    r = Input(Form("//graph/r1", "bob"), false, "bob");
    EXPECT_TRUE(r.HasMessage("User bob does not have administrative privileges to create repo //graph/r1."))
        << r.AllText();
    EXPECT_FALSE(Row("//graph/r1.git", row));

    r = Input(Form("//graph/r1.git"));
    ASSERT_TRUE(r.HasMessage("Repo //graph/r1 saved.")) << r.AllText();
    ASSERT_TRUE(Row("//graph/r1.git", row));
    EXPECT_EQ(row.RPowner, StrRef("tester"));
    EXPECT_EQ(row.RPoptions, 1);
    EXPECT_EQ(OwnerEntries(), (std::vector<std::string>{"//graph/r1.git tester"}));
    // Sending the stored form back must be recognised as no change, and it must not add a second
    // owner entry beside the first.
    r = Input(Output("//graph/r1"));
    EXPECT_EQ(r.AllText(), "Repo //graph/r1 not changed.");
    EXPECT_EQ(OwnerEntries().size(), 1u);

    // The owner moves only with force, and takes the entry along.
    r = Input(Edited("//graph/r1", "Owner:\ttester", "Owner:\tann"));
    EXPECT_TRUE(r.HasMessage("To change the value of the Owner field, you must specify the -f flag.")) << r.AllText();
    // The edit is made afresh from the stored form. It can still find "Owner:\ttester" because the
    // attempt without -f left the owner alone. Afterwards the list holds ann's entry only, so the
    // old owner's entry was replaced and not kept beside hers.
    r = Input(Edited("//graph/r1", "Owner:\ttester", "Owner:\tann"), true);
    ASSERT_TRUE(r.HasMessage("Repo //graph/r1 saved.")) << r.AllText();
    EXPECT_EQ(OwnerEntries(), (std::vector<std::string>{"//graph/r1.git ann"}));
    // The new owner administers it: a description of her own is hers to set.
    r = Input(Edited("//graph/r1", "\tA repo.", "\tAnn's repo."), false, "ann");
    EXPECT_TRUE(r.HasMessage("Repo //graph/r1 saved.")) << r.AllText();

    // A field the form lacks is added by replacing the Options line with the new field followed by
    // that same line. The remark about "refs/" is a warning only: the save goes through, and the
    // next edit relies on finding "\ttrunk" in the stored form.
    r = Input(Edited("//graph/r1", "Options:\tlfs", "DefaultBranch:\ttrunk\n\nOptions:\tlfs"));
    EXPECT_TRUE(r.HasMessage("DefaultBranch 'trunk' must begin with \"refs/\" if git is to use it.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Repo //graph/r1 saved.")) << r.AllText();
    r = Input(Edited("//graph/r1", "\ttrunk", "\trefs/heads/trunk"));
    EXPECT_EQ(r.AllText(), "Repo //graph/r1 saved.");
    ASSERT_TRUE(Row("//graph/r1.git", row));
    EXPECT_EQ(row.RPbranch, StrRef("refs/heads/trunk"));
}

TEST_F(RepoQ9d, Refusals) {
    ASSERT_TRUE(Input(Form("//graph/r1")).HasMessage("Repo //graph/r1 saved."));
    // Forms written from scratch for an existing repo carry its stored Created line, so that
    // ForkedFrom, MirroredFrom or the branch is the field that gets refused, and not a missing or
    // different date.
    const std::string created = Created("//graph/r1");
    struct Bad {
        std::string form;
        bool force;
        const char *user;
        const char *message;
    } bad[] = {
        // clang-format off
        {Form("//depot/r2"), false, nullptr, "Repo name '//depot/r2' must be located in a valid graph depot."},
        {Form("//nowhere/r2"), false, nullptr, "Repo name '//nowhere/r2' must be located in a valid graph depot."},
        {Form("//graph"), false, nullptr, "//graph"},
        {Form("//graph/a@b"), false, nullptr, "//graph/a@b"},
        // clang-format on
        {Form("//graph/r1", "tester", "Created:\t2001/01/01 00:00:00\n\n"), false, nullptr,
         "To change the value of the Created field, you must specify the -f flag."},
        {Form("//graph/r1", "tester", created + "ForkedFrom:\t//graph/other\n\n"), false, nullptr,
         "To change the value of the ForkedFrom field, you must specify the -f flag."},
        {Form("//graph/r1", "tester", created + "MirroredFrom:\tsomewhere\n\n"), false, nullptr,
         "To change the value of the MirroredFrom field, you must specify the -f flag."},
        {"Repo:\t//graph/r1\n\nOwner:\ttester\n\nOptions:\tsometimes\n", false, nullptr,
         "Value for field 'Options' must be one of lfs/nolfs."},
        // Not the owner and no admin right on the repo.
        {Form("//graph/r1", "tester", created + "DefaultBranch:\trefs/heads/dev\n\n"), false, "bob",
         "You don't have permission for this operation."},
    };
    DmrRepo before, after;
    ASSERT_TRUE(Row("//graph/r1.git", before));
    // For "//graph" and "//graph/a@b" the table gives just the name, which leaves the wording of
    // the refusal open. The severity check makes sure that a message was a failure and not a
    // warning given along with a save.
    for (const Bad &b : bad) {
        RunResult r = Input(b.form, b.force, b.user);
        EXPECT_TRUE(r.HasMessage(b.message)) << b.form << "\n" << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 3) << b.form;
    }
    ASSERT_TRUE(Row("//graph/r1.git", after));
    // One comparison after the loop covers all nine forms: had a single one been applied to r1 in
    // part, the row would differ from the copy taken before.
    EXPECT_FALSE(DmrRepo::Differs(before, after));
    EXPECT_FALSE(Row("//depot/r2.git", after));
    EXPECT_EQ(OwnerEntries(), (std::vector<std::string>{"//graph/r1.git tester"}));
    // The same edit with -f works for tester, so what is refused here is bob himself: force lifts
    // the lock on the Owner field but gives no rights on the repo.
    RunResult r = Input(Edited("//graph/r1", "Owner:\ttester", "Owner:\tbob"), true, "bob");
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_EQ(OwnerEntries(), (std::vector<std::string>{"//graph/r1.git tester"}));
}

TEST_F(RepoQ9d, DeletionNeedsForceAndRecordsReferences) {
    ASSERT_TRUE(Input(Form("//graph/r1")).HasMessage("Repo //graph/r1 saved."));
    // The name r10 begins with r1, so a deletion that picked references by the bare prefix
    // "//graph/r1" would take this repo's rows too. It is here to show that whole names are
    // compared.
    ASSERT_TRUE(Input(Form("//graph/r10")).HasMessage("Repo //graph/r10 saved."));
    for (const char *repo : {"//graph/r1.git", "//graph/r10.git"})
        for (const char *ref : {"refs/heads/main", "refs/tags/v1"}) {
            DmrReference f;
            f.RFrepo.Set(repo);
            f.RFname.Set(ref);
            f.RFtype = 1;
            // A recognisable fill lets the history check below tell that the hash of the deleted
            // reference was carried over, by its first byte 0xab.
            memset(f.RFref, 0xab, sizeof f.RFref);
            PutRow(TBL_REF, &f);
        }

    RunResult r = c.Run("user-repo", {{"user", "bob"}}, {"-d", "-f", "//graph/r1"});
    EXPECT_TRUE(r.HasMessage("User bob does not have administrative privileges to delete repo //graph/r1."))
        << r.AllText();
    // Even a super user is stopped without -f. All four references, two for each repo, must still
    // be there after both refusals.
    r = c.Run("user-repo", {}, {"-d", "//graph/r1.git"});
    EXPECT_EQ(r.AllText(), "Locked repo '//graph/r1' owned by 'tester'; use -f to force update.");
    DmrRepo row;
    ASSERT_TRUE(Row("//graph/r1.git", row));
    EXPECT_EQ(Rows<DmrReference>(TBL_REF).size(), 4u);

    r = c.Run("user-repo", {}, {"-d", "-f", "//graph/r1"});
    EXPECT_EQ(r.AllText(), "Repo //graph/r1 deleted.");
    EXPECT_FALSE(Row("//graph/r1.git", row));
    std::vector<DmrReference> left = Rows<DmrReference>(TBL_REF);
    ASSERT_EQ(left.size(), 2u);
    for (const DmrReference &f : left) EXPECT_EQ(f.RFrepo, StrRef("//graph/r10.git"));
    // Each of the two references removed with r1 leaves one history row, under the repo's stored
    // name and the user who ran the deletion.
    std::vector<DmrReferenceHistory> hist = Rows<DmrReferenceHistory>(TBL_REFHIST);
    ASSERT_EQ(hist.size(), 2u);
    for (const DmrReferenceHistory &h : hist) {
        EXPECT_EQ(h.RHrepo, StrRef("//graph/r1.git"));
        EXPECT_EQ(h.RHaction, 3);
        EXPECT_EQ(h.RHuser, StrRef("tester"));
        EXPECT_EQ(h.RHref[0], 0xab);
    }
    EXPECT_EQ(OwnerEntries(), (std::vector<std::string>{"//graph/r10.git tester"}));
    // This is sent without -f, yet the answer is the missing repo and not the lock, so existence
    // is settled before force is considered.
    r = c.Run("user-repo", {}, {"-d", "//graph/r1"});
    EXPECT_EQ(r.AllText(), "Repo '//graph/r1' doesn't exist.");
}

// A deleted repository's objects are removed, each file named in the
// journal first; a refused deletion keeps them.
TEST_F(RepoQ9d, DeletionPurgesTheObjectStore) {
    ASSERT_TRUE(Input(Form("//graph/r1")).HasMessage("Repo //graph/r1 saved."));
    // The three paths follow git's object store: a loose object, with two hex digits as directory
    // and the other 38 as file name, and a pack with its index. They are relative to the server
    // root.
    const std::vector<std::string> files = {"graph/r1.git/objects/ab/" + std::string(38, 'c'),
                                            "graph/r1.git/objects/pack/pack-1.idx",
                                            "graph/r1.git/objects/pack/pack-1.pack"};
    ShellOutput("mkdir -p " + root.Path("graph/r1.git/objects/ab") + " " + root.Path("graph/r1.git/objects/pack"));
    for (const std::string &f : files) root.Write(f, "x");

    RunResult r = c.Run("user-repo", {}, {"-d", "//graph/r1"});
    ASSERT_NE(r.AllText().find("use -f to force"), std::string::npos) << r.AllText();
    for (const std::string &f : files) EXPECT_TRUE(PathExists(root.Path(f))) << f;

    r = c.Run("user-repo", {}, {"-d", "-f", "//graph/r1"});
    ASSERT_EQ(r.AllText(), "Repo //graph/r1 deleted.");
    // The removal follows the answer: the next command waits for it.
    ASSERT_EQ(c.Run("user-repo", {}, {"-d", "//graph/r1"}).AllText(), "Repo '//graph/r1' doesn't exist.");
    EXPECT_FALSE(PathExists(root.Path("graph/r1.git/objects")));
    const std::string journal = root.Read("journal");
    for (const std::string &f : files) {
        // The expected journal text holds the depot, the stored repo name, the command and the
        // path relative to the root, as in "@graph/r1.git/objects/pack/pack-1.idx@".
        const std::string note = "@pk@ @graph@ @//graph/r1.git@ 2 @repo -d@ @" + f + "@";
        EXPECT_NE(journal.find(note), std::string::npos) << note << "\n" << journal;
    }
}

TEST_F(RepoQ9d, UsageAndList) {
    struct Usage {
        std::vector<std::string> args;
        const char *message;
    } usage[] = {
        // clang-format off
        {{}, "Usage: repo [ -i -o -d -f ] [ repo ]"},
        {{"-i", "//graph/x"}, "Usage: repo -i"},
        {{"-o"}, "Usage: repo -o repo"},
        {{"-d"}, "Usage: repo -d [ -f ] repo"},
        // clang-format on
    };
    for (const Usage &u : usage) {
        RunResult r = c.Run("user-repo", {}, u.args);
        EXPECT_TRUE(r.HasMessage(u.message)) << r.AllText();
    }
    EXPECT_EQ(c.Run("user-repo", {}, {"-o", "-d", "x"}).AllText(), "Usage: repo -o repo");

    // The 7 characters of "A repo." give way to 300 letters. The fork below is copied from this
    // row and inherits them, which is what the check on cut descriptions relies on.
    std::string alpha = Form("//graph/alpha");
    alpha.replace(alpha.find("A repo."), 7, std::string(300, 'd'));
    ASSERT_TRUE(Input(alpha).HasMessage("Repo //graph/alpha saved."));
    ASSERT_TRUE(Input(Form("//graph/Beta", "ann")).HasMessage("Repo //graph/Beta saved."));
    // A fork, written as the graph commands would.
    DmrRepo fork;
    // Starting from alpha's row keeps its owner, options and description, so only the name, origin
    // and mirror are new. PutRow goes straight to the table, without the form's checks or its
    // owner entry.
    ASSERT_TRUE(Row("//graph/alpha.git", fork));
    fork.RPrepo.Set("//graph/gamma.git");
    fork.RPforked.Set("//graph/alpha.git");
    fork.RPmirror.Set("https://upstream.invalid/gamma");
    PutRow(TBL_REPO, &fork);

    // The first word of each message is joined with ";", so one comparison covers which repos are
    // listed, how many and in what order. An empty string means that no message came at all.
    auto names = [&](std::vector<std::string> args, WireVars vars = {}) {
        RunResult r = c.Run("user-repos", vars, args);
        std::string out;
        for (const ClientMessage &m : r.messages) {
            std::string line = m.Text();
            out += line.substr(0, line.find(' ')) + ";";
        }
        return out;
    };
    // Beta comes first because names sort by byte value, and 'B' (0x42) is lower than 'a' (0x61).
    EXPECT_EQ(names({}), "//graph/Beta;//graph/alpha;//graph/gamma;");
    // The filter need not be a whole name: "//graph/al" is enough to find alpha. Case counts with
    // -e and is ignored with -E, which the two searches for "beta" show.
    EXPECT_EQ(names({"-e", "//graph/al"}), "//graph/alpha;");
    EXPECT_EQ(names({"-e", "//graph/a..."}), "//graph/alpha;");
    EXPECT_EQ(names({"-e", "//graph/alpha.git"}), "//graph/alpha;");
    EXPECT_EQ(names({"-e", "//graph/beta"}), "");
    EXPECT_EQ(names({"-E", "//graph/beta"}), "//graph/Beta;");
    EXPECT_EQ(names({"-O", "ann"}), "//graph/Beta;");
    EXPECT_EQ(names({"--from", "//graph/alpha"}), "//graph/gamma;");
    EXPECT_EQ(names({"-M", "upstream"}), "//graph/gamma;");
    EXPECT_EQ(names({"-m", "2"}), "//graph/Beta;//graph/alpha;");
    // Others see only what their graph permissions let them read.
    EXPECT_EQ(names({"-u", "ann"}), "//graph/Beta;");
    EXPECT_EQ(names({"-u", "bob"}), "");
    EXPECT_EQ(names({}, {{"user", "bob"}}), "");
    EXPECT_EQ(names({"-e", "//graph/alpha"}, {{"user", "bob"}}), "") << "even by its exact name";
    // A mirror text matches only mirrored repositories.
    EXPECT_EQ(names({"-M", ""}), "//graph/gamma;");
    // Naming a user lends that user's rights only to a caller privileged
    // on the repository.
    EXPECT_EQ(names({"-u", "ann"}, {{"user", "bob"}}), "");
    EXPECT_EQ(names({"-u", "tester"}, {{"user", "bob"}}), "");
    // -C: only the repos the current client's view maps.
    const DmrDomain ws = kit::WorkspaceRow("ws1", {.owner = "tester", .root = "/tmp/ws1"});
    PutRow(TBL_DOMAIN, &ws);
    DmrView v;
    v.VIname.Set("ws1");
    v.VIvfile.Set("//ws1/gamma/...");
    v.VIdfile.Set("//graph/gamma/...");
    PutRow(TBL_VIEW, &v);
    EXPECT_EQ(names({"-C"}, {{"client", "ws1"}}), "//graph/gamma;");
    EXPECT_EQ(c.Run("user-repos", {}, {"-e", "a**"}).AllText(), "Senseless juxtaposition of wildcards in 'a**'.");
    EXPECT_TRUE(c.Run("user-repos", {}, {"-e", "a", "-E", "b"}).HasMessage("-e"));

    RunResult r = c.Run("user-repos", {}, {"-e", "//graph/gamma"});
    ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
    std::string line = r.AllText();
    // rfind with position 0 is a test for a prefix: name, owner, origin, and then only the first
    // two digits of what follows, so the test does not depend on the day it runs.
    EXPECT_EQ(line.rfind("//graph/gamma tester //graph/alpha 20", 0), 0u) << line;
    // The description of 300 letters is cut to 127 in the list: a run of 127 is present and a run
    // of 128 is not.
    EXPECT_NE(line.find(" " + std::string(127, 'd')), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(128, 'd')), std::string::npos) << line;

    r = c.Run("user-repos", {{"tag", ""}}, {"-e", "//graph/gamma"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const TaggedRecord &t = r.records[0];
    // Tagged output gives the stored name in Repo and the short one in RepoName, while ForkedFrom
    // keeps its suffix.
    EXPECT_EQ(t.Value("Repo"), "//graph/gamma.git");
    EXPECT_EQ(t.Value("RepoName"), "//graph/gamma");
    EXPECT_EQ(t.Value("ForkedFrom"), "//graph/alpha.git");
    EXPECT_EQ(t.Value("Options"), "lfs");
    EXPECT_EQ(t.Value("Pushed"), "0");
    EXPECT_EQ(t.Value("MirroredFrom"), "https://upstream.invalid/gamma");
    r = c.Run("user-repos", {{"tag", ""}}, {"-e", "//graph/Beta"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    // Get returns null for a field that was not sent, so this tells an absent ForkedFrom from an
    // empty one.
    EXPECT_EQ(r.records[0].Get("ForkedFrom"), nullptr);
}

TEST_F(RepoQ9d, ListReadsInBatches) {
    // The rows are put directly under one write lock instead of through 600 forms. An ASSERT in
    // here leaves the lambda and not the test.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_REPO, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        for (int i = 0; i < 600; i++) {
            DmrRepo r;
            // Counting from 1000 keeps four digits in each name, so byte order equals number order
            // and the last message must be r1599. Its index, 599, is odd, which makes ann its
            // owner.
            r.RPrepo.Set(("//graph/r" + std::to_string(1000 + i) + ".git").c_str());
            r.RPowner.Set(i % 2 ? "ann" : "tester");
            t->Put(&r, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = c.Run("user-repos");
    ASSERT_EQ(r.messages.size(), 600u);
    EXPECT_EQ(r.messages[599].Text().rfind("//graph/r1599 ann", 0), 0u) << r.messages[599].Text();
    // Ann owns every second row, 300 in all. Getting 290 means that -m counts matches and not rows
    // read, since the first 290 rows hold only 145 of hers.
    EXPECT_EQ(c.Run("user-repos", {}, {"-O", "ann", "-m", "290"}).messages.size(), 290u);
    // No permission entries were written in this test, so what ann may read here rests on the
    // owner column alone.
    EXPECT_EQ(c.Run("user-repos", {}, {"-u", "ann"}).messages.size(), 300u);
}

}   // namespace
