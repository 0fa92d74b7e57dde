/*
 * Checks the string dictionaries, first by running StrBufDict and BufferDict through one shared
 * template of sets, lookups and removals, then by testing what sets the kinds apart. StrBufDict is
 * tested for order, stable addresses and many entries, BufferDict for its limit of twenty, and
 * StrPtrDict for referring to a text instead of copying it. Lookups return a pointer that is null
 * when the name is absent, which V turns into a text that can be compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/error.h"
#include "support/strdict.h"

namespace {
std::string V(StrPtr *p) { return p ? std::string(p->Text(), (size_t)p->Length()) : "<none>"; }

// Needs an empty dictionary, because the count near the end covers whatever it holds.
template <class D>
void CommonBehaviour(D &d) {
    d.SetVar("func", StrRef("user-sync"));
    // A name set without a value is present with an empty text.
    d.SetVar("flag");
    d.SetVar("count", 42);
    // Indexes become part of the name, so this variable can also be looked up as "depotFile0".
    d.SetVar("depotFile", 0, StrRef("//d/a"));
    d.SetVar("how", 0, 1, StrRef("copy from"));
    d.SetVar("none", (const char *)nullptr);   // none: nothing set
    EXPECT_EQ(V(d.GetVar("func")), "user-sync");
    EXPECT_EQ(V(d.GetVar("flag")), "");
    EXPECT_EQ(V(d.GetVar("count")), "42");
    EXPECT_EQ(V(d.GetVar("depotFile", 0)), "//d/a");
    EXPECT_EQ(V(d.GetVar("depotFile0")), "//d/a");
    EXPECT_EQ(V(d.GetVar("how", 0, 1)), "copy from");
    EXPECT_EQ(d.GetVar("none"), nullptr);
    EXPECT_EQ(d.GetVar("FUNC"), nullptr);   // exact names
    EXPECT_EQ(V(d.GetVarCCompare("FUNC")), "user-sync");
    StrBuf copy;
    EXPECT_TRUE(d.GetVarCCompare(StrRef("Count"), copy));
    EXPECT_EQ(std::string(copy.Text()), "42");

    Error e;
    // With an Error passed in, a missing variable is recorded there as fatal; the result is still
    // null.
    EXPECT_EQ(d.GetVar("client", &e), nullptr);
    ASSERT_TRUE(e.IsFatal());
    StrBuf msg;
    e.Fmt(msg, Error::EF_PLAIN);
    EXPECT_EQ(std::string(msg.Text()), "Required parameter 'client' not set!");

    d.ReplaceVar("func", StrRef("user-edit"));
    EXPECT_EQ(V(d.GetVar("func")), "user-edit");
    d.RemoveVar("flag");
    EXPECT_EQ(d.GetVar("flag"), nullptr);
    StrRef n, v;
    int i = 0;
    while (d.GetVar(i, n, v)) ++i;
    // Five variables were stored and "flag" was removed. The null value stored nothing, and
    // ReplaceVar changed "func" without adding an entry.
    EXPECT_EQ(i, 4);
    d.Clear();
    EXPECT_FALSE(d.GetVar(0, n, v));
}
}   // namespace

TEST(StrDict, EachKindKeepsTheCommonContract) {
    StrBufDict b;
    CommonBehaviour(b);
    BufferDict f;
    CommonBehaviour(f);
    // StrPtrDict refers to the texts it is given, so give it lasting ones.
    StrPtrDict p;
    static const StrRef val("v");
    p.SetVar(StrRef("k"), val);
    // Both sides are char pointers, so this compares addresses: it passes only if the dictionary
    // refers to the same bytes.
    EXPECT_EQ(p.GetVar("k")->Text(), val.Text());
}

TEST(StrBufDict, SetReplacesInPlaceAddAppends) {
    StrBufDict d;
    d.SetVar("a", StrRef("1"));
    d.SetVar("b", StrRef("2"));
    d.SetVar("a", StrRef("3"));   // keeps its first position
    ASSERT_EQ(d.GetCount(), 2);
    EXPECT_STREQ(d.NameAt(0).Text(), "a");
    EXPECT_STREQ(d.ValueAt(0).Text(), "3");
    // Lists under one (empty) name, read back by index in insertion order.
    StrBufDict l;
    // AddVar does not look for an existing name, so the three values stand side by side under the
    // empty one.
    for (const char *x : {"x", "y", "z"}) l.AddVar(StrRef(""), StrRef(x));
    ASSERT_EQ(l.GetCount(), 3);
    EXPECT_STREQ(l.ValueAt(2).Text(), "z");
    EXPECT_EQ(V(l.GetVar("")), "x");   // lookup finds the first
    // Removal keeps the order of the rest.
    StrBufDict r;
    for (const char *x : {"p", "q", "r", "s"}) r.SetVar(x, StrRef(x));
    r.RemoveVar("q");
    ASSERT_EQ(r.GetCount(), 3);
    EXPECT_STREQ(r.NameAt(0).Text(), "p");
    EXPECT_STREQ(r.NameAt(1).Text(), "r");
    EXPECT_STREQ(r.NameAt(2).Text(), "s");
    // Clear keeps the storage: the entries are reused, not reallocated.
    const char *storage = r.ValueAt(0).Text();
    r.Clear();
    EXPECT_EQ(r.GetCount(), 0);
    EXPECT_EQ(r.GetVar("p"), nullptr);
    r.SetVar("n", StrRef("v"));
    // Compares addresses, not texts: the new value must sit in the buffer that "p" left behind.
    EXPECT_EQ(r.ValueAt(0).Text(), storage);
}

TEST(StrBufDict, ManyVariablesThroughTheIndex) {
    StrBufDict d;
    StrPtr *first = nullptr;
    for (int i = 0; i < 5000; ++i) {
        d.SetVar("depotFile", i, StrNum(i));
        // Taken while the dictionary holds a single entry, so the 4999 later additions would show
        // up any move of the value.
        if (!i) first = d.GetVar("depotFile0");
    }
    EXPECT_EQ(d.GetCount(), 5000);
    EXPECT_EQ(d.GetVar("depotFile0"), first);   // values keep their address
    for (int i = 0; i < 5000; i += 499) EXPECT_EQ(V(d.GetVar("depotFile", i)), std::to_string(i));
    d.SetVar("depotFile", 7, StrRef("x"));
    EXPECT_EQ(d.GetCount(), 5000);
    // The entries behind the removed one change position, and lookups by name must still reach the
    // right ones.
    d.RemoveVar("depotFile10");
    EXPECT_EQ(d.GetVar("depotFile10"), nullptr);
    EXPECT_EQ(V(d.GetVar("depotFile11")), "11");
    EXPECT_EQ(V(d.GetVar("depotFile7")), "x");
    // The duplicate goes behind the older entry, and a lookup must keep finding the older one.
    d.AddVar("depotFile11", StrRef("dup"));
    EXPECT_EQ(V(d.GetVar("depotFile11")), "11");
}

TEST(StrBufDict, CopyAndSetFromItsOwnStorage) {
    StrBufDict a;
    a.SetVar("x", StrRef("1"));
    a.SetVar("y", StrRef("2"));
    StrBufDict b(a);
    // Changing the original after the copy shows that the two share no text.
    a.SetVar("x", StrRef("changed"));
    EXPECT_EQ(V(b.GetVar("x")), "1");
    // A value set from the dictionary's own storage.
    a.SetVar("z", *a.GetVar("x"));
    // Source and target are the same value here, so the set would lose the text if it emptied the
    // target before reading the source.
    a.SetVar("x", *a.GetVar("x"));
    EXPECT_EQ(V(a.GetVar("z")), "changed");
    EXPECT_EQ(V(a.GetVar("x")), "changed");
}

TEST(BufferDict, HoldsTwentyVariables) {
    BufferDict d;
    // Variables v20 to v24 find no room and are dropped without any report to the caller.
    for (int i = 0; i < 25; ++i) d.SetVar("v", i, StrNum(i));
    EXPECT_EQ(d.GetCount(), 20);
    EXPECT_EQ(V(d.GetVar("v19")), "19");
    EXPECT_EQ(d.GetVar("v20"), nullptr);
    // Replacing values many times keeps the buffer bounded and the values right.
    for (int k = 0; k < 2000; ++k) d.SetVar("v3", StrNum(k));
    EXPECT_EQ(V(d.GetVar("v3")), "1999");
    EXPECT_EQ(V(d.GetVar("v4")), "4");
    // The source text lies in the dictionary's own buffer, which the set itself changes.
    d.SetVar("v5", *d.GetVar("v4"));
    EXPECT_EQ(V(d.GetVar("v5")), "4");
}
