// The kind descriptor table: built-in definitions and header comments of
// every kind of form. A kind's owner adds its header comment here.
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmldapmgr.h"
#include "dm/forms/dmspec.h"
#include "dm/forms/msgdmdepot.h"
#include "dm/forms/msgdmrepoform.h"
#include "dm/forms/msgdmspecedit.h"
#include "dm/forms/msgdmuserforms.h"

namespace {

// Holds the built-in facts about each kind of form as constant rows, which the two lookups below
// hand out by address. SpecKindByIndex subscripts the table directly, so the rows must stay in
// SpecKindIndex order and the empty row 11 must remain to keep later ones in place; SpecKindByName
// scans for the key instead. A definition is one text, with ";" between a field's attributes and
// ";;" between fields. The last three numbers steer the editor's checks: job's highest built-in
// code is 101, so a site may drop or redefine its fields 102 to 105, but not 101.
const SpecKind kinds[] = {
    {0, "branch", "branch",
     "Branch;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;Access;code:303;type:"
     "date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;Options;c"
     "ode:309;type:line;len:32;val:unlocked/locked;;View;code:311;type:wlist;words:2;len:64;;",
     nullptr, 301, 349, 312},
    {1, "change", "change",
     "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;Client;code"
     ":203;ro;fmt:L;seq:2;len:32;;User;code:204;ro;fmt:L;seq:4;len:32;;Status;code:205;ro;fmt:R;seq:5;len:"
     "10;;Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;ImportedBy;code:212;type:lin"
     "e;ro;fmt:L;len:32;;Identity;code:213;type:line;;Description;code:206;type:text;rq;seq:7;;JobStatus;c"
     "ode:207;fmt:I;type:select;seq:9;;Jobs;code:208;type:wlist;seq:8;len:32;;Files;code:210;type:llist;le"
     "n:64;;",
     &MsgChangeForm::Comment, 201, 249, 213},
    {2, "changex", "change",
     "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;Client;code"
     ":203;ro;fmt:L;seq:2;len:32;;User;code:204;ro;fmt:L;seq:4;len:32;;Status;code:205;ro;fmt:R;seq:5;len:"
     "10;;Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;ImportedBy;code:212;type:lin"
     "e;ro;fmt:L;len:32;;Identity;code:213;type:line;;Description;code:206;type:text;rq;;Jobs;code:209;typ"
     "e:wlist;words:2;len:32;;Files;code:210;type:llist;len:64;;",
     &MsgChangeForm::Comment, 201, 249, 213},
    {3, "client", "client",
     "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;Access;code:303"
     ";type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;Host;code:305;seq:5;fmt:R;len:3"
     "2;;Description;code:306;type:text;len:128;;Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type"
     ":llist;len:64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompres"
     "s/compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;SubmitOptions;code:313;type:select;fmt:L"
     ";len:25;val:submitunchanged/submitunchanged+reopen/revertunchanged/revertunchanged+reopen/leaveuncha"
     "nged/leaveunchanged+reopen;;LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
     "Stream;code:314;type:line;len:64;;StreamAtChange;code:316;type:line;len:64;;ServerID;code:315;type:l"
     "ine;ro;len:64;;Type;code:318;type:select;len:10;val:writeable/readonly/graph/partitioned;;Backup;cod"
     "e:319;type:select;len:10;val:enable/disable;;View;code:311;type:wlist;words:2;len:64;;ChangeView;cod"
     "e:317;type:llist;len:64;;",
     nullptr, 301, 349, 320},
    {4, "client041", "client",
     "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;Access;code:303"
     ";type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;Host;code:305;seq:5;fmt:R;len:3"
     "2;;Description;code:306;type:text;len:128;;Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type"
     ":llist;len:64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompres"
     "s/compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;SubmitOptions;code:313;type:select;fmt:L"
     ";len:25;val:submitunchanged/submitunchanged+reopen/revertunchanged/revertunchanged+reopen/leaveuncha"
     "nged/leaveunchanged+reopen;;LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
     "Stream;code:314;type:line;len:64;;StreamAtChange;code:316;type:line;len:64;;ServerID;code:315;type:l"
     "ine;ro;len:64;;Type;code:318;type:select;len:10;val:writeable/readonly/graph/partitioned;;Backup;cod"
     "e:319;type:select;len:10;val:enable/disable;;View;code:311;type:wlist;words:2;len:64;;ChangeView;cod"
     "e:317;type:llist;len:64;;",
     nullptr, 301, 349, 319},
    {5, "clientx", "client",
     "Client;code:301;rq;ro;seq:1;len:32;;Update;code:302;type:date;ro;seq:2;fmt:L;len:20;;Access;code:303"
     ";type:date;ro;seq:4;fmt:L;len:20;;Owner;code:304;seq:3;fmt:R;len:32;;Host;code:305;seq:5;fmt:R;len:3"
     "2;;Description;code:306;type:text;len:128;;Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type"
     ":llist;len:64;;Options;code:309;type:line;len:64;val:noallwrite/allwrite,noclobber/clobber,nocompres"
     "s/compress,unlocked/locked,nomodtime/modtime,normdir/rmdir;;SubmitOptions;code:313;type:select;fmt:L"
     ";len:25;val:submitunchanged/submitunchanged+reopen/revertunchanged/revertunchanged+reopen/leaveuncha"
     "nged/leaveunchanged+reopen;;LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
     "View;code:311;type:wlist;words:2;len:64;;",
     nullptr, 301, 349, 316},
    {6, "depot", "depot",
     "Depot;code:251;rq;ro;len:32;;Owner;code:252;len:32;;Date;code:253;type:date;ro;len:20;;Description;c"
     "ode:254;type:text;len:128;;Type;code:255;rq;len:10;;Address;code:256;len:64;;Suffix;code:258;len:64;"
     ";StreamDepth;code:260;len:64;;Map;code:257;rq;len:64;;SpecMap;code:259;type:wlist;len:64;;",
     &MsgDmDepot::DepotComment, 251, 299, 257},
    {7, "group", "group",
     "Group;code:401;rq;ro;len:32;;MaxResults;code:402;type:word;len:12;;MaxScanRows;code:403;type:word;le"
     "n:12;;MaxLockTime;code:407;type:word;len:12;;MaxOpenFiles;code:413;type:word;len:12;;Timeout;code:40"
     "6;type:word;len:12;;PasswordTimeout;code:409;type:word;len:12;;LdapConfig;code:410;type:line;len:128"
     ";;LdapSearchQuery;code:411;type:line;len:128;;LdapUserAttribute;code:412;type:line;len:128;;LdapUser"
     "DNAttribute;code:414;type:line;len:128;;Subgroups;code:404;type:wlist;len:32;opt:default;;Owners;cod"
     "e:408;type:wlist;len:32;opt:default;;Users;code:405;type:wlist;len:32;opt:default;;",
     &MsgDmUserForms::GroupComment, 401, 449, 409},
    {8, "job", "job",
     "Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;pre:open;val:open/suspended/closed;;Us"
     "er;code:103;rq;len:32;pre:$user;;Date;code:104;type:date;ro;len:20;pre:$now;;Description;code:105;ty"
     "pe:text;rq;pre:$blank;;",
     &MsgJobForm::Comment, 101, 199, 101},
    {9, "label", "label",
     "Label;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;Access;code:303;type:d"
     "ate;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;Options;co"
     "de:309;type:line;len:64;val:unlocked/locked,noautoreload/autoreload;;Revision;code:312;type:word;wor"
     "ds:1;len:64;;ServerID;code:315;type:line;ro;len:64;;View;code:311;type:wlist;len:64;;",
     nullptr, 301, 349, 315},
    {10, "ldap", "ldap",
     "Name;code:801;rq;len:32;;Host;code:802;rq;type:word;words:1;len:128;;Port;code:803;rq;type:word;word"
     "s:1;len:5;;Encryption;code:804;rq;len:10;val:none/ssl/tls;;BindMethod;code:805;rq;len:10;val:simple/"
     "search/sasl;;Options;code:816;type:line;len:64;val:nodowncase/downcase,nogetattrs/getattrs,norealmin"
     "username/realminusername;;SimplePattern;code:806;type:line;len:128;;SearchBaseDN;code:807;type:line;"
     "len:128;;SearchFilter;code:808;type:line;len:128;;SearchScope;code:809;len:10;val:baseonly/children/"
     "subtree;;SearchBindDN;code:810;type:line;len:128;;SearchPasswd;code:811;type:line;len:128;;SaslRealm"
     ";code:812;type:word;words:1;len:128;;GroupBaseDN;code:813;type:line;len:128;;GroupSearchFilter;code:"
     "814;type:line;len:128;;GroupSearchScope;code:815;len:10;val:baseonly/children/subtree;;AttributeUid;"
     "code:817;type:word;len:128;;AttributeName;code:818;type:line;len:128;;AttributeEmail;code:819;type:w"
     "ord;len:128;;",
     &MsgDmLdapForm::Comment, 801, 849, 815},
    // 11 is not used.
    {11, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
    {12, "protect", "protect",
     "SubPath;code:502;ro;len:64;;Update;code:503;type:date;ro;fmt:L;len:20;;Protections;code:501;fmt:C;ty"
     "pe:wlist;words:5;opt:default;len:64;;",
     &MsgDmUserForms::ProtectComment, 501, 549, 501},
    {13, "remote", "remote",
     "RemoteID;code:851;rq;ro;fmt:L;len:32;;Address;code:852;rq;type:line;len:32;;Owner;code:853;fmt:R;len"
     ":32;;RemoteUser;code:861;fmt:R;len:32;;Options;code:854;type:line;len:32;val:unlocked/locked,nocompr"
     "ess/compress,copyrcs/nocopyrcs;;Update;code:855;type:date;ro;fmt:L;len:20;;Access;code:856;type:date"
     ";ro;fmt:L;len:20;;Description;code:857;type:text;len:128;;LastFetch;code:858;fmt:L;len:10;;LastPush;"
     "code:859;fmt:L;len:10;;DepotMap;code:860;type:wlist;words:2;len:64;;ArchiveLimits;code:862;type:wlis"
     "t;words:2;len:64;;",
     &MsgDmRemoteForm::Comment, 851, 865, 862},
    {14, "repo", "repo",
     "Repo;code:1001;rq;ro;len:128;;Owner;code:1002;len:32;;Created;code:1003;type:date;ro;fmt:L;len:20;;P"
     "ushed;code:1004;type:date;ro;fmt:L;len:20;;ForkedFrom;code:1005;ro;len:128;;Description;code:1006;ty"
     "pe:text;len:128;;DefaultBranch;code:1007;len:32;;MirroredFrom;code:1008;len:32;;Options;code:1009;ty"
     "pe:select;len:10;val:lfs/nolfs;;",
     &MsgDmRepoForm::Comment, 1001, 1050, 1008},
    {15, "server", "server",
     "ServerID;code:751;rq;ro;len:32;;Type;code:752;rq;len:32;;Name;code:753;type:line;len:32;;Address;cod"
     "e:754;type:line;len:32;;ExternalAddress;code:755;type:line;len:32;;Services;code:756;rq;len:128;;Des"
     "cription;code:757;type:text;len:128;;User;code:761;type:line;len:64;;AllowedAddresses;code:763;type:"
     "wlist;len:64;;ClientDataFilter;code:758;type:wlist;len:64;;RevisionDataFilter;code:759;type:wlist;le"
     "n:64;;ArchiveDataFilter;code:760;type:wlist;len:64;;DistributedConfig;code:762;type:text;len:128;;",
     &MsgDmDepot::ServerComment, 751, 799, 751},
    {16, "spec", "spec",
     "Fields;code:351;type:wlist;words:5;rq;;Words;code:352;type:wlist;words:2;;Formats;code:353;type:wlis"
     "t;words:3;;Values;code:354;type:wlist;words:2;;Presets;code:355;type:wlist;words:2;;Openable;code:36"
     "2;type:wlist;words:2;;Comments;code:356;type:text;;",
     &MsgDmSpecEdit::SpecComment, 351, 399, 359},
    {17, "specw", "spec",
     "Fields;code:351;type:wlist;words:5;rq;;Required;code:357;type:wlist;;Readonly;code:358;type:wlist;;W"
     "ords;code:352;type:wlist;words:2;;Formats;code:353;type:wlist;words:3;;Values;code:354;type:wlist;wo"
     "rds:2;;Presets;code:355;type:wlist;words:2;;Comments;code:356;type:text;;",
     &MsgDmSpecEdit::SpecComment, 351, 399, 359},
    {18, "stream", "stream",
     "Stream;code:701;rq;ro;len:64;;Update;code:705;type:date;ro;fmt:L;len:20;;Access;code:706;type:date;r"
     "o;fmt:L;len:20;;Owner;code:704;len:32;;Name;code:703;rq;type:line;len:32;;Parent;code:702;rq;len:64;"
     "open:isolate;;Type;code:708;rq;len:32;open:isolate;;Description;code:709;type:text;len:128;;Options;"
     "code:707;type:line;len:64;val:allsubmit/ownersubmit,unlocked/locked,toparent/notoparent,fromparent/n"
     "ofromparent,mergedown/mergeany;;Paths;code:710;rq;type:wlist;words:2;maxwords:3;len:64;open:isolate;"
     ";Remapped;code:711;type:wlist;words:2;len:64;open:isolate;;Ignored;code:712;type:wlist;words:1;len:6"
     "4;open:isolate;;View;code:713;type:wlist;words:2;len:64;;ChangeView;code:714;type:llist;ro;len:64;;",
     nullptr, 701, 749, 715},
    {19, "triggers", "triggers", "Triggers;code:551;type:wlist;words:4;len:64;opt:default;",
     &MsgDmSpec::TriggersComment, 551, 599, 551},
    {20, "typemap", "typemap", "TypeMap;code:601;type:wlist;words:2;len:64;opt:default;", &MsgDmSpec::TypeMapComment,
     601, 619, 601},
    {21, "user", "user",
     "User;code:651;rq;ro;seq:1;len:32;;Type;code:659;ro;fmt:R;len:10;;Email;code:652;fmt:R;rq;seq:3;len:3"
     "2;;Update;code:653;fmt:L;type:date;ro;seq:2;len:20;;Access;code:654;fmt:L;type:date;ro;len:20;;FullN"
     "ame;code:655;fmt:R;type:line;rq;len:32;;JobView;code:656;type:line;len:64;;Password;code:657;len:32;"
     ";AuthMethod;code:662;fmt:L;len:10;val:varnholt/varnholt+2fa/ldap/ldap+2fa;;Reviews;code:658;type:wli"
     "st;len:64;;",
     &MsgDmUserForms::UserComment, 651, 699, 662},
};

}   // namespace

// The row returned is the table's own: it lasts as long as the program, must not be freed, and may
// be kept as a bare pointer, as the managers do. Null is the only sign of failure when no e is
// given, so such a caller has to test the result before reading from it. The row's index member is
// not consulted, so a row put in the wrong place would be handed out under the wrong number
// without any error.
const SpecKind *SpecKindByIndex(int index, Error *e) {
    // Folds negative values into the upper bound test: with a 32-bit unsigned, -1 becomes
    // 4294967295, far above SPK_COUNT, so one comparison refuses both ends. A signed comparison
    // alone would let -1 through and read before the start of the table.
    unsigned u = (unsigned)index;
    // The bound must be tested first, because the second test already reads the row. With
    // SPK_COUNT at 22, index 21 gives "user" and 22 is refused. Index 11 is within the bound but
    // has a null key, and is refused here so that no caller receives a row without key or
    // definition. A new kind at the end needs both a row and a higher SPK_COUNT: the count alone
    // would let the subscript run past the table, and the row alone could be found by name but not
    // by index.
    if (u < (unsigned)SPK_COUNT && kinds[u].key) return &kinds[u];
    // Reports the caller's signed value rather than the converted one, so a bad -1 is not shown as
    // a huge number. Without e the lookup fails quietly, which suits a caller that only asks
    // whether an index names a kind.
    if (e) e->Set(MsgDmSpec::UnknownSpecType) << index;
    return nullptr;
}

// Compares with the key of the stored definition, not with the form type name, and the two differ
// for the variants: "changex" finds row 2, whose type name is "change", and "client", "client041"
// and "clientx" are three rows that share the type name "client". Passing a type name therefore
// gives the plain row, never a variant. EditSpecMgr finds its target here and then takes the key,
// built-in definition, header comment and code limits from the row.
const SpecKind *SpecKindByName(const StrPtr &key, Error *e) {
    // The keys all differ, so the first match is the only one and the order of rows does not
    // affect the answer. The null test has to come first: a search for "protect" or any later key
    // passes over row 11, and without the test a text would be made from its null key. The loop
    // covers the array itself rather than counting to SPK_COUNT. An empty name finds nothing,
    // because no row has an empty key.
    for (const SpecKind &k : kinds)
        if (k.key && key == StrRef(k.key)) return &k;
    // Uses the same message as the lookup by index, with the text that was asked for in place of
    // the number. EditSpecMgr's constructor passes its own e, so an unknown target kind fails the
    // construction with this message.
    if (e) e->Set(MsgDmSpec::UnknownSpecType) << key;
    return nullptr;
}
