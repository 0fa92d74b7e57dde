/*
 * Decodes form definitions into Spec objects, encodes them back, and runs form text through the
 * result in both directions. The definition tests compare text with text, so decoding and encoding
 * check each other, while separate tests pin single attributes, edits and messages. The form tests
 * put a SpecData between Spec and the values: Format() pulls values out of it and ParseForm()
 * pushes them in, with SpecDataTable over a StrBufDict as the usual store and Rules as one that
 * also holds comments. Errors come back through an Error object and are compared by their
 * formatted text. The last tests feed randomly damaged input and values with embedded line ends.
 */
#include "support/spec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The built-in form definitions, as the server ships them.
const char *const builtins[] = {
    "Fields;code:351;type:wlist;words:5;rq;;Words;code:352;type:wlist;words:2;;Formats;code:353;type:"
    "wlist;words:3;;Values;code:354;type:wlist;words:2;;Presets;code:355;type:wlist;words:2;;Openable"
    ";code:362;type:wlist;words:2;;Comments;code:356;type:text;;",
    "Fields;code:351;type:wlist;words:5;rq;;Required;code:357;type:wlist;;Readonly;code:358;type:wlis"
    "t;;Words;code:352;type:wlist;words:2;;Formats;code:353;type:wlist;words:3;;Values;code:354;type:"
    // clang-format off
    "wlist;words:2;;Presets;code:355;type:wlist;words:2;;Comments;code:356;type:text;;",
    "Triggers;code:551;type:wlist;words:4;len:64;opt:default;",
    "TypeMap;code:601;type:wlist;words:2;len:64;opt:default;",
    // clang-format on
    "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;Client;"
    "code:203;ro;fmt:L;seq:2;len:32;;User;code:204;ro;fmt:L;seq:4;len:32;;Status;code:205;ro;fmt:R;se"
    "q:5;len:10;;Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;ImportedBy;code:"
    "212;type:line;ro;fmt:L;len:32;;Identity;code:213;type:line;;Description;code:206;type:text;rq;se"
    "q:7;;JobStatus;code:207;fmt:I;type:select;seq:9;;Jobs;code:208;type:wlist;seq:8;len:32;;Files;co"
    "de:210;type:llist;len:64;;",
    "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;Client;"
    "code:203;ro;fmt:L;seq:2;len:32;;User;code:204;ro;fmt:L;seq:4;len:32;;Status;code:205;ro;fmt:R;se"
    "q:5;len:10;;Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;ImportedBy;code:"
    "212;type:line;ro;fmt:L;len:32;;Identity;code:213;type:line;;Description;code:206;type:text;rq;;J"
    "obs;code:209;type:wlist;words:2;len:32;;Files;code:210;type:llist;len:64;;",
    "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;Access;code"
    ":303;type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;Host;code:305;seq:5;fmt"
    ":R;len:32;;Description;code:306;type:text;len:128;;Root;code:307;rq;type:line;len:64;;AltRoots;c"
    "ode:308;type:llist;len:64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/c"
    "lobber,nocompress/compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;SubmitOptions;code:3"
    "13;type:select;fmt:L;len:25;val:submitunchanged/submitunchanged+reopen/revertunchanged/revertunc"
    "hanged+reopen/leaveunchanged/leaveunchanged+reopen;;LineEnd;code:310;type:select;fmt:L;len:12;va"
    "l:local/unix/mac/win/share;;Stream;code:314;type:line;len:64;;StreamAtChange;code:316;type:line;"
    "len:64;;ServerID;code:315;type:line;ro;len:64;;Type;code:318;type:select;len:10;val:writeable/re"
    "adonly/graph/partitioned;;Backup;code:319;type:select;len:10;val:enable/disable;;View;code:311;t"
    "ype:wlist;words:2;len:64;;ChangeView;code:317;type:llist;len:64;;",
    "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;Access;code"
    ":303;type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;Host;code:305;seq:5;fmt"
    ":R;len:32;;Description;code:306;type:text;len:128;;Root;code:307;rq;type:line;len:64;;AltRoots;c"
    "ode:308;type:llist;len:64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/c"
    "lobber,nocompress/compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;SubmitOptions;code:3"
    "13;type:select;fmt:L;len:25;val:submitunchanged/submitunchanged+reopen/revertunchanged/revertunc"
    "hanged+reopen/leaveunchanged/leaveunchanged+reopen;;LineEnd;code:310;type:select;fmt:L;len:12;va"
    "l:local/unix/mac/win/share;;View;code:311;type:wlist;words:2;len:64;;",
    "Client;code:301;rq;ro;len:32;;Update;code:302;type:date;ro;len:20;;Access;code:303;type:date;ro;"
    "len:20;;Owner;code:304;len:32;;Host;code:305;len:32;;Description;code:306;type:text;len:128;;Roo"
    "t;code:307;rq;type:line;len:64;;AltRoots;code:308;type:text;len:64;;Options;code:309;type:line;l"
    "en:64;val:noallwrite/allwrite,noclobber/clobber,nocompress/compress,unlocked/locked,nomodtime/mo"
    "dtime,normdir/rmdir;;LineEnd;code:310;type:select;len:12;val:local/unix/mac/win/share;;View;code"
    ":311;type:wlist;words:2;len:64;;",
    "Label;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;Access;code:303;ty"
    "pe:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;Op"
    "tions;code:309;type:line;len:64;val:unlocked/locked,noautoreload/autoreload;;Revision;code:312;t"
    "ype:word;words:1;len:64;;ServerID;code:315;type:line;ro;len:64;;View;code:311;type:wlist;len:64;"
    ";",
    "Branch;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;Access;code:303;t"
    "ype:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;O"
    "ptions;code:309;type:line;len:32;val:unlocked/locked;;View;code:311;type:wlist;words:2;len:64;;",
    "Stream;code:701;rq;ro;len:64;;Update;code:705;type:date;ro;fmt:L;len:20;;Access;code:706;type:da"
    "te;ro;fmt:L;len:20;;Owner;code:704;len:32;;Name;code:703;rq;type:line;len:32;;Parent;code:702;rq"
    ";len:64;open:isolate;;Type;code:708;rq;len:32;open:isolate;;Description;code:709;type:text;len:1"
    "28;;Options;code:707;type:line;len:64;val:allsubmit/ownersubmit,unlocked/locked,toparent/notopar"
    "ent,fromparent/nofromparent,mergedown/mergeany;;Paths;code:710;rq;type:wlist;words:2;maxwords:3;"
    "len:64;open:isolate;;Remapped;code:711;type:wlist;words:2;len:64;open:isolate;;Ignored;code:712;"
    "type:wlist;words:1;len:64;open:isolate;;View;code:713;type:wlist;words:2;len:64;;ChangeView;code"
    ":714;type:llist;ro;len:64;;",
    "Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed"
    ";;User;code:103;rq;len:32;pre:$user;;Date;code:104;type:date;ro;len:20;pre:$now;;Description;cod"
    "e:105;type:text;rq;pre:$blank;;",
    "User;code:651;rq;ro;seq:1;len:32;;Type;code:659;ro;fmt:R;len:10;;Email;code:652;fmt:R;rq;seq:3;l"
    "en:32;;Update;code:653;fmt:L;type:date;ro;seq:2;len:20;;Access;code:654;fmt:L;type:date;ro;len:2"
    "0;;FullName;code:655;fmt:R;type:line;rq;len:32;;JobView;code:656;type:line;len:64;;Password;code"
    ":657;len:32;;AuthMethod;code:662;fmt:L;len:10;val:varnholt/varnholt+2fa/ldap/ldap+2fa;;Reviews;c"
    "ode:658;type:wlist;len:64;;",
    "Group;code:401;rq;ro;len:32;;MaxResults;code:402;type:word;len:12;;MaxScanRows;code:403;type:wor"
    "d;len:12;;MaxLockTime;code:407;type:word;len:12;;MaxOpenFiles;code:413;type:word;len:12;;Timeout"
    ";code:406;type:word;len:12;;PasswordTimeout;code:409;type:word;len:12;;LdapConfig;code:410;type:"
    "line;len:128;;LdapSearchQuery;code:411;type:line;len:128;;LdapUserAttribute;code:412;type:line;l"
    "en:128;;LdapUserDNAttribute;code:414;type:line;len:128;;Subgroups;code:404;type:wlist;len:32;opt"
    ":default;;Owners;code:408;type:wlist;len:32;opt:default;;Users;code:405;type:wlist;len:32;opt:de"
    "fault;;",
    "SubPath;code:502;ro;len:64;;Update;code:503;type:date;ro;fmt:L;len:20;;Protections;code:501;fmt:"
    "C;type:wlist;words:5;opt:default;len:64;;",
    "ServerID;code:751;rq;ro;len:32;;Type;code:752;rq;len:32;;Name;code:753;type:line;len:32;;Address"
    ";code:754;type:line;len:32;;ExternalAddress;code:755;type:line;len:32;;Services;code:756;rq;len:"
    "128;;Description;code:757;type:text;len:128;;User;code:761;type:line;len:64;;AllowedAddresses;co"
    "de:763;type:wlist;len:64;;ClientDataFilter;code:758;type:wlist;len:64;;RevisionDataFilter;code:7"
    "59;type:wlist;len:64;;ArchiveDataFilter;code:760;type:wlist;len:64;;DistributedConfig;code:762;t"
    "ype:text;len:128;;",
    "RemoteID;code:851;rq;ro;fmt:L;len:32;;Address;code:852;rq;type:line;len:32;;Owner;code:853;fmt:R"
    ";len:32;;RemoteUser;code:861;fmt:R;len:32;;Options;code:854;type:line;len:32;val:unlocked/locked"
    ",nocompress/compress,copyrcs/nocopyrcs;;Update;code:855;type:date;ro;fmt:L;len:20;;Access;code:8"
    "56;type:date;ro;fmt:L;len:20;;Description;code:857;type:text;len:128;;LastFetch;code:858;fmt:L;l"
    "en:10;;LastPush;code:859;fmt:L;len:10;;DepotMap;code:860;type:wlist;words:2;len:64;;ArchiveLimit"
    "s;code:862;type:wlist;words:2;len:64;;",
    "Repo;code:1001;rq;ro;len:128;;Owner;code:1002;len:32;;Created;code:1003;type:date;ro;fmt:L;len:2"
    "0;;Pushed;code:1004;type:date;ro;fmt:L;len:20;;ForkedFrom;code:1005;ro;len:128;;Description;code"
    ":1006;type:text;len:128;;DefaultBranch;code:1007;len:32;;MirroredFrom;code:1008;len:32;;Options;"
    "code:1009;type:select;len:10;val:lfs/nolfs;;",
    "Depot;code:251;rq;ro;len:32;;Owner;code:252;len:32;;Date;code:253;type:date;ro;len:20;;Descripti"
    "on;code:254;type:text;len:128;;Type;code:255;rq;len:10;;Address;code:256;len:64;;Suffix;code:258"
    ";len:64;;StreamDepth;code:260;len:64;;Map;code:257;rq;len:64;;SpecMap;code:259;type:wlist;len:64"
    ";;",
    "Name;code:801;rq;len:32;;Host;code:802;rq;type:word;words:1;len:128;;Port;code:803;rq;type:word;"
    "words:1;len:5;;Encryption;code:804;rq;len:10;val:none/ssl/tls;;BindMethod;code:805;rq;len:10;val"
    ":simple/search/sasl;;Options;code:816;type:line;len:64;val:nodowncase/downcase,nogetattrs/getatt"
    "rs,norealminusername/realminusername;;SimplePattern;code:806;type:line;len:128;;SearchBaseDN;cod"
    "e:807;type:line;len:128;;SearchFilter;code:808;type:line;len:128;;SearchScope;code:809;len:10;va"
    "l:baseonly/children/subtree;;SearchBindDN;code:810;type:line;len:128;;SearchPasswd;code:811;type"
    ":line;len:128;;SaslRealm;code:812;type:word;words:1;len:128;;GroupBaseDN;code:813;type:line;len:"
    "128;;GroupSearchFilter;code:814;type:line;len:128;;GroupSearchScope;code:815;len:10;val:baseonly"
    "/children/subtree;;AttributeUid;code:817;type:word;len:128;;AttributeName;code:818;type:line;len"
    ":128;;AttributeEmail;code:819;type:word;len:128;;",
    "Name;len:32;;Host;len:128;;Port;len:5;;Encryption;len:10;val:none/ssl/tls;;BindMethod;len:10;val"
    ":simple/search/sasl;;SimplePattern;type:line;len:128;;SearchBaseDN;type:line;len:128;;SearchFilt"
    "er;type:line;len:128;;SearchScope;len:10;val:baseonly/subtree/children;;SearchBindDN;type:line;l"
    "en:128;;SearchPasswd;type:line;len:128;;SearchPasswdCrypt;type:line;len:128;;SaslRealm;len:128;;"
    "GroupBaseDN;type:line;len:128;;GroupSearchFilter;type:line;len:128;;GroupSearchScope;len:10;val:"
    "baseonly/subtree/children;;",
};

// Copies the encoding into a std::string, so the EXPECT_EQ calls compare contents and the result
// outlives the local buffer. Callers that write Encoded(s).c_str() pass a pointer that dies at the
// end of that statement, so a Spec built from it must have copied what it needs.
std::string Encoded(const Spec &s) {
    StrBuf out;
    s.Encode(out);
    return std::string(out.View());
}

// Runs over the whole table, so a definition added to builtins is covered without further code.
// SCOPED_TRACE prints the definition at fault, since the loop itself gives no hint which one
// failed.
TEST(Spec, BuiltinDefinitionsDecodeAndEncodeUnchanged) {
    for (const char *def : builtins) {
        SCOPED_TRACE(def);
        Error e;
        Spec s(def, "", &e);
        ASSERT_FALSE(e.Test());
        ASSERT_GT(s.Count(), 0);
        // The match is byte for byte, so the encoder can't write attributes in one fixed order.
        // The first Change definition has "fmt:L;seq:1", while the first Client definition has
        // "seq:2;fmt:L" for Update. The single ";" that ends Triggers and TypeMap has to survive
        // as well.
        EXPECT_EQ(Encoded(s), def);
        // And the encoded text gives the same field list.
        Spec again(Encoded(s).c_str(), "", &e);
        ASSERT_EQ(again.Count(), s.Count());
        // Layout attributes, the word maximum and the preset are compared next to Same(), so the
        // test doesn't depend on which attributes Same() looks at. The count is asserted first
        // because the loop indexes both field lists with the same i.
        for (int i = 0; i < s.Count(); i++) {
            EXPECT_TRUE(s.Get(i)->Same(*again.Get(i))) << s.Get(i)->tag.Text();
            EXPECT_EQ(s.Get(i)->len, again.Get(i)->len);
            EXPECT_EQ(s.Get(i)->seq, again.Get(i)->seq);
            EXPECT_EQ(s.Get(i)->fmt, again.Get(i)->fmt);
            EXPECT_EQ(s.Get(i)->maxWords, again.Get(i)->maxWords);
            EXPECT_TRUE(s.Get(i)->preset == again.Get(i)->preset);
        }
    }
}

TEST(Spec, DecodedAttributes) {
    Error e;
    // Tests pick definitions by position: 2 is Triggers, 4 the first Change definition, 12 Job and
    // 21 the one without codes. Add new definitions at the end of builtins, or these indices point
    // at other forms.
    Spec change(builtins[4], "", &e);
    SpecElem *c = change.Find(201);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->tag.Text(), "Change");
    EXPECT_EQ(c->opt, SDO_KEY);   // rq and ro
    EXPECT_EQ(c->fmt, SDF_LEFT);
    EXPECT_EQ(c->seq, 1);
    EXPECT_EQ(c->len, 10);
    EXPECT_EQ(change.Find(204)->opt, SDO_ALWAYS);     // ro alone
    EXPECT_EQ(change.Find(206)->opt, SDO_REQUIRED);   // rq alone
    EXPECT_EQ(change.Find(207)->fmt, SDF_INDENT);
    EXPECT_EQ(change.Find(211)->type, SDT_SELECT);
    EXPECT_STREQ(change.Find(211)->values.Text(), "public/restricted");
    EXPECT_EQ(change.Find(210)->type, SDT_LLIST);

    // Looks through the whole table for code 710 instead of relying on a position. The flag keeps
    // the test from passing without having checked anything if no definition holds that code.
    bool found = false;
    for (const char *def : builtins) {
        Spec s(def, "", &e);
        if (SpecElem *paths = s.Find(710)) {
            found = true;
            // The field has "words:2;maxwords:3", so the two limits differ: words stays 2 and
            // MaxWords() gives 3.
            EXPECT_EQ(paths->words, 2);
            EXPECT_EQ(paths->MaxWords(), 3);
            EXPECT_EQ(paths->open, SDO_ISOLATE);
        }
        if (SpecElem *status = s.Find(102)) {
            StrBuf pre;
            status->GetPreset(pre);
            EXPECT_STREQ(pre.Text(), "open");
        }
    }
    EXPECT_TRUE(found);

    // Fields without codes are found by tag only.
    Spec ldap(builtins[21], "", &e);
    // Code 801 belongs to Name in the definition just before this one, but here the fields carry
    // no code, so the number finds nothing. The tag is written "SearchScope", so the lowercase
    // lookup also shows that FindTag() ignores case. Its index counts from zero: Name is 0 and
    // SearchScope, the ninth field, is 8.
    EXPECT_EQ(ldap.Find(801), nullptr);
    ASSERT_NE(ldap.FindTag(StrRef("searchscope")), nullptr);
    EXPECT_EQ(ldap.FindTag(StrRef("searchscope"))->index, 8);
}

// Both lookups return null for a missing field, with or without an Error; passing one adds the
// message. A missing tag is quoted in its message, a missing code is not. Separate Error objects
// keep the two messages apart.
TEST(Spec, LookupMessages) {
    Error e;
    Spec s("A;code:1;;", "", &e);
    EXPECT_EQ(s.Find(2), nullptr);   // silent without an Error
    EXPECT_EQ(s.FindTag(StrRef("B")), nullptr);
    Error e1, e2;
    s.Find(2, &e1);
    s.FindTag(StrRef("B"), &e2);
    StrBuf m1, m2;
    e1.Fmt(m1, 0);
    e2.Fmt(m2, 0);
    EXPECT_STREQ(m1.Text(), "Can't find numbered field in spec.");
    EXPECT_STREQ(m2.Text(), "Unknown field name 'B'.");
}

// What the message quotes depends on where decoding stopped. A bad word after a known attribute is
// quoted alone, as 'nope' for "type:nope", but a bad number is quoted with its attribute, as
// 'code:1x'. Numbers need at least one digit and nothing after the digits, so "len:" fails too.
TEST(Spec, BadDefinitions) {
    struct {
        const char *def;
        const char *msg;
    } cases[] = {
        // clang-format off
        {"A;type:nope;;", "Unknown type 'nope' for field 'A'."},
        {"A;opt:maybe;;", "Unknown option 'maybe' for field 'A'."},
        {"A;fmt:X;;", "Unknown option 'X' for field 'A'."},
        {"A;open:wide;;", "Unknown option 'wide' for field 'A'."},
        {"A;bogus;;", "Unknown option 'bogus' for field 'A'."},
        {"A;code:1x;;", "Unknown option 'code:1x' for field 'A'."},
        {"A;len:;;", "Unknown option 'len:' for field 'A'."},
        // clang-format on
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.def);
        Error e;
        Spec s(c.def, "", &e);
        ASSERT_TRUE(e.Test());
        StrBuf m;
        e.Fmt(m, 0);
        EXPECT_STREQ(m.Text(), c.msg);
        // A failed decode leaves no fields behind, not even A, whose tag came before the bad
        // attribute.
        EXPECT_EQ(s.Count(), 0);
    }
}

TEST(Spec, EditedDefinitionsEncode) {
    Error e;
    // Job: one field made optional, one added through the setters.
    Spec job(builtins[12], "", &e);
    // Status was decoded from "type:select;rq;len:10;pre:open;val:...". Making it optional has to
    // drop "rq" and leave the other attributes where they stood.
    job.Find(102)->opt = SDO_OPTIONAL;
    // Add() returns the new field for filling in place. SetType() and SetOpt() take names as a
    // definition spells them and can fail, hence the asserts; values and preset are plain text and
    // are set directly.
    SpecElem *sev = job.Add(StrRef("Severity"));
    sev->SetCode(106);
    ASSERT_TRUE(sev->SetType(StrRef("select"), &e));
    ASSERT_TRUE(sev->SetOpt(StrRef("default"), &e));
    sev->values.Set("A/B/C");
    sev->preset.Set("B");
    // The expected text shows two orders side by side. Status keeps the order it was decoded with,
    // "pre" before "val", while Severity, which never had a source text, gets the encoder's own
    // order: code, type, opt, val, pre.
    EXPECT_EQ(Encoded(job),
              "Job;code:101;rq;len:32;;Status;code:102;type:select;len:10;pre:open;val:open/suspended/closed;;"
              "User;code:103;rq;len:32;pre:$user;;Date;code:104;type:date;ro;len:20;pre:$now;;"
              "Description;code:105;type:text;rq;pre:$blank;;"
              "Severity;code:106;type:select;opt:default;val:A/B/C;pre:B;;");

    // A definition whose last field ends with one ";" keeps it until a
    // field is added.
    Spec trig(builtins[2], "", &e);
    trig.Add(StrRef("Extra"))->SetCode(552);
    EXPECT_EQ(Encoded(trig), "Triggers;code:551;type:wlist;words:4;len:64;opt:default;;Extra;code:552;;");

    // New fields write the flag forms of their opt.
    Spec fresh;
    // These two arrays run in parallel. SDO_KEY becomes "rq;ro", SDO_REQUIRED "rq" and SDO_ALWAYS
    // "ro"; SDO_ONCE has no flag form and is written as "opt:once". Decoding the result must give
    // the same four values back, so the flag combinations have to stay distinct.
    const int opts[] = {SDO_KEY, SDO_REQUIRED, SDO_ALWAYS, SDO_ONCE};
    const char *tags[] = {"K", "R", "A", "O"};
    for (int i = 0; i < 4; i++) fresh.Add(StrRef(tags[i]))->opt = opts[i];
    EXPECT_EQ(Encoded(fresh), "K;rq;ro;;R;rq;;A;ro;;O;opt:once;;");
    Spec back(Encoded(fresh).c_str(), "", &e);
    for (int i = 0; i < 4; i++) EXPECT_EQ(back.Get(i)->opt, opts[i]);
}

TEST(SpecElem, PresetsValuesAndEquality) {
    SpecElem sel;
    sel.type = SDT_SELECT;
    // For a select field the preset is a default followed by name/value pairs. "a,b/x,c/y" gives
    // "a" when no name is passed, "x" for "b" and "y" for "c". A name that isn't listed, such as
    // "d", gives an empty text and not the default.
    sel.preset.Set("a,b/x,c/y");
    struct {
        const char *name;
        const char *want;
    } presets[] = {
        {nullptr, "a"},
        {"b", "x"},
        {"c", "y"},
        {"d", ""},
    };
    for (auto &p : presets) {
        StrBuf out;
        sel.GetPreset(out, p.name);
        EXPECT_STREQ(out.Text(), p.want) << (p.name ? p.name : "(none)");
    }
    SpecElem word;
    // The same syntax means nothing special outside select fields: the whole text, comma and slash
    // included, is the default, and asking by name gives nothing. The buffer still holds "a,b/x"
    // at the second call, so GetPreset() must replace old contents even when it finds no preset.
    word.preset.Set("a,b/x");
    StrBuf out;
    word.GetPreset(out);
    EXPECT_STREQ(out.Text(), "a,b/x");
    word.GetPreset(out, "b");
    EXPECT_STREQ(out.Text(), "");

    sel.values.Set("public/restricted");
    struct {
        const char *in;
        bool ok;
        const char *out;
    } checks[] = {
        {"PUBLIC", true, "public"},
        {"Restricted", true, "restricted"},
        {"pub", false, "pub"},
        {"", false, ""},
    };
    // CheckValue() may rewrite its argument, so each case gets a fresh buffer. Case is ignored and
    // the listed spelling is stored, turning "PUBLIC" into "public". A prefix such as "pub" or an
    // empty text is refused, and a refused value stays as it was.
    for (auto &c : checks) {
        StrBuf v(c.in);
        EXPECT_EQ(sel.CheckValue(v), c.ok) << c.in;
        EXPECT_STREQ(v.Text(), c.out);
    }
    StrBuf any("whatever");
    EXPECT_TRUE(word.CheckValue(any));   // not a select field

    SpecElem a, b;
    a.tag.Set("T");
    b.tag.Set("T");
    b.len = 64;
    b.seq = 3;
    b.fmt = SDF_RIGHT;
    EXPECT_TRUE(a == b);   // len, seq and fmt may differ
    // The type, unlike the layout attributes above, counts in the comparison, so changing it alone
    // makes the two fields unequal.
    b.type = SDT_LINE;
    EXPECT_FALSE(a == b);
}

// A definition with every field type.
const char *kAllTypes =
    "Key;code:1;rq;ro;len:32;;Word2;code:2;type:word;words:2;;Sel;code:3;type:select;val:public/restricted;;"
    "Line;code:4;type:line;;Lines;code:5;type:llist;;Words;code:6;type:wlist;words:2;maxwords:3;;"
    "Date;code:7;type:date;;Text;code:8;type:text;;Bulk;code:9;type:bulk;;";

// Sends a value of every field type through Format() and ParseForm() and expects the same
// dictionary back. List fields use one variable per entry, numbered from zero (Lines0, Lines1),
// and the other types use the bare tag. Quotes around words are part of the stored value.
TEST(SpecForm, FormatThenParseKeepsEveryType) {
    Error e;
    Spec s(kAllTypes, "# A test form.\n#\n#  Two lines.\n", &e);
    ASSERT_FALSE(e.Test());
    StrBufDict in;
    in.SetVar("Key", "k1");
    in.SetVar("Word2", "\"two words\" x");
    in.SetVar("Sel", "restricted");
    // The "#" and the double space must survive in a line field. In an llist field the same "#"
    // would start a comment, as the hand-written form below shows.
    in.SetVar("Line", "a line with  spaces # not a comment");
    in.SetVar("Lines0", "//depot/a");
    in.SetVar("Lines1", "//depot/b c");
    in.SetVar("Words0", "\"a b\" c");
    in.SetVar("Words1", "d e f");
    // This entry has one quoted word with a doubled quote inside and one empty quoted word. It has
    // to come back with the same quoting, because the comparison is on the stored text.
    in.SetVar("Words2", "\"q\"\"uote\" \"\"");
    in.SetVar("Date", "2023/12/25 10:11:12");
    in.SetVar("Text", "first\n\n  indented\nlast\n");
    in.SetVar("Bulk", "x\n\ty\n");
    SpecDataTable from(&in);
    StrBuf form;
    s.Format(&from, form);

    std::string f(form.View());
    // Calling rfind() with position 0 can match at the start only, so this tests a prefix. The
    // header text comes first, then a blank line, then the first field.
    EXPECT_EQ(f.rfind("# A test form.\n#\n#  Two lines.\n\nKey:\tk1\n\n", 0), 0u) << f;
    EXPECT_NE(f.find("Words:\n\t\"a b\" c\n\td e f\n\t\"q\"\"uote\" \"\"\n\n"), std::string::npos) << f;
    // A blank line inside a text is written as a lone tab, and a line with its own indentation
    // gets the tab in front of it, which keeps the leading spaces as part of the value.
    EXPECT_NE(f.find("Text:\n\tfirst\n\t\n\t  indented\n\tlast\n\n"), std::string::npos) << f;

    StrBufDict out;
    SpecDataTable to(&out);
    s.ParseForm(form, &to, &e, true);
    ASSERT_FALSE(e.Test()) << f;
    // Equal counts together with the lookup of every input name show that parsing neither lost a
    // value nor added one.
    ASSERT_EQ(out.GetCount(), in.GetCount());
    for (int i = 0; i < in.GetCount(); i++) {
        StrPtr *v = out.GetVar(in.NameAt(i));
        ASSERT_NE(v, nullptr) << in.NameAt(i).Text();
        EXPECT_EQ(v->View(), in.ValueAt(i).View()) << in.NameAt(i).Text();
    }
}

TEST(SpecForm, HandWrittenLayout) {
    // What users type: spaces for indentation, comments, blank lines,
    // CR-LF line ends, trailing blank lines after a text.
    Error e;
    Spec s(kAllTypes, "", &e);
    // In Lines, the blank line doesn't end the field, and the comment goes together with the
    // spaces before it. In Text, the blank line between "one" and "two" belongs to the value, but
    // the two before Sel are dropped, giving "one\n\ntwo\n". No carriage return may reach a stored
    // value.
    const char *text =
        "# comment\r\n"
        "Key: k1\r\n"
        "\r\n"
        "Lines:\r\n"
        "    //depot/a   # a comment\r\n"
        "\r\n"
        "    //depot/b\r\n"
        "Text:\r\n"
        "\tone\r\n"
        "\r\n"
        "\ttwo\r\n"
        "\r\n"
        "\r\n"
        "Sel:\tPublic\r\n";
    StrBufDict d;
    SpecDataTable data(&d);
    s.ParseForm(StrRef(text), &data, &e, true);
    ASSERT_FALSE(e.Test());
    EXPECT_STREQ(d.GetVar("Key")->Text(), "k1");
    EXPECT_STREQ(d.GetVar("Lines0")->Text(), "//depot/a");
    EXPECT_STREQ(d.GetVar("Lines1")->Text(), "//depot/b");
    EXPECT_STREQ(d.GetVar("Text")->Text(), "one\n\ntwo\n");
    EXPECT_STREQ(d.GetVar("Sel")->Text(), "public");   // value checks rewrite the spelling
}

// The validate flag separates two kinds of error. Syntax, quotes, repeated fields, unknown names
// and word counts fail even without it; missing required fields and select values outside the list
// fail with it. The last two rows show forms that pass because it is off. A null msg means that
// the parse must succeed.
TEST(SpecForm, BadFormMessages) {
    struct {
        const char *text;
        bool validate;
        const char *msg;
    } cases[] = {
        // clang-format off
        {"Key k1\n", false, "Syntax error in 'Key k1'."},
        {"\tstray\n", false, "Syntax error in '\tstray'."},
        {"Word2:\t\"two words x\n", false, "No matching end quote in '\"two words x'."},
        {"Key:\tk1\nKey:\tk2\n", false, "Too many entries for field 'Key'."},
        {"Sel:\tpublic\n\trestricted\n", false, "Too many entries for field 'Sel'."},
        {"Word2:\tone\n", false, "Wrong number of words for field 'Word2'."},
        {"Words:\n\ta b c d\n", false, "Wrong number of words for field 'Words'."},
        {"Nope:\tx\n", false, "Unknown field name 'Nope'."},
        {"Key:\tk\nSel:\tprivate\n", true, "Value for field 'Sel' must be one of public/restricted."},
        {"Line:\tx\n", true, "Missing required field 'Key'."},
        {"Line:\tx\n", false, nullptr},
        {"Sel:\tprivate\n", false, nullptr},
        // clang-format on
    };
    Error e0;
    Spec s(kAllTypes, "", &e0);
    // One Spec serves all cases, so a failed parse must not disturb the next one. The dictionary
    // and the Error are new each time, because leftovers from an earlier case would hide the
    // outcome.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        StrBufDict d;
        SpecDataTable data(&d);
        Error e;
        s.ParseForm(StrRef(c.text), &data, &e, c.validate);
        if (!c.msg) {
            EXPECT_FALSE(e.Test());
            continue;
        }
        ASSERT_TRUE(e.Test());
        StrBuf m;
        e.Fmt(m, 0);
        EXPECT_STREQ(m.Text(), c.msg);
    }
}

// Form data that keeps "##" comments, like a table of rules.
struct Rules : SpecData {
    // A row without words is a comment on a line of its own; a row with words may have a comment
    // after the entry. The comment is stored without its "##".
    struct Row {
        std::vector<std::string> words;
        std::string comment;
    };
    std::vector<Row> rows;
    // Returning false past the last row tells the formatter that the field has no more entries.
    // The comment buffer is left alone when a row has no comment, so such a row is written without
    // "##". The field argument can be ignored because the definition has one field.
    bool GetValue(SpecElem *, int x, StrArray &words, StrBuf &cmt) override {
        if (x >= (int)rows.size()) return false;
        for (auto &w : rows[(size_t)x].words) words.Put(StrRef(w));
        if (!rows[(size_t)x].comment.empty()) cmt.Set(rows[(size_t)x].comment.c_str());
        return true;
    }
    // Appends and ignores the entry number, so rows end up in the order of the calls.
    void SetValue(SpecElem *, int, const StrArray &words, Error *) override {
        Row r;
        for (int i = 0; i < words.Count(); i++) r.words.emplace_back(words.Get(i)->View());
        rows.push_back(r);
    }
    // The text arrives with its leading "##", although GetValue() hands comments out without it;
    // substr(2) evens that out and would throw on a text shorter than two characters. A comment
    // after an entry is stored through x, so SetValue() must already have added that row, and x
    // must count whole-line comments as rows too. In the test below, the "write" entry is row 1
    // because a comment line is row 0.
    void SetValueComment(SpecElem *, int x, const StrPtr &cmt, int wholeLine, Error *) override {
        std::string text(cmt.View().substr(2));   // after the "##"
        if (wholeLine) rows.push_back(Row{{}, text});
        else rows[(size_t)x].comment = text;
    }
};

TEST(SpecForm, CommentFormatKeepsComments) {
    Error e;
    Spec s("Rules;code:1;type:wlist;words:2;fmt:C;;", "", &e);
    Rules in;
    // Covers the three possible rows: comment alone, entry with a comment, and entry alone. The
    // space at the start of the comment texts is kept, which is why " on its own" is written as
    // "## on its own".
    in.rows = {{{}, " on its own"}, {{"write", "//a/..."}, " after an entry"}, {{"read", "//b/..."}, ""}};
    StrBuf form;
    s.Format(&in, form);
    EXPECT_STREQ(form.Text(), "Rules:\n\t## on its own\n\twrite //a/... ## after an entry\n\tread //b/...\n\n");
    Rules out;
    s.ParseForm(form, &out, &e, true);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(out.rows.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(out.rows[i].words, in.rows[i].words);
        EXPECT_EQ(out.rows[i].comment, in.rows[i].comment);
    }
}

TEST(SpecForm, EmitTaggedNamesEntriesAndSkipsEmptyFields) {
    Error e;
    Spec s(kAllTypes, "", &e);
    StrBufDict in;
    in.SetVar("Key", "k1");
    in.SetVar("Lines0", "//depot/a");
    in.SetVar("Lines1", "//depot/b");
    in.SetVar("Text", "t\n");
    SpecDataTable data(&in);
    StrBufDict tagged;
    s.EmitTagged(&data, &tagged);
    // Four variables: Key, the two Lines entries and Text. Fields without a value produce nothing,
    // not even an empty variable. The text keeps its plain value, without the tab that a form
    // would put before each line.
    EXPECT_EQ(tagged.GetCount(), 4);
    EXPECT_STREQ(tagged.GetVar("Key")->Text(), "k1");
    EXPECT_STREQ(tagged.GetVar("Lines1")->Text(), "//depot/b");
    EXPECT_STREQ(tagged.GetVar("Text")->Text(), "t\n");
    EXPECT_EQ(tagged.GetVar("Sel"), nullptr);
}

// A SpecData that overrides nothing turns each access into a reported misuse. ParseForm() has an
// Error to carry the fatal message back, but Format() has none, so there the process ends with
// code 255. EXPECT_EXIT runs that call in a child process and matches the message on its standard
// error.
TEST(SpecData, BaseAccessorsReportMisuse) {
    Error e;
    Spec s(kAllTypes, "", &e);
    SpecData bare;
    s.ParseForm(StrRef("Key:\tk\n"), &bare, &e, false);
    ASSERT_TRUE(e.IsFatal());
    StrBuf m;
    e.Fmt(m, 0);
    EXPECT_STREQ(m.Text(), "SpecData::Set called!");

    EXPECT_EXIT(
        {
            StrBuf out;
            s.Format(&bare, out);
        },
        ::testing::ExitedWithCode(255), "SpecData::Get called!");
}

// Mutated forms and definitions: no crash, no read outside the texts (the
// sanitizer build checks), and whatever decodes encodes stably.
TEST(SpecForm, MutatedInputsAreHandled) {
    // The seed is fixed and the raw generator output is used without a library distribution, so a
    // failing input turns up again at the same iteration on every run.
    std::mt19937 rng(12345);
    const char alphabet[] = "\t\n\r \"#:;a/Z0";
    // Takes the text by value, so the original stays whole, and makes one to six edits: insert,
    // delete or replace a character. Deleting and replacing are skipped once the text is empty;
    // inserting at 0 still works then. The alphabet holds characters that matter to the syntax,
    // and the "- 1" leaves out its closing NUL, which would cut a definition short when it is
    // passed as a C string.
    auto mutate = [&](std::string t) {
        int edits = 1 + (int)(rng() % 6);
        for (int i = 0; i < edits; i++) {
            size_t at = t.empty() ? 0 : rng() % t.size();
            char c = alphabet[rng() % (sizeof(alphabet) - 1)];
            switch (rng() % 3) {
            case 0: t.insert(at, 1, c); break;
            case 1:
                if (!t.empty()) t.erase(at, 1);
                break;
            default:
                if (!t.empty()) t[at] = c;
                break;
            }
        }
        return t;
    };
    Error e0;
    Spec s(kAllTypes, "", &e0);
    const std::string form =
        "Key:\tk1\n\nWord2:\t\"a b\" c\n\nSel:\tpublic\n\nLines:\n\t//a # x\n\t//b\n\n"
        "Words:\n\ta b\n\t\"c\"\"d\" e f\n\nText:\n\tone\n\t\n\ttwo\n\nBulk:\n\tb\n";
    for (int i = 0; i < 3000; i++) {
        std::string t = mutate(form);
        StrBufDict d;
        SpecDataTable data(&d);
        Error e;
        s.ParseForm(StrRef(t.data(), (int)t.size()), &data, &e, i % 2 == 0);
        if (!e.Test()) {
            // What parsed formats and parses back to the same values.
            StrBuf again;
            s.Format(&data, again);
            StrBufDict d2;
            SpecDataTable data2(&d2);
            // Parsed without validation, because every other form was read that way and may lack
            // Key or hold a select value outside the list. Such a form still has to give the same
            // values again.
            s.ParseForm(again, &data2, &e, false);
            ASSERT_FALSE(e.Test()) << t;
            ASSERT_EQ(d2.GetCount(), d.GetCount()) << t;
            for (int k = 0; k < d.GetCount(); k++) ASSERT_EQ(d2.GetVar(d.NameAt(k))->View(), d.ValueAt(k).View()) << t;
        }
    }
    // Cycles through the definitions, so each of the 22 is damaged about 136 times. Definitions
    // that no longer decode are skipped.
    for (int i = 0; i < 3000; i++) {
        std::string def = mutate(builtins[(size_t)i % (sizeof(builtins) / sizeof(builtins[0]))]);
        Error e;
        Spec d(def.c_str(), "", &e);
        if (e.Test()) continue;
        std::string once = Encoded(d);
        Spec d2(once.c_str(), "", &e);
        ASSERT_FALSE(e.Test()) << def;
        // The comparison is with the first encoding and not with the damaged text: what is
        // required is that a second round changes nothing more.
        ASSERT_EQ(Encoded(d2), once) << def;
    }
}

TEST(SpecForm, ValuesCannotStartLinesOfTheirOwn) {
    // A line end inside a one-line value or an entry must not become a
    // field when the text is read back; a header line without "#" is
    // still a comment.
    Error e;
    Spec s(kAllTypes, "no comment", &e);
    StrBufDict in;
    in.SetVar("Key", "k1");
    // If the line end were written as it is, the form would hold a second "Key:" line and a "Sel:"
    // field that nobody set. The break in Line becomes a single space, giving "a Key:\tevil", and
    // the carriage return and line feed in Lines0 must not let Sel appear in the parsed result.
    in.SetVar("Line", "a\nKey:\tevil");
    in.SetVar("Lines0", "//x\r\nSel:\tpublic");
    SpecDataTable from(&in);
    StrBuf form;
    s.Format(&from, form);
    EXPECT_EQ(form.View().rfind("# no comment\n\n", 0), 0u) << form.Text();
    StrBufDict out;
    SpecDataTable to(&out);
    s.ParseForm(form, &to, &e, true);
    ASSERT_FALSE(e.Test()) << form.Text();
    EXPECT_STREQ(out.GetVar("Key")->Text(), "k1");
    EXPECT_STREQ(out.GetVar("Line")->Text(), "a Key:\tevil");
    EXPECT_EQ(out.GetVar("Sel"), nullptr);
}

}   // namespace
