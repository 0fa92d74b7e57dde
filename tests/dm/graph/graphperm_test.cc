// Graph permissions: the permission decision over depot-wide, repository
// and restricted-reference rows for users and groups, listing filters;
// public keys and their duplicate checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dm/ident/dmgroups.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

// The bits go unchanged into GPperm and into GraphPermission, so these numbers have to agree with
// the ones the dm layer tests. One permission may grant another there: WRITE_ALL answers a
// question for READ, although 4 and 1 share no bit.
enum {
    READ = 1,
    WRITE_REF = 2,
    WRITE_ALL = 4,
    CREATE_REPO = 8,
    DELETE_REPO = 16,
    CREATE_REF = 32,
    DELETE_REF = 64,
    FORCE_PUSH = 128,
    ADMIN = 256,
    RESTRICTED = 4096
};

// Builds a row for depot "gd". In the rows below, type 1 names a user, 2 a group and 4 an owner,
// who is again a user; repo, ref and who may be patterns such as "//gd/...", "refs/heads/rel*" or
// "qa-*".
DmrGraphPerm Perm(const char *repo, const char *ref, int type, const char *who, int perm) {
    DmrGraphPerm p;
    p.GPname = "gd";
    p.GPrepo = repo;
    p.GPref = ref;
    p.GPtype = type;
    p.GPuser = who;
    p.GPperm = perm;
    return p;
}

// A graph depot "gd" with:
//   writer: write-all on the whole depot      boss: admin on the whole depot
//   group devs: restricted-ref on //gd/r1.git refs/heads/rel*
//   everybody: read on //gd/r2.git            group "*": create-ref on //gd/r2.git
//   group qa-*: force-push on //gd/r2.git refs/heads/qa*
// alice is in devs, quinn in qa-team, bob in no group.
struct GraphFixture : IdentFixture {
    GraphFixture() {
        Error e;
        // The writer row goes in before the boss row, yet the listing test expects boss first:
        // listings come back sorted, not in the order of insertion.
        for (const DmrGraphPerm &p :
             {Perm("//gd/...", "*", 1, "writer", WRITE_ALL), Perm("//gd/...", "*", 1, "boss", ADMIN),
              Perm("//gd/r1.git", "refs/heads/rel*", 2, "devs", RESTRICTED), Perm("//gd/r2.git", "*", 1, "*", READ),
              Perm("//gd/r2.git", "*", 2, "*", CREATE_REF),
              Perm("//gd/r2.git", "refs/heads/qa*", 2, "qa-*", FORCE_PUSH),
              Perm("//gd/r3.git", "*", 4, "owner1", ADMIN)})
            dm->PutGraphPerm(p, &e);
        for (DmrGroup g : {IdentGroup("alice", "devs", GT_USER), IdentGroup("quinn", "qa-team", GT_USER)})
            DmPutRow(*dm, TBL_GROUP, &g);
        EXPECT_FALSE(e.Test());
    }
};

// Prints user@repo:ref in array order and leaves out type and permission. That is why the user row
// and the group row for "*" on //gd/r2.git both come out as *@//gd/r2.git:*.
std::string Rows(const DbArray &a) {
    std::string s;
    for (int i = 0; i < a.Count(); i++) {
        const DmrGraphPerm &p = At<DmrGraphPerm>(a, i);
        s += std::string(s.empty() ? "" : " ") + p.GPuser.Text() + "@" + p.GPrepo.Text() + ":" + p.GPref.Text();
    }
    return s;
}

// digestByte fills the whole digest and is what tells keys apart in the duplicate checks. The key
// text is the same in every row, so rows with bytes 2 and 3 still count as different keys.
DmrPubKey Key(const char *user, const char *scope, unsigned char digestByte) {
    DmrPubKey k;
    k.PKuser = user;
    k.PKscope = scope;
    k.PKkey = "ssh-ed25519 AAAA";
    memset(k.PKdigest, digestByte, sizeof(k.PKdigest));
    return k;
}

}   // namespace

// A restriction outweighs ordinary grants. writer's depot-wide WRITE_ALL covers WRITE_REF on
// refs/heads/main, but on refs/heads/rel1 the devs row matches rel* and writer is not in devs, so
// the answer is no.
TEST(GraphPerm, Decisions) {
    GraphFixture f;
    struct Case {
        const char *user, *repo;
        int wanted;
        const char *ref;
        bool granted;
    } cases[] = {
        {"writer", "//gd/r1.git", READ, nullptr, true},   // write-all grants read, depot-wide
        {"writer", "//gd/r9.git", WRITE_ALL, nullptr, true},
        {"writer", "//gd/r1.git", WRITE_REF, "refs/heads/main", true},
        {"writer", "//gd/r1.git", WRITE_REF, "refs/heads/rel1", false},   // restricted to devs
        // clang-format off
        {"alice", "//gd/r1.git", WRITE_REF, "refs/heads/rel1", true},
        {"alice", "//gd/r1.git", WRITE_ALL, "refs/heads/rel2", true},
        {"alice", "//gd/r1.git", WRITE_REF, "refs/heads/main", false},
        // clang-format on
        {"boss", "//gd/r1.git", WRITE_REF, "refs/heads/rel1", false},   // admin is no member
        // clang-format off
        {"boss", "//gd/r1.git", DELETE_REPO, nullptr, true},
        {"boss", "//gd/r1.git", FORCE_PUSH, "refs/heads/main", true},
        {"writer", "//gd/r1.git", ADMIN, nullptr, false},
        {"writer", "//gd/r1.git", CREATE_REF, nullptr, false},
        // clang-format on
        {"bob", "//gd/r2.git", READ, "refs/heads/x", true},   // user "*"
        {"bob", "//gd/r2.git", CREATE_REF, nullptr, true},    // group "*" needs no groups
        {"bob", "//gd/r2.git", WRITE_REF, nullptr, false},
        {"bob", "//gd/r1.git", READ, nullptr, false},
        {"quinn", "//gd/r2.git", DELETE_REF, "refs/heads/qa1", true},   // force-push grants delete-ref
        {"quinn", "//gd/r2.git", WRITE_ALL, "refs/heads/main", false},
        {"quinn", "//gd/r2.git", WRITE_ALL, "refs/heads/qa1", true},
        {"owner1", "//gd/r3.git", ADMIN, nullptr, true},   // an owner row names a user
        {"owner1", "//gd/r2.git", ADMIN, nullptr, false},
    };
    for (const Case &t : cases) {
        Error e;
        // The empty text is a filler: for a case without a reference the call gets a null pointer,
        // which asks about the repository as a whole, not an empty reference name.
        StrRef ref(t.ref ? t.ref : "");
        EXPECT_EQ(
            f.dm->GraphPermission(StrRef("gd"), StrRef(t.repo), StrRef(t.user), t.wanted, t.ref ? &ref : nullptr, &e),
            t.granted)
            << t.user << " " << t.repo << " " << t.wanted << " " << (t.ref ? t.ref : "-");
        // A refusal is an ordinary result, so the cases that expect false must leave the error
        // unset as well.
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

TEST(GraphPerm, RestrictedReferences) {
    GraphFixture f;
    struct Case {
        const char *user, *repo, *ref;
        // 1: a restricted row matches the reference and covers the user. -1: one matches but
        // covers others, whatever else the user holds, as writer's write-all shows. 0: no
        // restricted row of that repository matches. Both 1 and -1 are nonzero, so the result must
        // not be read as a boolean.
        int result;
    } cases[] = {
        // clang-format off
        {"alice", "//gd/r1.git", "refs/heads/rel1", 1},
        {"bob", "//gd/r1.git", "refs/heads/rel1", -1},
        {"writer", "//gd/r1.git", "refs/heads/rel1", -1},
        {"alice", "//gd/r1.git", "refs/heads/main", 0},
        // clang-format on
        {"alice", "//gd/r2.git", "refs/heads/rel1", 0},   // only rows of that repository count
    };
    for (const Case &t : cases) {
        Error e;
        EXPECT_EQ(f.dm->RestrictedRefAccess(StrRef("gd"), StrRef(t.repo), StrRef(t.user), StrRef(t.ref), &e), t.result)
            << t.user << " " << t.ref;
    }
}

TEST(GraphPerm, ListingAndApplicable) {
    GraphFixture f;
    Dm &dm = *f.dm;
    const StrRef writer("writer"), devs("devs"), forcePush("force-push");
    struct Case {
        // "//gd/..." with "*" lists the whole depot. A concrete name keeps the rows whose pattern
        // matches it: refs/heads/rel5 keeps the devs row with rel*, refs/heads/main drops it.
        const char *repo, *ref;
        // A null filter is not applied. A user or group filter also keeps the "*" row of its own
        // kind. The permission filter looks at the row's own permission, not at what it implies:
        // boss's admin allows a force-push but is not listed for "force-push".
        const StrPtr *user, *group, *perm;
        const char *rows;
    } cases[] = {
        {"//gd/...", "*", nullptr, nullptr, nullptr,
         "boss@//gd/...:* writer@//gd/...:* devs@//gd/r1.git:refs/heads/rel* *@//gd/r2.git:* "
         "*@//gd/r2.git:* qa-*@//gd/r2.git:refs/heads/qa* owner1@//gd/r3.git:*"},
        {"//gd/r1.git", "*", nullptr, nullptr, nullptr,
         "boss@//gd/...:* writer@//gd/...:* devs@//gd/r1.git:refs/heads/rel*"},
        {"//gd/r1.git", "refs/heads/rel5", nullptr, nullptr, nullptr,
         "boss@//gd/...:* writer@//gd/...:* devs@//gd/r1.git:refs/heads/rel*"},
        // clang-format off
        {"//gd/r1.git", "refs/heads/main", nullptr, nullptr, nullptr, "boss@//gd/...:* writer@//gd/...:*"},
        {"//gd/...", "*", &writer, nullptr, nullptr, "writer@//gd/...:* *@//gd/r2.git:*"},
        {"//gd/...", "*", nullptr, &devs, nullptr, "devs@//gd/r1.git:refs/heads/rel* *@//gd/r2.git:*"},
        {"//gd/...", "*", nullptr, nullptr, &forcePush, "qa-*@//gd/r2.git:refs/heads/qa*"},
        // clang-format on
    };
    for (const Case &t : cases) {
        Error e;
        DbArray out(*GetSchemas().graphPerm);
        dm.ListGraphPerms(out, StrRef("gd"), StrRef(t.repo), StrRef(t.ref), t.user, t.group, t.perm, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Rows(out), t.rows) << t.repo << " " << t.ref;
    }
    Error e;
    DbArray none(*GetSchemas().graphPerm);
    StrRef bogus("Read");
    dm.ListGraphPerms(none, StrRef("gd"), StrRef("//gd/..."), StrRef("*"), nullptr, nullptr, &bogus, &e);
    EXPECT_EQ(ErrorText(e), "Invalid permission 'Read'.");
    EXPECT_EQ(none.Count(), 0);

    // What applies to quinn, whatever the permission.
    e.Clear();
    DbArray groups(*GetSchemas().group), mine(*GetSchemas().graphPerm);
    // The memberships have to be collected first: quinn's qa-team row is what makes the qa-* entry
    // apply.
    dm.GroupsOfUser(StrRef("quinn"), 0, groups, &e);
    dm.ApplicableGraphPerms(mine, StrRef("quinn"), &groups, &e);
    EXPECT_EQ(Rows(mine), "*@//gd/r2.git:* *@//gd/r2.git:* qa-*@//gd/r2.git:refs/heads/qa*");

    // Revoking what is not there only warns.
    dm.DelGraphPerm(Perm("//gd/r1.git", "*", 1, "nobody", READ), &e);
    // A warning leaves its text in e while Test() stays false, so a caller that checks Test()
    // alone carries on.
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(ErrorText(e), "No matching permissions.");
    e.Clear();
    dm.DelGraphPerm(Perm("//gd/...", "*", 1, "boss", ADMIN), &e);
    EXPECT_FALSE(e.Test());
    // No restriction covers refs/heads/main, so the refusal below can come only from the revoked
    // admin row.
    StrRef ref("refs/heads/main");
    EXPECT_FALSE(dm.GraphPermission(StrRef("gd"), StrRef("//gd/r1.git"), StrRef("boss"), ADMIN, &ref, &e));
}

// The steps build on one another in one database. After the third, ann/ssh holds digest 2, which
// makes the later attempts for bob/ssh and ann/git duplicates; the refused rows do not show up in
// the lists below.
TEST(PubKey, DuplicateChecks) {
    IdentFixture f;
    Dm &dm = *f.dm;
    struct Step {
        DmrPubKey key;
        // 1 allows replacing the key stored under the same user and scope. It does not lift the
        // digest check: bob/ssh with digest 2 is refused even with 1.
        int force;
        const char *message;
    } steps[] = {
        {Key("ann", "ssh", 1), 0, ""},
        {Key("ann", "ssh", 2), 0, "Public Key for 'ann/ssh' already exists, use '-f' to replace."},
        {Key("ann", "ssh", 2), 1, ""},   // replaced
        {Key("ann", "ssh", 2), 1, ""},   // again: its own digest is no duplicate
        // clang-format off
        {Key("bob", "ssh", 2), 1, "pubkey failed - duplicate key exists!"},
        {Key("ann", "git", 2), 0, "pubkey failed - duplicate key exists!"},
        {Key("bob", "ssh", 3), 0, ""},
        {Key("bob", "git", 4), 0, ""},
        // clang-format on
    };
    for (const Step &s : steps) {
        Error e;
        dm.PutPubKey(s.key, s.force, &e);
        EXPECT_EQ(ErrorText(e), s.message) << s.key.PKuser.Text() << " " << s.key.PKscope.Text();
    }
    // Gives "user/scope=byte " for each row, where the byte is the first of the digest, printed as
    // a number by to_string. A null argument leaves that filter out.
    auto list = [&](const char *user, const char *scope) {
        Error e;
        DbArray out(*GetSchemas().pubKey);
        StrRef u(user ? user : ""), s(scope ? scope : "");
        dm.ListPubKeys(out, user ? &u : nullptr, scope ? &s : nullptr, &e);
        std::string r;
        for (int i = 0; i < out.Count(); i++)
            r += std::string(At<DmrPubKey>(out, i).PKuser.Text()) + "/" + At<DmrPubKey>(out, i).PKscope.Text() + "=" +
                 std::to_string(At<DmrPubKey>(out, i).PKdigest[0]) + " ";
        return r;
    };
    EXPECT_EQ(list(nullptr, nullptr), "ann/ssh=2 bob/git=4 bob/ssh=3 ");
    EXPECT_EQ(list("bob", nullptr), "bob/git=4 bob/ssh=3 ");
    EXPECT_EQ(list(nullptr, "ssh"), "ann/ssh=2 bob/ssh=3 ");
    EXPECT_EQ(list("ann", "ssh"), "ann/ssh=2 ");
    EXPECT_EQ(list("ann", "git"), "");

    Error e;
    dm.DelPubKey(Key("ann", "git", 0), &e);
    EXPECT_EQ(ErrorText(e), "Public Key for ann with git scope does not exist.");
    e.Clear();
    // The digest byte 0 differs from the stored 2, so the row is found by user and scope alone.
    dm.DelPubKey(Key("ann", "ssh", 0), &e);
    dm.DelUserPubKeys(StrRef("bob"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(list(nullptr, nullptr), "");
}
