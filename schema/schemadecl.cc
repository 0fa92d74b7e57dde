// The record schemas of every table and version, with their key records
// and row-structure size checks. Generated from the layout tables.
#include "schema/schemas.h"

#include "schema/converters.h"
#include "schema/dmrrows.h"
#include "schema/dmvtypes.h"

namespace {

// Allocates the whole set of schemas and returns it. Each block handles one record layout, which
// may serve several tables: it makes the newest schema, stores it in its field of s, and then
// makes the older layouts one after another. The newest has to come first because the older ones
// receive cur as an argument. SetOlder links a schema to the next older one, so a walk from cur
// meets the layouts in order of age. Nothing here frees the objects; GetSchemas calls this once
// and keeps the result.
DbSchemas *Build() {
    // Callers reach a schema through its field here. GetTableKeys dereferences these fields
    // without a test, so a block that is taken out must also lose its entries in the key list and
    // the table list.
    DbSchemas *s = new DbSchemas;

    {   // db.config
        // A row gives the column name, its domain object and 1 or -1. The number of rows has to
        // agree with the first constructor argument below, here 3, since the count is passed by
        // hand. The names matter beyond display: the key strings in GetTableKeys and the strings
        // at the end of the table list refer to columns by these texts, so a rename has to be made
        // there as well.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"CFsname", DmvTypeKey::Get(), 1},
            {"CFname", DmvTypeKey::Get(), 1},
            {"CFvalue", DmvTypeValue::Get(), 1},
            // clang-format on
        };
        // The third argument numbers the layout and agrees with the digit in the name of the
        // newest array, so c1 goes with 1. The number says nothing about how many layouts are
        // linked: here it is 1, and no SetOlder call follows.
        DbSchema *cur = new DbSchema(3, c1, 1, 30);
        // The trace name carries the db. prefix, while the table list holds the bare name config
        // for the same table.
        cur->SetTrace("db.config");
        s->config = cur;
    }
    {   // db.counters, db.nameval
        // The tables db.counters and db.nameval share this schema and, in GetTableKeys, one key
        // object on COname. A change to these rows therefore changes both tables at once.
        const DbColumnDecl c1[] = {
            {"COname", DmvTypeCounter::Get(), 1},
            {"COvalue", DmvTypeValue::Get(), 1},
        };
        DbSchema *cur = new DbSchema(2, c1, 1, 25);
        // A schema used by several tables takes the name of the first of them, so the records of
        // db.nameval go by db.counters here.
        cur->SetTrace("db.counters");
        s->counter = cur;
        // The older layout keeps COname but has COival with the integer domain in place of
        // COvalue. Name and domain both differ, so the two layouts have no value column in common,
        // and the converters passed below are what connects them.
        const DbColumnDecl o0c[] = {
            {"COname", DmvTypeCounter::Get(), 1},
            {"COival", DmvTypeInt::Get(), 1},
        };
        // Older schemas take eight arguments: after the four of a plain newest schema come cur, a
        // null, the up converter and the down converter. Each older schema is given cur itself and
        // not its next newer neighbour, so its converters are tied to the newest layout and have
        // to be looked at again whenever that layout changes.
        DbSchema *o0 = new DbSchema(2, o0c, 0, 20, cur, nullptr, CvCountersUp, CvCountersDown);
        o0->SetTrace("db.counters");
        // Linking is a step apart from construction. A schema that is built but not handed to
        // SetOlder would be missing from the chain that starts at cur.
        cur->SetOlder(o0);
        // These are the same two columns as in the schema just linked. The difference lies in the
        // arguments below: the fourth is 0 and not 20, and the down converter is
        // CvCountersDownOld, while the up converter is shared.
        const DbColumnDecl o1c[] = {
            {"COname", DmvTypeCounter::Get(), 1},
            {"COival", DmvTypeInt::Get(), 1},
        };
        // This schema and the one before it both carry layout number 0, so the number alone does
        // not tell them apart. The counters are the one case of this; in the other chains built
        // here the number drops from each schema to the next.
        DbSchema *o1 = new DbSchema(2, o1c, 0, 0, cur, nullptr, CvCountersUp, CvCountersDownOld);
        o1->SetTrace("db.counters");
        o0->SetOlder(o1);
    }
    {   // db.logger
        // The key in GetTableKeys is LGseq alone. LGkey is plain data in spite of its name, and so
        // is LGattr.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"LGseq", DmvTypeInt::Get(), 1},
            {"LGkey", DmvTypeKey::Get(), 1},
            {"LGattr", DmvTypeKey::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 0);
        cur->SetTrace("db.logger");
        s->logger = cur;
    }
    {   // db.ldap
        // LDname alone is the key. LDscope and LDgrpscope share one domain, so a change to that
        // domain reaches both columns. LDbindpass stands among plain text columns but uses the
        // password domain, which it has to keep when rows are moved or copied.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"LDname", DmvTypeLdap::Get(), 1},
            {"LDhost", DmvTypeText::Get(), 1},
            {"LDport", DmvTypeLdapPort::Get(), 1},
            {"LDssl", DmvTypeLdapEncrypt::Get(), 1},
            {"LDtype", DmvTypeLdapBind::Get(), 1},
            {"LDpattern", DmvTypeText::Get(), 1},
            {"LDbasedn", DmvTypeText::Get(), 1},
            {"LDfilter", DmvTypeText::Get(), 1},
            {"LDscope", DmvTypeLdapScope::Get(), 1},
            {"LDbinddn", DmvTypeText::Get(), 1},
            {"LDbindpass", DmvTypePassword::Get(), 1},
            {"LDrealm", DmvTypeText::Get(), 1},
            {"LDgrpbasedn", DmvTypeText::Get(), 1},
            {"LDgrpfilter", DmvTypeText::Get(), 1},
            {"LDgrpscope", DmvTypeLdapScope::Get(), 1},
            {"LDoptions", DmvTypeLdapOpts::Get(), 1},
            {"LDattruid", DmvTypeText::Get(), 1},
            {"LDattremail", DmvTypeText::Get(), 1},
            {"LDattrname", DmvTypeText::Get(), 1},
            // clang-format on
        };
        // The count is easy to get wrong in a list of this length: ten columns run up to and
        // including LDbinddn, and nine more follow from LDbindpass to LDattrname.
        DbSchema *cur = new DbSchema(19, c0, 0, 40);
        cur->SetTrace("db.ldap");
        s->ldap = cur;
    }
    {   // db.server
        // SVexternalAddress is the column that both older layouts lack. It stands in the middle,
        // so the columns after it sit one place further back than they do there: SVservices is
        // sixth here and fifth in the two older arrays.
        const DbColumnDecl c2[] = {
            // clang-format off
            {"SVid", DmvTypeServerID::Get(), 1},
            {"SVtype", DmvTypeServerType::Get(), 1},
            {"SVname", DmvTypeText::Get(), 1},
            {"SVaddress", DmvTypeText::Get(), 1},
            {"SVexternalAddress", DmvTypeText::Get(), 1},
            {"SVservices", DmvTypeServerServices::Get(), 1},
            {"SVdesc", DmvTypeText::Get(), 1},
            {"SVuser", DmvTypeUser::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(8, c2, 2, 39);
        cur->SetTrace("db.server");
        s->server = cur;
        // The newest layout without SVexternalAddress, which leaves seven columns. The array
        // describes the record in its older form, so SVservices has to follow SVaddress directly;
        // adding the missing column here would turn this into a different layout.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"SVid", DmvTypeServerID::Get(), 1},
            {"SVtype", DmvTypeServerType::Get(), 1},
            {"SVname", DmvTypeText::Get(), 1},
            {"SVaddress", DmvTypeText::Get(), 1},
            {"SVservices", DmvTypeServerServices::Get(), 1},
            {"SVdesc", DmvTypeText::Get(), 1},
            {"SVuser", DmvTypeUser::Get(), 1},
            // clang-format on
        };
        // Null stands in both converter places. The columns that remain have the same names and
        // domains as in the newest layout, in contrast to the counters above, where a column
        // changed both and converters are passed.
        DbSchema *o0 = new DbSchema(7, o0c, 1, 38, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.server");
        cur->SetOlder(o0);
        // SVuser, the last column of the two newer layouts, is missing as well, which leaves six.
        // Each layout spells out its columns in full and is not derived from the array before it,
        // so an edit to one cannot disturb another.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"SVid", DmvTypeServerID::Get(), 1},
            {"SVtype", DmvTypeServerType::Get(), 1},
            {"SVname", DmvTypeText::Get(), 1},
            {"SVaddress", DmvTypeText::Get(), 1},
            {"SVservices", DmvTypeServerServices::Get(), 1},
            {"SVdesc", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(6, o1c, 0, 0, cur, nullptr, nullptr, nullptr);
        o1->SetTrace("db.server");
        // The chain of db.server ends with o1, as nothing is passed to a SetOlder call of its own.
        o0->SetOlder(o1);
    }
    {   // db.svrview
        // The key takes the first three columns, SFid, SFtype and SFseq, so rows with equal id and
        // type are told apart by their sequence number. The map flag and SFvfile are data.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"SFid", DmvTypeServerID::Get(), 1},
            {"SFtype", DmvTypeSvrViewType::Get(), 1},
            {"SFseq", DmvTypeInt::Get(), 1},
            {"SFmapflag", DmvTypeMapFlag::Get(), 1},
            {"SFvfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c0, 0, 34);
        cur->SetTrace("db.svrview");
        s->svrView = cur;
    }
    {   // db.remote
        // RMfetch and RMpush use the change domain, whose formatter goes through DmvFmtChange. A
        // stored 0 therefore prints as default and -2 as now, and other values print in decimal.
        // RMid is the whole key.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"RMid", DmvTypeRemoteID::Get(), 1},
            {"RMowner", DmvTypeUser::Get(), 1},
            {"RMoptions", DmvTypeRemoteOpts::Get(), 1},
            {"RMaddress", DmvTypeText::Get(), 1},
            {"RMdesc", DmvTypeText::Get(), 1},
            {"RMupdate", DmvTypeDate::Get(), 1},
            {"RMaccess", DmvTypeDate::Get(), 1},
            {"RMfetch", DmvTypeChange::Get(), 1},
            {"RMpush", DmvTypeChange::Get(), 1},
            {"RMrmtuser", DmvTypeUser::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(10, c1, 1, 40);
        cur->SetTrace("db.remote");
        s->remote = cur;
        // One column at the end is missing, RMrmtuser. The nine rows here match the first nine of
        // the newest array one by one, and they have to stay that way because no converter is
        // passed that could make up for a difference.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"RMid", DmvTypeRemoteID::Get(), 1},
            {"RMowner", DmvTypeUser::Get(), 1},
            {"RMoptions", DmvTypeRemoteOpts::Get(), 1},
            {"RMaddress", DmvTypeText::Get(), 1},
            {"RMdesc", DmvTypeText::Get(), 1},
            {"RMupdate", DmvTypeDate::Get(), 1},
            {"RMaccess", DmvTypeDate::Get(), 1},
            {"RMfetch", DmvTypeChange::Get(), 1},
            {"RMpush", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(9, o0c, 0, 0, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.remote");
        cur->SetOlder(o0);
    }
    {   // db.rmtview
        // VRlfile and VRrfile stand side by side with the same domain and the same flag. Swapping
        // them would still compile and still give the right count, so their order needs care. VRid
        // and VRseq form the key.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"VRid", DmvTypeRemoteID::Get(), 1},
            {"VRseq", DmvTypeInt::Get(), 1},
            {"VRmapflag", DmvTypeMapFlag::Get(), 1},
            {"VRlfile", DmvTypeMapping::Get(), 1},
            {"VRrfile", DmvTypeMapping::Get(), 1},
            {"VRretain", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c1, 1, 41);
        cur->SetTrace("db.rmtview");
        s->rmtView = cur;
        // The record stops after VRrfile. VRretain, an integer at the end of the newest layout,
        // has no counterpart here, and the schema passes no converters.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"VRid", DmvTypeRemoteID::Get(), 1},
            {"VRseq", DmvTypeInt::Get(), 1},
            {"VRmapflag", DmvTypeMapFlag::Get(), 1},
            {"VRlfile", DmvTypeMapping::Get(), 1},
            {"VRrfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(5, o0c, 0, 0, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.rmtview");
        cur->SetOlder(o0);
    }
    {   // db.stash
        // All columns but SSchange belong to the key, in the order in which they are declared.
        // SSclient and SSid have the same domain, so the compiler would not notice if the two were
        // mixed up.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"SSclient", DmvTypeDomain::Get(), 1},
            {"SSid", DmvTypeDomain::Get(), 1},
            {"SStype", DmvTypeStashType::Get(), 1},
            {"SSseq", DmvTypeInt::Get(), 1},
            {"SSchange", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c0, 0, 0);
        cur->SetTrace("db.stash");
        s->stash = cur;
    }
    {   // db.user.rp, db.user
        // Serves db.user.rp and db.user, which also share one key object on USuser. Read from the
        // oldest layout to this one, each step adds columns at the end, from six up to fifteen;
        // the first step also puts USjobview in the place of USojobview. Keeping new columns at
        // the end leaves the positions of the existing ones alone.
        const DbColumnDecl c7[] = {
            // clang-format off
            {"USuser", DmvTypeUser::Get(), 1},
            {"USemail", DmvTypeText::Get(), 1},
            {"USjobview", DmvTypeText::Get(), 1},
            {"USupdate", DmvTypeDate::Get(), 1},
            {"USaccess", DmvTypeDate::Get(), 1},
            {"USfullname", DmvTypeText::Get(), 1},
            {"USpassword", DmvTypePassword::Get(), 1},
            {"USstrength", DmvTypeStrength::Get(), 1},
            {"USticket", DmvTypePassword::Get(), 1},
            {"USenddate", DmvTypeDate::Get(), 1},
            {"UStype", DmvTypeUserLevel::Get(), 1},
            {"USpassdate", DmvTypeDate::Get(), 1},
            {"USpassexpire", DmvTypeDate::Get(), 1},
            {"USattempts", DmvTypeDate::Get(), 1},
            {"USauth", DmvTypeUserAuth::Get(), 1},
            // clang-format on
        };
        // The layout numbers along this chain are 7, 6, 5, 4, 3, 2 and 0. There is no schema for
        // 1, so code that looks up a layout number must not assume that each value between 0 and
        // the newest one exists.
        DbSchema *cur = new DbSchema(15, c7, 7, 38);
        cur->SetTrace("db.user.rp");
        s->user = cur;
        // USauth is missing, so the record ends with USattempts after fourteen columns. Neither
        // this layout nor the older ones of this table pass a converter.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"USuser", DmvTypeUser::Get(), 1},
            {"USemail", DmvTypeText::Get(), 1},
            {"USjobview", DmvTypeText::Get(), 1},
            {"USupdate", DmvTypeDate::Get(), 1},
            {"USaccess", DmvTypeDate::Get(), 1},
            {"USfullname", DmvTypeText::Get(), 1},
            {"USpassword", DmvTypePassword::Get(), 1},
            {"USstrength", DmvTypeStrength::Get(), 1},
            {"USticket", DmvTypePassword::Get(), 1},
            {"USenddate", DmvTypeDate::Get(), 1},
            {"UStype", DmvTypeUserLevel::Get(), 1},
            {"USpassdate", DmvTypeDate::Get(), 1},
            {"USpassexpire", DmvTypeDate::Get(), 1},
            {"USattempts", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(14, o0c, 6, 34, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.user.rp");
        cur->SetOlder(o0);
        // USattempts is gone too, and USpassexpire closes the record. The thirteen rows equal the
        // first thirteen of the newest array.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"USuser", DmvTypeUser::Get(), 1},
            {"USemail", DmvTypeText::Get(), 1},
            {"USjobview", DmvTypeText::Get(), 1},
            {"USupdate", DmvTypeDate::Get(), 1},
            {"USaccess", DmvTypeDate::Get(), 1},
            {"USfullname", DmvTypeText::Get(), 1},
            {"USpassword", DmvTypePassword::Get(), 1},
            {"USstrength", DmvTypeStrength::Get(), 1},
            {"USticket", DmvTypePassword::Get(), 1},
            {"USenddate", DmvTypeDate::Get(), 1},
            {"UStype", DmvTypeUserLevel::Get(), 1},
            {"USpassdate", DmvTypeDate::Get(), 1},
            {"USpassexpire", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(13, o1c, 5, 33, cur, nullptr, nullptr, nullptr);
        o1->SetTrace("db.user.rp");
        o0->SetOlder(o1);
        // Twelve columns, ending with USpassdate. USpassexpire is the one dropped at this step, so
        // USpassdate is here without it.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"USuser", DmvTypeUser::Get(), 1},
            {"USemail", DmvTypeText::Get(), 1},
            {"USjobview", DmvTypeText::Get(), 1},
            {"USupdate", DmvTypeDate::Get(), 1},
            {"USaccess", DmvTypeDate::Get(), 1},
            {"USfullname", DmvTypeText::Get(), 1},
            {"USpassword", DmvTypePassword::Get(), 1},
            {"USstrength", DmvTypeStrength::Get(), 1},
            {"USticket", DmvTypePassword::Get(), 1},
            {"USenddate", DmvTypeDate::Get(), 1},
            {"UStype", DmvTypeUserLevel::Get(), 1},
            {"USpassdate", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(12, o2c, 4, 32, cur, nullptr, nullptr, nullptr);
        o2->SetTrace("db.user.rp");
        o1->SetOlder(o2);
        // Two columns fall away at once, UStype and USpassdate, so the count goes from 12 to 10.
        // The fourth argument of the schema makes its largest step in this chain as well, from 32
        // to 17.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"USuser", DmvTypeUser::Get(), 1},
            {"USemail", DmvTypeText::Get(), 1},
            {"USjobview", DmvTypeText::Get(), 1},
            {"USupdate", DmvTypeDate::Get(), 1},
            {"USaccess", DmvTypeDate::Get(), 1},
            {"USfullname", DmvTypeText::Get(), 1},
            {"USpassword", DmvTypePassword::Get(), 1},
            {"USstrength", DmvTypeStrength::Get(), 1},
            {"USticket", DmvTypePassword::Get(), 1},
            {"USenddate", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *o3 = new DbSchema(10, o3c, 3, 17, cur, nullptr, nullptr, nullptr);
        o3->SetTrace("db.user.rp");
        o2->SetOlder(o3);
        // USstrength, USticket and USenddate are missing, which leaves seven columns with
        // USpassword as the last.
        const DbColumnDecl o4c[] = {
            // clang-format off
            {"USuser", DmvTypeUser::Get(), 1},
            {"USemail", DmvTypeText::Get(), 1},
            {"USjobview", DmvTypeText::Get(), 1},
            {"USupdate", DmvTypeDate::Get(), 1},
            {"USaccess", DmvTypeDate::Get(), 1},
            {"USfullname", DmvTypeText::Get(), 1},
            {"USpassword", DmvTypePassword::Get(), 1},
            // clang-format on
        };
        DbSchema *o4 = new DbSchema(7, o4c, 2, 0, cur, nullptr, nullptr, nullptr);
        o4->SetTrace("db.user.rp");
        o3->SetOlder(o4);
        // The oldest layout has USojobview with an 8-bit domain where the newer ones have the text
        // column USjobview, and it has no USpassword. The two names differ by one letter but stand
        // for columns of different domains, so the spelling must be kept exactly.
        const DbColumnDecl o5c[] = {
            // clang-format off
            {"USuser", DmvTypeUser::Get(), 1},
            {"USemail", DmvTypeText::Get(), 1},
            {"USojobview", DmvTypeInt8::Get(), 1},
            {"USupdate", DmvTypeDate::Get(), 1},
            {"USaccess", DmvTypeDate::Get(), 1},
            {"USfullname", DmvTypeText::Get(), 1},
            // clang-format on
        };
        // The number goes straight from 2 to 0 at this point. No converter is passed, even though
        // the third column differs in name and domain from the one in the newest layout.
        DbSchema *o5 = new DbSchema(6, o5c, 0, 0, cur, nullptr, nullptr, nullptr);
        o5->SetTrace("db.user.rp");
        o4->SetOlder(o5);
    }
    {   // db.ticket.rp, db.ticket
        // Shared by db.ticket.rp and db.ticket. The key joins UTuser and UThost, so rows of one
        // user are told apart by the host. UTticket uses the password domain, whereas UTtoken is
        // plain text.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"UTuser", DmvTypeUser::Get(), 1},
            {"UThost", DmvTypeKey::Get(), 1},
            {"UTticket", DmvTypePassword::Get(), 1},
            {"UTstate", DmvType2FAState::Get(), 1},
            {"UTtoken", DmvTypeText::Get(), 1},
            {"UTupdate", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c0, 0, 44);
        cur->SetTrace("db.ticket.rp");
        s->ticket = cur;
    }
    {   // db.group
        // GRuser and GRgroup both have the user domain and form the key in that order. The four
        // limits share one domain and the two timeouts another, so a value put into a neighbouring
        // column would raise no type error. The names are what keeps these columns apart.
        const DbColumnDecl c9[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            {"GRmaxs", DmvTypeMaxResult::Get(), 1},
            {"GRmaxl", DmvTypeMaxResult::Get(), 1},
            {"GRmaxf", DmvTypeMaxResult::Get(), 1},
            {"GRtimeout", DmvTypeTimeout::Get(), 1},
            {"GRpasstimeout", DmvTypeTimeout::Get(), 1},
            // clang-format on
        };
        // Nine older layouts follow, numbered 8 to 0. The digit in a converter's name is the
        // highest layout that uses it: CvGroupUp6 serves 6, 5 and 4, CvGroupUp3 serves 3 and 2,
        // CvGroupUp1 serves 1 and 0, CvGroupDown8 serves 8, 7 and 6, and CvGroupDown5 serves 5 to
        // 0.
        DbSchema *cur = new DbSchema(9, c9, 9, 41);
        cur->SetTrace("db.group");
        s->group = cur;
        // GRmaxf is missing. It stood before the timeouts, so GRtimeout is seventh here and eighth
        // in the newest layout.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            {"GRmaxs", DmvTypeMaxResult::Get(), 1},
            {"GRmaxl", DmvTypeMaxResult::Get(), 1},
            {"GRtimeout", DmvTypeTimeout::Get(), 1},
            {"GRpasstimeout", DmvTypeTimeout::Get(), 1},
            // clang-format on
        };
        // Only the down place is filled: the up place holds null, so no special function is
        // supplied for reaching the newest layout, while the way back has one.
        DbSchema *o0 = new DbSchema(8, o0c, 8, 30, cur, nullptr, nullptr, CvGroupDown8);
        o0->SetTrace("db.group");
        cur->SetOlder(o0);
        // GRpasstimeout is missing as well, which leaves seven columns. The layouts 7, 6 and 5 all
        // have exactly these columns, so they can be told apart just by the arguments of their
        // schemas and not by their content.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            {"GRmaxs", DmvTypeMaxResult::Get(), 1},
            {"GRmaxl", DmvTypeMaxResult::Get(), 1},
            {"GRtimeout", DmvTypeTimeout::Get(), 1},
            // clang-format on
        };
        // CvGroupUp7 is used by this layout alone. It is also the first one, going back from the
        // newest, that has converters in both places.
        DbSchema *o1 = new DbSchema(7, o1c, 7, 28, cur, nullptr, CvGroupUp7, CvGroupDown8);
        o1->SetTrace("db.group");
        o0->SetOlder(o1);
        // Column for column the same as layout 7. What sets this layout apart is the up converter,
        // CvGroupUp6 in place of CvGroupUp7; the down converter is still the one of layout 8.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            {"GRmaxs", DmvTypeMaxResult::Get(), 1},
            {"GRmaxl", DmvTypeMaxResult::Get(), 1},
            {"GRtimeout", DmvTypeTimeout::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(7, o2c, 6, 27, cur, nullptr, CvGroupUp6, CvGroupDown8);
        o2->SetTrace("db.group");
        o1->SetOlder(o2);
        // The same seven columns once more. Compared with layout 6 the up converter stays, and the
        // down converter changes from CvGroupDown8 to CvGroupDown5, which the older layouts of
        // this table use too.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            {"GRmaxs", DmvTypeMaxResult::Get(), 1},
            {"GRmaxl", DmvTypeMaxResult::Get(), 1},
            {"GRtimeout", DmvTypeTimeout::Get(), 1},
            // clang-format on
        };
        // Layouts 6 and 5 have equal columns and the same up converter, so the choice between them
        // matters for the down direction.
        DbSchema *o3 = new DbSchema(7, o3c, 5, 22, cur, nullptr, CvGroupUp6, CvGroupDown5);
        o3->SetTrace("db.group");
        o2->SetOlder(o3);
        // GRmaxl is missing. The sixth place holds GRmaxl in the three layouts before this one and
        // GRtimeout here, so a position taken from one of them would read a timeout as a limit.
        const DbColumnDecl o4c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            {"GRmaxs", DmvTypeMaxResult::Get(), 1},
            {"GRtimeout", DmvTypeTimeout::Get(), 1},
            // clang-format on
        };
        DbSchema *o4 = new DbSchema(6, o4c, 4, 21, cur, nullptr, CvGroupUp6, CvGroupDown5);
        o4->SetTrace("db.group");
        o3->SetOlder(o4);
        // No timeout is left, and of the limits GRmaxr and GRmaxs remain. The up converter changes
        // here from CvGroupUp6 to CvGroupUp3.
        const DbColumnDecl o5c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            {"GRmaxs", DmvTypeMaxResult::Get(), 1},
            // clang-format on
        };
        DbSchema *o5 = new DbSchema(5, o5c, 3, 0, cur, nullptr, CvGroupUp3, CvGroupDown5);
        o5->SetTrace("db.group");
        o4->SetOlder(o5);
        // GRmaxr is the one limit left. The schema has the same converter pair as layout 3, so
        // CvGroupUp3 meets records with and without GRmaxs.
        const DbColumnDecl o6c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRtype", DmvTypeUserType::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            // clang-format on
        };
        DbSchema *o6 = new DbSchema(4, o6c, 2, 0, cur, nullptr, CvGroupUp3, CvGroupDown5);
        o6->SetTrace("db.group");
        o5->SetOlder(o6);
        // GRtype is missing, and GRmaxr moves into its third place. An integer column thus stands
        // where the newer layouts keep the row type, which is why columns have to be matched by
        // name and not by a place taken from another layout.
        const DbColumnDecl o7c[] = {
            // clang-format off
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
            {"GRmaxr", DmvTypeMaxResult::Get(), 1},
            // clang-format on
        };
        DbSchema *o7 = new DbSchema(3, o7c, 1, 0, cur, nullptr, CvGroupUp1, CvGroupDown5);
        o7->SetTrace("db.group");
        o6->SetOlder(o7);
        // The smallest form of the record, just the two key columns. It has the same converters as
        // the three-column layout, so CvGroupUp1 has to cope with a record that carries no limit
        // at all.
        const DbColumnDecl o8c[] = {
            {"GRuser", DmvTypeUser::Get(), 1},
            {"GRgroup", DmvTypeUser::Get(), 1},
        };
        DbSchema *o8 = new DbSchema(2, o8c, 0, 0, cur, nullptr, CvGroupUp1, CvGroupDown5);
        o8->SetTrace("db.group");
        o7->SetOlder(o8);
    }
    {   // db.groupx
        // GXgroup is the key and has the user domain, the same one that GRgroup has in db.group.
        // The other four columns share the value domain, so their names alone tell them apart.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"GXgroup", DmvTypeUser::Get(), 1},
            {"GXlconf", DmvTypeValue::Get(), 1},
            {"GXlgrpqry", DmvTypeValue::Get(), 1},
            {"GXluidattr", DmvTypeValue::Get(), 1},
            {"GXludnattr", DmvTypeValue::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c1, 1, 42);
        cur->SetTrace("db.groupx");
        s->groupX = cur;
        // GXludnattr, the last column, is missing. The four rows that remain equal the start of
        // the newest array, and no converters are passed.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"GXgroup", DmvTypeUser::Get(), 1},
            {"GXlconf", DmvTypeValue::Get(), 1},
            {"GXlgrpqry", DmvTypeValue::Get(), 1},
            {"GXluidattr", DmvTypeValue::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(4, o0c, 0, 39, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.groupx");
        cur->SetOlder(o0);
    }
    {   // db.trigger
        // TRseq alone is the key, so the key does not keep two rows from having the same TRname.
        // TRdfile has the mapping domain and TRtfile the file domain, although they stand side by
        // side and their names differ by one letter.
        const DbColumnDecl c3[] = {
            // clang-format off
            {"TRseq", DmvTypeInt::Get(), 1},
            {"TRname", DmvTypeKey::Get(), 1},
            {"TRmapflag", DmvTypeMapFlag::Get(), 1},
            {"TRdfile", DmvTypeMapping::Get(), 1},
            {"TRtfile", DmvTypeFile::Get(), 1},
            {"TRtrigger", DmvTypeTrigger::Get(), 1},
            {"TRaction", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(7, c3, 3, 37);
        cur->SetTrace("db.trigger");
        s->trigger = cur;
        // TRtfile is missing between TRdfile and TRtrigger, so the last two columns sit one place
        // earlier than in the newest layout.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"TRseq", DmvTypeInt::Get(), 1},
            {"TRname", DmvTypeKey::Get(), 1},
            {"TRmapflag", DmvTypeMapFlag::Get(), 1},
            {"TRdfile", DmvTypeMapping::Get(), 1},
            {"TRtrigger", DmvTypeTrigger::Get(), 1},
            {"TRaction", DmvTypeText::Get(), 1},
            // clang-format on
        };
        // The three older trigger layouts fill the up place and leave the down place null. Layout
        // 8 of db.group is the mirror case, with a down converter and no up converter. The null
        // must stay in its place, because the position is what tells the directions apart.
        DbSchema *o0 = new DbSchema(6, o0c, 2, 18, cur, nullptr, CvTriggerUp2, nullptr);
        o0->SetTrace("db.trigger");
        cur->SetOlder(o0);
        // The same columns as layout 2, but with CvTriggerUp1, which the oldest layout uses too.
        // The up converter thus changes between layouts 2 and 1, while the columns change between
        // 1 and 0.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"TRseq", DmvTypeInt::Get(), 1},
            {"TRname", DmvTypeKey::Get(), 1},
            {"TRmapflag", DmvTypeMapFlag::Get(), 1},
            {"TRdfile", DmvTypeMapping::Get(), 1},
            {"TRtrigger", DmvTypeTrigger::Get(), 1},
            {"TRaction", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(6, o1c, 1, 17, cur, nullptr, CvTriggerUp1, nullptr);
        o1->SetTrace("db.trigger");
        o0->SetOlder(o1);
        // TRtrigger is missing, which leaves five columns. CvTriggerUp1 therefore receives records
        // both with and without that column.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"TRseq", DmvTypeInt::Get(), 1},
            {"TRname", DmvTypeKey::Get(), 1},
            {"TRmapflag", DmvTypeMapFlag::Get(), 1},
            {"TRdfile", DmvTypeMapping::Get(), 1},
            {"TRaction", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(5, o2c, 0, 0, cur, nullptr, CvTriggerUp1, nullptr);
        o2->SetTrace("db.trigger");
        o1->SetOlder(o2);
    }
    {   // db.protect
        // PRseq alone is the key, so user, host and path play no part in it. PRperm has the
        // permission domain, while four of the older layouts hold the value in PRperm8 with an
        // 8-bit domain. PRsubpath and PRupdate are found in no older layout.
        const DbColumnDecl c5[] = {
            // clang-format off
            {"PRseq", DmvTypeInt::Get(), 1},
            {"PRgroup", DmvTypeInt::Get(), 1},
            {"PRuser", DmvTypeUser::Get(), 1},
            {"PRhost", DmvTypeDomainCIDR::Get(), 1},
            {"PRperm", DmvTypePerm::Get(), 1},
            {"PRmapflag", DmvTypeMapFlag::Get(), 1},
            {"PRdfile", DmvTypeMapping::Get(), 1},
            {"PRsubpath", DmvTypeMapping::Get(), 1},
            {"PRupdate", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(9, c5, 5, 42);
        cur->SetTrace("db.protect");
        s->protect = cur;
        // PRperm8 stands in the fifth place, where the newest layout has PRperm. Since both the
        // name and the domain differ, the two are separate columns, and the schema below passes
        // converters for both directions.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"PRseq", DmvTypeInt::Get(), 1},
            {"PRgroup", DmvTypeInt::Get(), 1},
            {"PRuser", DmvTypeUser::Get(), 1},
            {"PRhost", DmvTypeDomainCIDR::Get(), 1},
            {"PRperm8", DmvTypeInt8::Get(), 1},
            {"PRmapflag", DmvTypeMapFlag::Get(), 1},
            {"PRdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        // Layouts 4, 3, 2 and 1 have equal columns, but each has an up converter of its own,
        // CvProtectUp4 to CvProtectUp1. The number therefore says something that the columns do
        // not show, and a record has to be matched with the right layout number before it is
        // converted.
        DbSchema *o0 = new DbSchema(7, o0c, 4, 0, cur, nullptr, CvProtectUp4, CvProtectDown4);
        o0->SetTrace("db.protect");
        cur->SetOlder(o0);
        // Equal to the array of layout 4, so looking at the columns does not help to tell the two
        // apart. CvProtectUp3 in the call below is the point of difference.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"PRseq", DmvTypeInt::Get(), 1},
            {"PRgroup", DmvTypeInt::Get(), 1},
            {"PRuser", DmvTypeUser::Get(), 1},
            {"PRhost", DmvTypeDomainCIDR::Get(), 1},
            {"PRperm8", DmvTypeInt8::Get(), 1},
            {"PRmapflag", DmvTypeMapFlag::Get(), 1},
            {"PRdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(7, o1c, 3, 0, cur, nullptr, CvProtectUp3, CvProtectDown4);
        o1->SetTrace("db.protect");
        o0->SetOlder(o1);
        // The same seven columns again, still with PRgroup in second place and PRperm8 in fifth. A
        // correction to one of these four equal arrays has to be weighed for the other three as
        // well.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"PRseq", DmvTypeInt::Get(), 1},
            {"PRgroup", DmvTypeInt::Get(), 1},
            {"PRuser", DmvTypeUser::Get(), 1},
            {"PRhost", DmvTypeDomainCIDR::Get(), 1},
            {"PRperm8", DmvTypeInt8::Get(), 1},
            {"PRmapflag", DmvTypeMapFlag::Get(), 1},
            {"PRdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        // CvProtectDown4 is passed here as in layouts 4, 3 and 1. The way back to the seven-column
        // form is one function for all four, while the way up differs from layout to layout.
        DbSchema *o2 = new DbSchema(7, o2c, 2, 0, cur, nullptr, CvProtectUp2, CvProtectDown4);
        o2->SetTrace("db.protect");
        o1->SetOlder(o2);
        // The last of the four equal arrays. PRgroup still exists here and is gone in the next
        // older layout.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"PRseq", DmvTypeInt::Get(), 1},
            {"PRgroup", DmvTypeInt::Get(), 1},
            {"PRuser", DmvTypeUser::Get(), 1},
            {"PRhost", DmvTypeDomainCIDR::Get(), 1},
            {"PRperm8", DmvTypeInt8::Get(), 1},
            {"PRmapflag", DmvTypeMapFlag::Get(), 1},
            {"PRdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *o3 = new DbSchema(7, o3c, 1, 0, cur, nullptr, CvProtectUp1, CvProtectDown4);
        o3->SetTrace("db.protect");
        o2->SetOlder(o3);
        // There is no PRgroup, so PRuser moves up to second place. The permission column is PRperm
        // with the permission domain, as in the newest layout and unlike the four layouts between
        // them. The match in name and domain does not make this layout convert by itself: it has
        // its own function, CvProtectUp0.
        const DbColumnDecl o4c[] = {
            // clang-format off
            {"PRseq", DmvTypeInt::Get(), 1},
            {"PRuser", DmvTypeUser::Get(), 1},
            {"PRhost", DmvTypeDomainCIDR::Get(), 1},
            {"PRperm", DmvTypePerm::Get(), 1},
            {"PRmapflag", DmvTypeMapFlag::Get(), 1},
            {"PRdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        // The down place is null here, although the four layouts between this one and the newest
        // all pass CvProtectDown4.
        DbSchema *o4 = new DbSchema(6, o4c, 0, 0, cur, nullptr, CvProtectUp0, nullptr);
        o4->SetTrace("db.protect");
        o3->SetOlder(o4);
    }
    {   // db.property
        // The key covers the first four columns. PXsequence has the revision domain, so it prints
        // through FmtRevSpec: 0 gives #none and 3 gives #3. It is also the one column of this
        // table that carries -1.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"PXname", DmvTypeKey::Get(), 1},
            {"PXsequence", DmvTypeRev::Get(), -1},
            {"PXatype", DmvTypeUserType::Get(), 1},
            {"PXscope", DmvTypeUser::Get(), 1},
            {"PXvalue", DmvTypeValue::Get(), 1},
            {"PXdate", DmvTypeDate::Get(), 1},
            {"PXuser", DmvTypeUser::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(7, c0, 0, 34);
        cur->SetTrace("db.property");
        s->property = cur;
    }
    {   // db.message
        // MSlang and MSid form the key, so one id can have a text for each language. MSmsg has the
        // same domain as MSlang but is data.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"MSlang", DmvTypeKey::Get(), 1},
            {"MSid", DmvTypeInt::Get(), 1},
            {"MSmsg", DmvTypeKey::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 0);
        cur->SetTrace("db.message");
        s->message = cur;
    }
    {   // db.pubkey
        // PKdigest prints as 32 upper-case hex digits taken from 16 bytes, unlike the SHA-1
        // columns further down, which print 40 lower-case digits from 20 bytes. The key is PKuser
        // with PKscope, and the digest is no part of it.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"PKuser", DmvTypeUser::Get(), 1},
            {"PKscope", DmvTypeKey::Get(), 1},
            {"PKkey", DmvTypeText::Get(), 1},
            {"PKdigest", DmvTypeDigest::Get(), 1},
            {"PKupdate", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c0, 0, 42);
        cur->SetTrace("db.pubkey");
        s->pubKey = cur;
    }
    {   // db.depot
        // DPname is the key and has the same domain as DOname in db.domain. DPextra and DPmap are
        // both plain text and stand next to each other, so their order needs care.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"DPname", DmvTypeDomain::Get(), 1},
            {"DPtype", DmvTypeDepotType::Get(), 1},
            {"DPextra", DmvTypeText::Get(), 1},
            {"DPmap", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(4, c1, 1, 0);
        cur->SetTrace("db.depot");
        s->depot = cur;
        // Column for column the same as the newest array. A separate schema is still needed,
        // because CvDepotUp0 belongs to layout 0; with a single schema for both there would be no
        // place to attach it.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"DPname", DmvTypeDomain::Get(), 1},
            {"DPtype", DmvTypeDepotType::Get(), 1},
            {"DPextra", DmvTypeText::Get(), 1},
            {"DPmap", DmvTypeText::Get(), 1},
            // clang-format on
        };
        // The fourth argument is 0 in both depot schemas, so the layout number and the up
        // converter make up the whole difference.
        DbSchema *o0 = new DbSchema(4, o0c, 0, 0, cur, nullptr, CvDepotUp0, nullptr);
        o0->SetTrace("db.depot");
        cur->SetOlder(o0);
    }
    {   // db.stream
        // Four columns of the change domain stand in a row, STchange, STcopychg, STmergechg and
        // SThighchg. A 0 in one of them prints as default and not as a number, because that domain
        // formats through DmvFmtChange. STstream alone is the key.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"STstream", DmvTypeDomain::Get(), 1},
            {"STparent", DmvTypeDomain::Get(), 1},
            {"STtitle", DmvTypeText::Get(), 1},
            {"STtype", DmvTypeStreamType::Get(), 1},
            {"STpreview", DmvTypeDate::Get(), 1},
            {"STchange", DmvTypeChange::Get(), 1},
            {"STcopychg", DmvTypeChange::Get(), 1},
            {"STmergechg", DmvTypeChange::Get(), 1},
            {"SThighchg", DmvTypeChange::Get(), 1},
            {"SThash", DmvTypeInt::Get(), 1},
            {"STstatus", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(11, c1, 1, 31);
        cur->SetTrace("db.stream");
        s->stream = cur;
        // Five columns against eleven: the four change columns, SThash and STstatus have no
        // counterpart here. The five that remain stand at the start of the newest array in the
        // same order, and no converter is passed.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"STstream", DmvTypeDomain::Get(), 1},
            {"STparent", DmvTypeDomain::Get(), 1},
            {"STtitle", DmvTypeText::Get(), 1},
            {"STtype", DmvTypeStreamType::Get(), 1},
            {"STpreview", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(5, o0c, 0, 0, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.stream");
        cur->SetOlder(o0);
    }
    {   // db.domain
        // DOname is the key, and DOstream has the same domain. The three mounts are separate
        // columns and not a list, so a further one would need a column of its own and with it a
        // new layout.
        const DbColumnDecl c7[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOmount2", DmvTypeText::Get(), 1},
            {"DOmount3", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOaccess", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOdesc", DmvTypeText::Get(), 1},
            {"DOstream", DmvTypeDomain::Get(), 1},
            {"DOserverid", DmvTypeServerID::Get(), 1},
            {"DOcontents", DmvTypeContents::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(14, c7, 7, 43);
        cur->SetTrace("db.domain");
        s->domain = cur;
        // The count is the same as in the newest layout, yet the last column is DOpartition and
        // not DOcontents. Both have the contents domain, and no converter is passed below, so
        // nothing but the name tells the two arrays apart.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOmount2", DmvTypeText::Get(), 1},
            {"DOmount3", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOaccess", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOdesc", DmvTypeText::Get(), 1},
            {"DOstream", DmvTypeDomain::Get(), 1},
            {"DOserverid", DmvTypeServerID::Get(), 1},
            {"DOpartition", DmvTypeContents::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(14, o0c, 6, 32, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.domain");
        cur->SetOlder(o0);
        // DOserverid and the column after it are missing, which leaves twelve. DOstream has the
        // text domain here and the domain type in the two newer layouts; CvDomainUp5 and
        // CvDomainDown5 are passed for this layout alone.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOmount2", DmvTypeText::Get(), 1},
            {"DOmount3", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOaccess", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOdesc", DmvTypeText::Get(), 1},
            {"DOstream", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(12, o1c, 5, 27, cur, nullptr, CvDomainUp5, CvDomainDown5);
        o1->SetTrace("db.domain");
        o0->SetOlder(o1);
        // DOstream is missing, so DOdesc closes the record after eleven columns. CvDomainUp4 comes
        // in here and serves the layouts 4, 3, 2 and 1.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOmount2", DmvTypeText::Get(), 1},
            {"DOmount3", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOaccess", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOdesc", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(11, o2c, 4, 26, cur, nullptr, CvDomainUp4, nullptr);
        o2->SetTrace("db.domain");
        o1->SetOlder(o2);
        // This layout has one column more than the next newer one, as DOmapstate stands before
        // DOdesc. The count is thus no guide to the age of a record: layout 5 also has twelve
        // columns, but with DOstream and without DOmapstate.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOmount2", DmvTypeText::Get(), 1},
            {"DOmount3", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOaccess", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOmapstate", DmvTypeInt::Get(), 1},
            {"DOdesc", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o3 = new DbSchema(12, o3c, 3, 19, cur, nullptr, CvDomainUp4, nullptr);
        o3->SetTrace("db.domain");
        o2->SetOlder(o3);
        // DOmount2 and DOmount3 are missing, while DOmapstate is still there. DOowner moves from
        // seventh to fifth place, and the columns after it move with it.
        const DbColumnDecl o4c[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOaccess", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOmapstate", DmvTypeInt::Get(), 1},
            {"DOdesc", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o4 = new DbSchema(10, o4c, 2, 0, cur, nullptr, CvDomainUp4, nullptr);
        o4->SetTrace("db.domain");
        o3->SetOlder(o4);
        // DOmapstate is missing here, so it occurs in layouts 3 and 2 alone. CvDomainUp4 therefore
        // gets records with and without it, and with one mount or with three.
        const DbColumnDecl o5c[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOaccess", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOdesc", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o5 = new DbSchema(9, o5c, 1, 0, cur, nullptr, CvDomainUp4, nullptr);
        o5->SetTrace("db.domain");
        o4->SetOlder(o5);
        // The oldest form has no DOaccess, and DOdesc has the key domain where the newer layouts
        // use text. It is served by a converter pair of its own, CvDomainUp0 and CvDomainDown0.
        const DbColumnDecl o6c[] = {
            // clang-format off
            {"DOname", DmvTypeDomain::Get(), 1},
            {"DOtype", DmvTypeDomainType::Get(), 1},
            {"DOextra", DmvTypeText::Get(), 1},
            {"DOmount", DmvTypeText::Get(), 1},
            {"DOowner", DmvTypeUser::Get(), 1},
            {"DOupdate", DmvTypeDate::Get(), 1},
            {"DOoptions", DmvTypeDomainOpts::Get(), 1},
            {"DOdesc", DmvTypeKey::Get(), 1},
            // clang-format on
        };
        // Among the older domain layouts just 5 and 0 fill the down place. Layout 6 passes no
        // converters at all, and layouts 4 to 1 pass an up converter alone.
        DbSchema *o6 = new DbSchema(8, o6c, 0, 0, cur, nullptr, CvDomainUp0, CvDomainDown0);
        o6->SetTrace("db.domain");
        o5->SetOlder(o6);
    }
    {   // db.template
        // TVname, TVchange and TVseq form the key. TVchange and TVcmap carry -1, and TVcmap does
        // so although it is outside the key. TVcmap has the value domain, whereas the column in
        // its place in layout 1 has the change domain.
        const DbColumnDecl c2[] = {
            // clang-format off
            {"TVname", DmvTypeDomain::Get(), 1},
            {"TVchange", DmvTypeChange::Get(), -1},
            {"TVseq", DmvTypeInt::Get(), 1},
            {"TVparent", DmvTypeDomain::Get(), 1},
            {"TVtype", DmvTypeStreamType::Get(), 1},
            {"TVpath", DmvTypeStreamPathType::Get(), 1},
            {"TVvfile", DmvTypeMapping::Get(), 1},
            {"TVdfile", DmvTypeMapping::Get(), 1},
            {"TVcmap", DmvTypeValue::Get(), -1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(9, c2, 2, 40);
        cur->SetTrace("db.template");
        // The field has a trailing underscore because template is a reserved word in C++.
        s->template_ = cur;
        // The ninth column is TVccmap with the change domain, against TVcmap with the value domain
        // in the newest layout. The names differ by a single letter, so a slip between the two is
        // easily overlooked. Since the domain changes too, the schema has converters for both
        // directions.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"TVname", DmvTypeDomain::Get(), 1},
            {"TVchange", DmvTypeChange::Get(), -1},
            {"TVseq", DmvTypeInt::Get(), 1},
            {"TVparent", DmvTypeDomain::Get(), 1},
            {"TVtype", DmvTypeStreamType::Get(), 1},
            {"TVpath", DmvTypeStreamPathType::Get(), 1},
            {"TVvfile", DmvTypeMapping::Get(), 1},
            {"TVdfile", DmvTypeMapping::Get(), 1},
            {"TVccmap", DmvTypeChange::Get(), -1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(9, o0c, 1, 37, cur, nullptr, CvTemplateUp1, CvTemplateDown1);
        o0->SetTrace("db.template");
        cur->SetOlder(o0);
        // Neither TVccmap nor TVcmap is present, so the record ends with TVdfile. In contrast to
        // layout 1 there is no column whose domain differs, and no converters are passed.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"TVname", DmvTypeDomain::Get(), 1},
            {"TVchange", DmvTypeChange::Get(), -1},
            {"TVseq", DmvTypeInt::Get(), 1},
            {"TVparent", DmvTypeDomain::Get(), 1},
            {"TVtype", DmvTypeStreamType::Get(), 1},
            {"TVpath", DmvTypeStreamPathType::Get(), 1},
            {"TVvfile", DmvTypeMapping::Get(), 1},
            {"TVdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(8, o1c, 0, 29, cur, nullptr, nullptr, nullptr);
        o1->SetTrace("db.template");
        o0->SetOlder(o1);
    }
    {   // db.templatesx
        // From TSparent on, the columns have the same domains and order as those of db.template
        // from TVparent on. The front differs: TSshelf comes before the name and opens the key,
        // and TSwchange is a change column outside the key.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"TSshelf", DmvTypeChange::Get(), -1},
            {"TSname", DmvTypeDomain::Get(), 1},
            {"TSseq", DmvTypeInt::Get(), 1},
            {"TSwchange", DmvTypeChange::Get(), -1},
            {"TSparent", DmvTypeDomain::Get(), 1},
            {"TStype", DmvTypeStreamType::Get(), 1},
            {"TSpath", DmvTypeStreamPathType::Get(), 1},
            {"TSvfile", DmvTypeMapping::Get(), 1},
            {"TSdfile", DmvTypeMapping::Get(), 1},
            {"TScmap", DmvTypeValue::Get(), -1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(10, c0, 0, 41);
        cur->SetTrace("db.templatesx");
        s->templateSx = cur;
    }
    {   // db.templatewx
        // The counterpart of db.templatesx with TWclient in the place of the shelf. TWclient
        // carries 1 where TSshelf carries -1. TWclient and TWname have the same domain, so the
        // order in the key string is what keeps them apart.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"TWclient", DmvTypeDomain::Get(), 1},
            {"TWname", DmvTypeDomain::Get(), 1},
            {"TWseq", DmvTypeInt::Get(), 1},
            {"TWwchange", DmvTypeChange::Get(), -1},
            {"TWparent", DmvTypeDomain::Get(), 1},
            {"TWtype", DmvTypeStreamType::Get(), 1},
            {"TWpath", DmvTypeStreamPathType::Get(), 1},
            {"TWvfile", DmvTypeMapping::Get(), 1},
            {"TWdfile", DmvTypeMapping::Get(), 1},
            {"TWcmap", DmvTypeValue::Get(), -1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(10, c0, 0, 41);
        cur->SetTrace("db.templatewx");
        s->templateWx = cur;
    }
    {   // db.view.rp, db.view, db.repoview, db.haveview
        // One schema serves four tables, db.view.rp, db.view, db.repoview and db.haveview, which
        // also share one key object on VIname and VIseq. A column added here is added to all four,
        // and older layouts linked here count for all four as well.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"VIname", DmvTypeDomain::Get(), 1},
            {"VIseq", DmvTypeInt::Get(), 1},
            {"VImapflag", DmvTypeMapFlag::Get(), 1},
            {"VIvfile", DmvTypeMapping::Get(), 1},
            {"VIdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c1, 1, 0);
        cur->SetTrace("db.view.rp");
        s->view = cur;
        // Equal to the newest array row by row. The layout has to be kept apart for the sake of
        // CvViewUp0, which is passed for it in the up direction; there is no down converter.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"VIname", DmvTypeDomain::Get(), 1},
            {"VIseq", DmvTypeInt::Get(), 1},
            {"VImapflag", DmvTypeMapFlag::Get(), 1},
            {"VIvfile", DmvTypeMapping::Get(), 1},
            {"VIdfile", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(5, o0c, 0, 0, cur, nullptr, CvViewUp0, nullptr);
        o0->SetTrace("db.view.rp");
        cur->SetOlder(o0);
    }
    {   // db.review
        // RVuser and RVseq form the key, much as name and sequence do for the view tables. RVtype
        // stands last, after the mapping, and is data.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"RVuser", DmvTypeUser::Get(), 1},
            {"RVseq", DmvTypeInt::Get(), 1},
            {"RVmapflag", DmvTypeMapFlag::Get(), 1},
            {"RVdfile", DmvTypeMapping::Get(), 1},
            {"RVtype", DmvTypeReviewer::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c1, 1, 0);
        cur->SetTrace("db.review");
        s->review = cur;
        // After db.depot and the view tables this is the third pair of layouts with equal columns,
        // where one up converter makes the difference.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"RVuser", DmvTypeUser::Get(), 1},
            {"RVseq", DmvTypeInt::Get(), 1},
            {"RVmapflag", DmvTypeMapFlag::Get(), 1},
            {"RVdfile", DmvTypeMapping::Get(), 1},
            {"RVtype", DmvTypeReviewer::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(5, o0c, 0, 0, cur, nullptr, CvReviewUp0, nullptr);
        o0->SetTrace("db.review");
        cur->SetOlder(o0);
    }
    {   // db.integ
        // The key is INtfile, INffile and INsfrev. INefrev and INtrev have the same revision
        // domain as INsfrev but are data, so two rows that differ just in those have equal keys.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"INtfile", DmvTypeFile::Get(), 1},
            {"INffile", DmvTypeFile::Get(), 1},
            {"INsfrev", DmvTypeRev::Get(), 1},
            {"INefrev", DmvTypeRev::Get(), 1},
            {"INtrev", DmvTypeRev::Get(), 1},
            {"INhow", DmvTypeIntegHow::Get(), 1},
            {"INcomm", DmvTypeInt::Get(), 1},
            {"INres", DmvTypeResolved::Get(), 1},
            {"INchange", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(9, c0, 0, 0);
        cur->SetTrace("db.integ");
        s->integ = cur;
    }
    {   // db.integed, db.integtx
        // Shared by db.integed and db.integtx. The key takes the first six columns, both files and
        // all four revisions, which leaves INhow and INchange as data. That is three key columns
        // more than in db.integ, whose rows hold a single INtrev instead of INstrev and INetrev.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"INtfile", DmvTypeFile::Get(), 1},
            {"INffile", DmvTypeFile::Get(), 1},
            {"INsfrev", DmvTypeRev::Get(), 1},
            {"INefrev", DmvTypeRev::Get(), 1},
            {"INstrev", DmvTypeRev::Get(), 1},
            {"INetrev", DmvTypeRev::Get(), 1},
            {"INhow", DmvTypeIntegHow::Get(), 1},
            {"INchange", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(8, c0, 0, 0);
        cur->SetTrace("db.integed");
        s->integed = cur;
    }
    {   // db.resolve, db.resolvex
        // Shared by db.resolve and db.resolvex. The key is RStfile, RSffile and RSsfrev. RSbfile
        // and RSbrev come last, after the state, so the three file columns do not stand together.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"RStfile", DmvTypeFile::Get(), 1},
            {"RSffile", DmvTypeFile::Get(), 1},
            {"RSsfrev", DmvTypeRev::Get(), 1},
            {"RSefrev", DmvTypeRev::Get(), 1},
            {"RSstrev", DmvTypeRev::Get(), 1},
            {"RSetrev", DmvTypeRev::Get(), 1},
            {"RShow", DmvTypeIntegHow::Get(), 1},
            {"RSstate", DmvTypeResolveState::Get(), 1},
            {"RSbfile", DmvTypeFile::Get(), 1},
            {"RSbrev", DmvTypeRev::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(10, c1, 1, 31);
        cur->SetTrace("db.resolve");
        s->resolve = cur;
        // Ten columns as in the newest layout, so the count does not reveal the change. The eighth
        // column is RSres with the resolved domain, where the newest layout has RSstate with the
        // resolve-state domain; CvResolveUp0 and CvResolveDown0 cover the two directions.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"RStfile", DmvTypeFile::Get(), 1},
            {"RSffile", DmvTypeFile::Get(), 1},
            {"RSsfrev", DmvTypeRev::Get(), 1},
            {"RSefrev", DmvTypeRev::Get(), 1},
            {"RSstrev", DmvTypeRev::Get(), 1},
            {"RSetrev", DmvTypeRev::Get(), 1},
            {"RShow", DmvTypeIntegHow::Get(), 1},
            {"RSres", DmvTypeResolved::Get(), 1},
            {"RSbfile", DmvTypeFile::Get(), 1},
            {"RSbrev", DmvTypeRev::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(10, o0c, 0, 0, cur, nullptr, CvResolveUp0, CvResolveDown0);
        o0->SetTrace("db.resolve");
        cur->SetOlder(o0);
    }
    {   // db.resolveg
        // Two SHA-1 columns stand where db.resolve has its revision columns, and RSbasesha
        // completes the key in place of RSsfrev. The names repeat the prefix of db.resolve, so a
        // name such as RShow does not by itself tell which of the two schemas is meant.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"RStfile", DmvTypeFile::Get(), 1},
            {"RSffile", DmvTypeFile::Get(), 1},
            {"RSbasesha", DmvTypeSHA1::Get(), 1},
            {"RSwantsha", DmvTypeSHA1::Get(), 1},
            {"RShow", DmvTypeIntegHow::Get(), 1},
            {"RSstate", DmvTypeResolveState::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c0, 0, 43);
        cur->SetTrace("db.resolveg");
        s->resolveG = cur;
    }
    {   // db.have.rp, db.have.pt, db.have
        // Serves db.have.rp, db.have.pt and db.have, all three with one key object on HAcfile
        // alone. HAdfile is data, so several rows may name the same one.
        const DbColumnDecl c3[] = {
            // clang-format off
            {"HAcfile", DmvTypeFile::Get(), 1},
            {"HAdfile", DmvTypeFile::Get(), 1},
            {"HArev", DmvTypeRev::Get(), 1},
            {"HAtype", DmvTypeFileType::Get(), 1},
            {"HAtime", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        // The one schema here with ten arguments. The last two are the hooks CvHavePrePack and
        // CvHavePostUnpack. The four nulls before them fill the places that older schemas use for
        // the newest schema and the converters, so leaving one out would shift a hook into another
        // place.
        DbSchema *cur = new DbSchema(5, c3, 3, 39, nullptr, nullptr, nullptr, nullptr, CvHavePrePack, CvHavePostUnpack);
        cur->SetTrace("db.have.rp");
        s->have = cur;
        // HAtime is missing. This schema passes neither converters nor the two hooks that the
        // newest one has.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"HAcfile", DmvTypeFile::Get(), 1},
            {"HAdfile", DmvTypeFile::Get(), 1},
            {"HArev", DmvTypeRev::Get(), 1},
            {"HAtype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(4, o0c, 2, 21, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.have.rp");
        cur->SetOlder(o0);
        // The same four columns as layout 2. The difference is the converter pair, CvHaveUp1 and
        // CvHaveDown1, in a place where layout 2 has nulls.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"HAcfile", DmvTypeFile::Get(), 1},
            {"HAdfile", DmvTypeFile::Get(), 1},
            {"HArev", DmvTypeRev::Get(), 1},
            {"HAtype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(4, o1c, 1, 20, cur, nullptr, CvHaveUp1, CvHaveDown1);
        o1->SetTrace("db.have.rp");
        o0->SetOlder(o1);
        // HAtype is missing, so three columns remain. The up converter is one of its own,
        // CvHaveUp0, while the down converter is the one of layout 1, so CvHaveDown1 serves
        // layouts with and without a type column.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"HAcfile", DmvTypeFile::Get(), 1},
            {"HAdfile", DmvTypeFile::Get(), 1},
            {"HArev", DmvTypeRev::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(3, o2c, 0, 0, cur, nullptr, CvHaveUp0, CvHaveDown1);
        o2->SetTrace("db.have.rp");
        o1->SetOlder(o2);
    }
    {   // db.label
        // LAname and LAfile form the key, so a label and a file together lead to one LArev. A
        // revision of 0 prints as #none.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"LAname", DmvTypeDomain::Get(), 1},
            {"LAfile", DmvTypeFile::Get(), 1},
            {"LArev", DmvTypeRev::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 0);
        cur->SetTrace("db.label");
        s->label = cur;
    }
    {   // db.locks, db.locksg
        // Shared by db.locks and db.locksg. The key joins LOdfile and LOclient, so one file can
        // have rows for several clients. LOislocked is data and does not affect which row is
        // found.
        const DbColumnDecl c2[] = {
            // clang-format off
            {"LOdfile", DmvTypeFile::Get(), 1},
            {"LOclient", DmvTypeDomain::Get(), 1},
            {"LOuser", DmvTypeUser::Get(), 1},
            {"LOaction", DmvTypeAction::Get(), 1},
            {"LOislocked", DmvTypeLocked::Get(), 1},
            {"LOchange", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c2, 2, 0);
        cur->SetTrace("db.locks");
        s->locks = cur;
        // LOchange, the last column, is missing. The other five are unchanged, and no converters
        // are passed.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"LOdfile", DmvTypeFile::Get(), 1},
            {"LOclient", DmvTypeDomain::Get(), 1},
            {"LOuser", DmvTypeUser::Get(), 1},
            {"LOaction", DmvTypeAction::Get(), 1},
            {"LOislocked", DmvTypeLocked::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(5, o0c, 1, 0, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.locks");
        cur->SetOlder(o0);
        // LOaction is missing as well. It stood before LOislocked, which moves from fifth to
        // fourth place. CvLocksUp0 is the one converter that this table has.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"LOdfile", DmvTypeFile::Get(), 1},
            {"LOclient", DmvTypeDomain::Get(), 1},
            {"LOuser", DmvTypeUser::Get(), 1},
            {"LOislocked", DmvTypeLocked::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(4, o1c, 0, 0, cur, nullptr, CvLocksUp0, nullptr);
        o1->SetTrace("db.locks");
        o0->SetOlder(o1);
    }
    {   // db.excl
        // The key is EXdfile alone, in contrast to db.locks, where the client belongs to the key.
        // A second client for the same file would therefore have the same key here. The layout
        // number is 1 with nothing older linked.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"EXdfile", DmvTypeFile::Get(), 1},
            {"EXclient", DmvTypeDomain::Get(), 1},
            {"EXuser", DmvTypeUser::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c1, 1, 35);
        cur->SetTrace("db.excl");
        s->excl = cur;
    }
    {   // db.archive
        // Four of the five columns form the key, and ARatype is the data. ARarev and ARrev both
        // carry -1, though one has the key domain and the other the revision domain.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"ARafile", DmvTypeFile::Get(), 1},
            {"ARarev", DmvTypeKey::Get(), -1},
            {"ARdfile", DmvTypeFile::Get(), 1},
            {"ARrev", DmvTypeRev::Get(), -1},
            {"ARatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c1, 1, 21);
        cur->SetTrace("db.archive");
        s->archive = cur;
        // Identical columns and no converters. The two archive schemas differ in the third and
        // fourth arguments alone, 0 and 20 here against 1 and 21.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"ARafile", DmvTypeFile::Get(), 1},
            {"ARarev", DmvTypeKey::Get(), -1},
            {"ARdfile", DmvTypeFile::Get(), 1},
            {"ARrev", DmvTypeRev::Get(), -1},
            {"ARatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(5, o0c, 0, 20, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.archive");
        cur->SetOlder(o0);
    }
    {   // db.archmap
        // Both columns belong to the key, so a row holds nothing beyond the pair itself. One
        // AMafile can stand with many AMdfile values and the other way round.
        const DbColumnDecl c0[] = {
            {"AMafile", DmvTypeFile::Get(), 1},
            {"AMdfile", DmvTypeFile::Get(), 1},
        };
        DbSchema *cur = new DbSchema(2, c0, 0, 22);
        cur->SetTrace("db.archmap");
        s->archMap = cur;
    }
    {   // db.rev, db.revtx, db.revdx, db.revhx, db.revpx, db.revsx, db.revsh, db.revbx, db.revux
        // Nine tables use this schema, more than any other here, so a change to these rows has the
        // widest effect. They do not all share one key: GetTableKeys builds three on it, one on
        // REdfile and RErev, one on REdfile alone and one on five columns.
        const DbColumnDecl c9[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REmodtime", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REsize", DmvTypeFileSize::Get(), 1},
            {"REtraitlot", DmvTypeTraitLot::Get(), 1},
            {"REalazy", DmvTypeInt::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        // Nine older layouts follow, numbered 8 to 0. On the way back REalazy, REsize, REtraitlot,
        // REmodtime and REdigest drop out one at a time, and REishead turns up in the two oldest.
        DbSchema *cur = new DbSchema(14, c9, 9, 30);
        cur->SetTrace("db.rev");
        s->rev = cur;
        // All fourteen columns of the newest layout are here. The schema has CvRevDown8, used by
        // this layout alone, and no up converter.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REmodtime", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REsize", DmvTypeFileSize::Get(), 1},
            {"REtraitlot", DmvTypeTraitLot::Get(), 1},
            {"REalazy", DmvTypeInt::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(14, o0c, 8, 27, cur, nullptr, nullptr, CvRevDown8);
        o0->SetTrace("db.rev");
        cur->SetOlder(o0);
        // The same fourteen columns a third time. CvRevDown7 takes the place of CvRevDown8, and
        // layout 6 uses it too.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REmodtime", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REsize", DmvTypeFileSize::Get(), 1},
            {"REtraitlot", DmvTypeTraitLot::Get(), 1},
            {"REalazy", DmvTypeInt::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(14, o1c, 7, 22, cur, nullptr, nullptr, CvRevDown7);
        o1->SetTrace("db.rev");
        o0->SetOlder(o1);
        // REalazy is missing. REafile, REarev and REatype close the record in all ten layouts of
        // this schema, so these three move forward with each column that is missing before them:
        // REafile is twelfth in the newest layout and eleventh here.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REmodtime", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REsize", DmvTypeFileSize::Get(), 1},
            {"REtraitlot", DmvTypeTraitLot::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(13, o2c, 6, 21, cur, nullptr, CvRevUp6, CvRevDown7);
        o2->SetTrace("db.rev");
        o1->SetOlder(o2);
        // The same thirteen columns as layout 6, but with a new pair of converters. CvRevUp5 is
        // used here alone, while CvRevDown5 serves this layout and the older ones.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REmodtime", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REsize", DmvTypeFileSize::Get(), 1},
            {"REtraitlot", DmvTypeTraitLot::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o3 = new DbSchema(13, o3c, 5, 20, cur, nullptr, CvRevUp5, CvRevDown5);
        o3->SetTrace("db.rev");
        o2->SetOlder(o3);
        // REsize is missing, which leaves twelve columns. CvRevUp4 comes in here and serves the
        // next older layout too.
        const DbColumnDecl o4c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REmodtime", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REtraitlot", DmvTypeTraitLot::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o4 = new DbSchema(12, o4c, 4, 0, cur, nullptr, CvRevUp4, CvRevDown5);
        o4->SetTrace("db.rev");
        o3->SetOlder(o4);
        // REtraitlot is missing as well, so REdigest stands right before REafile. CvRevUp4
        // therefore meets records with and without a trait lot.
        const DbColumnDecl o5c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REmodtime", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o5 = new DbSchema(11, o5c, 3, 0, cur, nullptr, CvRevUp4, CvRevDown5);
        o5->SetTrace("db.rev");
        o4->SetOlder(o5);
        // REmodtime is missing, so REdate is the one date left. CvRevUp2 serves this layout and
        // the two older ones, and as their columns differ, it has to deal with three different
        // sets.
        const DbColumnDecl o6c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o6 = new DbSchema(10, o6c, 2, 0, cur, nullptr, CvRevUp2, CvRevDown5);
        o6->SetTrace("db.rev");
        o5->SetOlder(o6);
        // One column more than layout 2: REishead, with an 8-bit domain, stands between REtype and
        // REaction. No newer layout has that column, so its value has no place of the same name to
        // go to.
        const DbColumnDecl o7c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REishead", DmvTypeInt8::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REdigest", DmvTypeDigest::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o7 = new DbSchema(11, o7c, 1, 0, cur, nullptr, CvRevUp2, CvRevDown5);
        o7->SetTrace("db.rev");
        o6->SetOlder(o7);
        // The oldest form has REishead but no REdigest. It has ten columns, as many as layout 2,
        // but not the same ten, so the count would be a wrong way to choose between them.
        const DbColumnDecl o8c[] = {
            // clang-format off
            {"REdfile", DmvTypeFile::Get(), 1},
            {"RErev", DmvTypeRev::Get(), -1},
            {"REtype", DmvTypeFileType::Get(), 1},
            {"REishead", DmvTypeInt8::Get(), 1},
            {"REaction", DmvTypeAction::Get(), 1},
            {"REchange", DmvTypeChange::Get(), 1},
            {"REdate", DmvTypeDate::Get(), 1},
            {"REafile", DmvTypeFile::Get(), 1},
            {"REarev", DmvTypeLbrRev::Get(), 1},
            {"REatype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o8 = new DbSchema(10, o8c, 0, 0, cur, nullptr, CvRevUp2, CvRevDown5);
        o8->SetTrace("db.rev");
        o7->SetOlder(o8);
    }
    {   // db.revcx
        // RXchange and RXdfile form the key, so RXrev and RXaction are data, and a change has one
        // row for a file. RXrev carries 1, while RErev in db.rev carries -1; here it is RXchange
        // that has the -1.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"RXchange", DmvTypeChange::Get(), -1},
            {"RXdfile", DmvTypeFile::Get(), 1},
            {"RXrev", DmvTypeRev::Get(), 1},
            {"RXaction", DmvTypeAction::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(4, c0, 0, 0);
        cur->SetTrace("db.revcx");
        s->revCx = cur;
    }
    {   // db.working, db.workingx
        // Shared by db.working and db.workingx, with WOcfile as the whole key. Several columns
        // come in sets of one domain: WOhrev and WOwrev are revisions, WOtype and WOctype are file
        // types, and WOcfile, WOdfile and WOmfile are files. A swap within a set would still
        // compile.
        const DbColumnDecl c10[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOsize", DmvTypeFileSize::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            {"WOtampered", DmvTypeTamperCheck::Get(), 1},
            {"WOctype", DmvTypeFileType::Get(), 1},
            {"WOmfile", DmvTypeFile::Get(), 1},
            {"WOstatus", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        // The longest chain here, eleven layouts numbered 10 to 0 without a gap. The converters
        // divide it: 9 and 8 have none, 7 and 6 have CvWorkingUp7 and nothing in the down place,
        // and from 5 to 0 there is an up converter together with CvWorkingDown5.
        DbSchema *cur = new DbSchema(19, c10, 10, 35);
        cur->SetTrace("db.working");
        s->working = cur;
        // WOstatus is missing, so WOmfile ends the record after eighteen columns.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOsize", DmvTypeFileSize::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            {"WOtampered", DmvTypeTamperCheck::Get(), 1},
            {"WOctype", DmvTypeFileType::Get(), 1},
            {"WOmfile", DmvTypeFile::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(18, o0c, 9, 27, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.working");
        cur->SetOlder(o0);
        // WOmfile is missing too, and the record ends with WOctype. Like the layout before it,
        // this one goes without converters.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOsize", DmvTypeFileSize::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            {"WOtampered", DmvTypeTamperCheck::Get(), 1},
            {"WOctype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(17, o1c, 8, 26, cur, nullptr, nullptr, nullptr);
        o1->SetTrace("db.working");
        o0->SetOlder(o1);
        // WOctype is missing, which leaves WOtype as the one file type in the record. This is the
        // first layout, going back from the newest, for which an up converter is passed.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOsize", DmvTypeFileSize::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            {"WOtampered", DmvTypeTamperCheck::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(16, o2c, 7, 22, cur, nullptr, CvWorkingUp7, nullptr);
        o2->SetTrace("db.working");
        o1->SetOlder(o2);
        // WOtampered is missing. CvWorkingUp7 is shared with layout 7, so that function is used
        // for records with and without the column.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOsize", DmvTypeFileSize::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            // clang-format on
        };
        DbSchema *o3 = new DbSchema(15, o3c, 6, 21, cur, nullptr, CvWorkingUp7, nullptr);
        o3->SetTrace("db.working");
        o2->SetOlder(o3);
        // The same fifteen columns as layout 6, so the change is in the converters alone:
        // CvWorkingUp5 belongs to this layout, and CvWorkingDown5 is shared with the older ones.
        const DbColumnDecl o4c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOsize", DmvTypeFileSize::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            // clang-format on
        };
        DbSchema *o4 = new DbSchema(15, o4c, 5, 20, cur, nullptr, CvWorkingUp5, CvWorkingDown5);
        o4->SetTrace("db.working");
        o3->SetOlder(o4);
        // WOsize is missing between WOdigest and WOtraitlot. The same happens in db.rev, where
        // REsize is present in layout 5 and absent in layout 4.
        const DbColumnDecl o5c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            // clang-format on
        };
        DbSchema *o5 = new DbSchema(14, o5c, 4, 0, cur, nullptr, CvWorkingUp4, CvWorkingDown5);
        o5->SetTrace("db.working");
        o4->SetOlder(o5);
        // WOtraitlot is missing, and the record ends with WOdigest. CvWorkingUp4 serves layouts 4,
        // 3 and 2, each of which has one column fewer than the one before.
        const DbColumnDecl o6c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            // clang-format on
        };
        DbSchema *o6 = new DbSchema(13, o6c, 3, 0, cur, nullptr, CvWorkingUp4, CvWorkingDown5);
        o6->SetTrace("db.working");
        o5->SetOlder(o6);
        // WOdigest is missing, so WOislocked is the last column in this layout and in the two
        // older ones.
        const DbColumnDecl o7c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            // clang-format on
        };
        DbSchema *o7 = new DbSchema(12, o7c, 2, 0, cur, nullptr, CvWorkingUp4, CvWorkingDown5);
        o7->SetTrace("db.working");
        o6->SetOlder(o7);
        // WOvirtual is missing. It stood in seventh place, so WOtype and the columns after it sit
        // one place earlier than in the layouts above.
        const DbColumnDecl o8c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            // clang-format on
        };
        DbSchema *o8 = new DbSchema(11, o8c, 1, 0, cur, nullptr, CvWorkingUp1, CvWorkingDown5);
        o8->SetTrace("db.working");
        o7->SetOlder(o8);
        // The same eleven columns as layout 1. Just the up converter differs, CvWorkingUp0 against
        // CvWorkingUp1, so the layout number decides which function a record gets.
        const DbColumnDecl o9c[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            // clang-format on
        };
        DbSchema *o9 = new DbSchema(11, o9c, 0, 0, cur, nullptr, CvWorkingUp0, CvWorkingDown5);
        o9->SetTrace("db.working");
        o8->SetOlder(o9);
    }
    {   // db.workingg
        // Repeats the nineteen columns of db.working under the same names and adds WObsha and
        // WOrepo. It is a schema of its own and not a layout of db.working, so a column added
        // there does not appear here unless it is added by hand. Since the names are equal, the
        // schema and not the column name decides which record is meant.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"WOcfile", DmvTypeFile::Get(), 1},
            {"WOdfile", DmvTypeFile::Get(), 1},
            {"WOclient", DmvTypeDomain::Get(), 1},
            {"WOuser", DmvTypeUser::Get(), 1},
            {"WOhrev", DmvTypeRev::Get(), 1},
            {"WOwrev", DmvTypeRev::Get(), 1},
            {"WOvirtual", DmvTypeInt::Get(), 1},
            {"WOtype", DmvTypeFileType::Get(), 1},
            {"WOaction", DmvTypeAction::Get(), 1},
            {"WOchange", DmvTypeChange::Get(), 1},
            {"WOmodtime", DmvTypeDate::Get(), 1},
            {"WOislocked", DmvTypeLocked::Get(), 1},
            {"WOdigest", DmvTypeDigest::Get(), 1},
            {"WOsize", DmvTypeFileSize::Get(), 1},
            {"WOtraitlot", DmvTypeTraitLot::Get(), 1},
            {"WOtampered", DmvTypeTamperCheck::Get(), 1},
            {"WOctype", DmvTypeFileType::Get(), 1},
            {"WOmfile", DmvTypeFile::Get(), 1},
            {"WOstatus", DmvTypeInt::Get(), 1},
            {"WObsha", DmvTypeSHA1::Get(), 1},
            {"WOrepo", DmvTypeRepoName::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(21, c0, 0, 43);
        cur->SetTrace("db.workingg");
        s->workingG = cur;
    }
    {   // db.traits
        // TTtraitlot has the same domain as REtraitlot and WOtraitlot. It forms the key together
        // with TTname, so one lot can hold many rows with different names; the type and the value
        // are data.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"TTtraitlot", DmvTypeTraitLot::Get(), 1},
            {"TTname", DmvTypeTraitKey::Get(), 1},
            {"TTtype", DmvTypeTraitType::Get(), 1},
            {"TTvalue", DmvTypeTraitValue::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(4, c0, 0, 0);
        cur->SetTrace("db.traits");
        s->traits = cur;
    }
    {   // db.change, db.changex
        // Shared by db.change and db.changex. CHchange and CHkey have the same domain, but
        // CHchange is the key and carries -1, while CHkey is data and carries 1. CHstatus prints
        // through FmtChangeStatus: 0 gives pending, 1 gives submitted and 63 gives invalid.
        const DbColumnDecl c4[] = {
            // clang-format off
            {"CHchange", DmvTypeChange::Get(), -1},
            {"CHkey", DmvTypeChange::Get(), 1},
            {"CHclient", DmvTypeDomain::Get(), 1},
            {"CHuser", DmvTypeUser::Get(), 1},
            {"CHdate", DmvTypeDate::Get(), 1},
            {"CHstatus", DmvTypeStatus::Get(), 1},
            {"CHdesc", DmvTypeDescShort::Get(), 1},
            {"CHroot", DmvTypeMapping::Get(), 1},
            {"CHimporter", DmvTypeUser::Get(), 1},
            {"CHidentity", DmvTypeKey::Get(), 1},
            {"CHaccess", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        // The older layouts of this table pass no up converter. Layouts 1 and 0 have CvChangeDown1
        // for the way back, and layouts 3 and 2 have nothing in either place.
        DbSchema *cur = new DbSchema(11, c4, 4, 41);
        cur->SetTrace("db.change");
        s->change = cur;
        // CHaccess is missing, so CHidentity is the last of ten columns.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"CHchange", DmvTypeChange::Get(), -1},
            {"CHkey", DmvTypeChange::Get(), 1},
            {"CHclient", DmvTypeDomain::Get(), 1},
            {"CHuser", DmvTypeUser::Get(), 1},
            {"CHdate", DmvTypeDate::Get(), 1},
            {"CHstatus", DmvTypeStatus::Get(), 1},
            {"CHdesc", DmvTypeDescShort::Get(), 1},
            {"CHroot", DmvTypeMapping::Get(), 1},
            {"CHimporter", DmvTypeUser::Get(), 1},
            {"CHidentity", DmvTypeKey::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(10, o0c, 3, 40, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.change");
        cur->SetOlder(o0);
        // CHimporter and CHidentity drop out together, so the count goes from ten to eight and
        // CHroot ends the record.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"CHchange", DmvTypeChange::Get(), -1},
            {"CHkey", DmvTypeChange::Get(), 1},
            {"CHclient", DmvTypeDomain::Get(), 1},
            {"CHuser", DmvTypeUser::Get(), 1},
            {"CHdate", DmvTypeDate::Get(), 1},
            {"CHstatus", DmvTypeStatus::Get(), 1},
            {"CHdesc", DmvTypeDescShort::Get(), 1},
            {"CHroot", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(8, o1c, 2, 30, cur, nullptr, nullptr, nullptr);
        o1->SetTrace("db.change");
        o0->SetOlder(o1);
        // The same eight columns as layout 2. The down converter CvChangeDown1 is what this layout
        // has in addition.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"CHchange", DmvTypeChange::Get(), -1},
            {"CHkey", DmvTypeChange::Get(), 1},
            {"CHclient", DmvTypeDomain::Get(), 1},
            {"CHuser", DmvTypeUser::Get(), 1},
            {"CHdate", DmvTypeDate::Get(), 1},
            {"CHstatus", DmvTypeStatus::Get(), 1},
            {"CHdesc", DmvTypeDescShort::Get(), 1},
            {"CHroot", DmvTypeMapping::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(8, o2c, 1, 25, cur, nullptr, nullptr, CvChangeDown1);
        o2->SetTrace("db.change");
        o1->SetOlder(o2);
        // CHroot is missing, and CHdesc ends the record. CvChangeDown1 is passed here too, so it
        // serves a layout with a root column and one without.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"CHchange", DmvTypeChange::Get(), -1},
            {"CHkey", DmvTypeChange::Get(), 1},
            {"CHclient", DmvTypeDomain::Get(), 1},
            {"CHuser", DmvTypeUser::Get(), 1},
            {"CHdate", DmvTypeDate::Get(), 1},
            {"CHstatus", DmvTypeStatus::Get(), 1},
            {"CHdesc", DmvTypeDescShort::Get(), 1},
            // clang-format on
        };
        DbSchema *o3 = new DbSchema(7, o3c, 0, 0, cur, nullptr, nullptr, CvChangeDown1);
        o3->SetTrace("db.change");
        o2->SetOlder(o3);
    }
    {   // db.changeidx
        // CDidentity is the key and the change number is the data, so a lookup goes from identity
        // to change. The domain is the one that CHidentity has in db.change. The layout number is
        // 1, and no older layout is linked.
        const DbColumnDecl c1[] = {
            {"CDidentity", DmvTypeKey::Get(), 1},
            {"CDchange", DmvTypeChange::Get(), 1},
        };
        DbSchema *cur = new DbSchema(2, c1, 1, 40);
        cur->SetTrace("db.changeidx");
        s->changeIdx = cur;
    }
    {   // db.desc
        // DEdesc has the text domain, where CHdesc in db.change has the short-description domain.
        // DEkey has the change domain and carries -1.
        const DbColumnDecl c0[] = {
            {"DEkey", DmvTypeChange::Get(), -1},
            {"DEdesc", DmvTypeText::Get(), 1},
        };
        DbSchema *cur = new DbSchema(2, c0, 0, 0);
        cur->SetTrace("db.desc");
        s->desc = cur;
    }
    {   // db.job, db.jobpend
        // One schema with two keys: db.job is keyed on JOjob and db.jobpend on JOuser followed by
        // JOjob. A key may thus list columns in another order than the one in which they are
        // declared here.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"JOjob", DmvTypeJob::Get(), 1},
            {"JOuser", DmvTypeUser::Get(), 1},
            {"JOdate", DmvTypeDate::Get(), 1},
            {"JOstatus", DmvTypeJobStat::Get(), 1},
            {"JOdesc", DmvTypeDescShort::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c0, 0, 0);
        cur->SetTrace("db.job");
        s->job = cur;
    }
    {   // db.jobdesc
        // JDjob has the domain of JOjob and is the key. JDdesc has the text domain, as DEdesc
        // does, and not the short-description domain of JOdesc.
        const DbColumnDecl c0[] = {
            {"JDjob", DmvTypeJob::Get(), 1},
            {"JDdesc", DmvTypeText::Get(), 1},
        };
        DbSchema *cur = new DbSchema(2, c0, 0, 0);
        cur->SetTrace("db.jobdesc");
        s->jobDesc = cur;
    }
    {   // db.fix, db.fixrev
        // Shared by db.fix and db.fixrev, whose keys hold the same two columns in opposite order.
        // FXchange carries -1 for both tables, because that number belongs to the column and not
        // to the key.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"FXjob", DmvTypeJob::Get(), 1},
            {"FXchange", DmvTypeChange::Get(), -1},
            {"FXdate", DmvTypeDate::Get(), 1},
            {"FXstatus", DmvTypeFixStatus::Get(), 1},
            {"FXclient", DmvTypeDomain::Get(), 1},
            {"FXuser", DmvTypeUser::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c1, 1, 0);
        cur->SetTrace("db.fix");
        s->fix = cur;
        // FXstat992 with an 8-bit domain stands in fourth place, where the newest layout has
        // FXstatus. Both layouts have six columns. CvFixUp0 covers the up direction, and the down
        // place is null.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"FXjob", DmvTypeJob::Get(), 1},
            {"FXchange", DmvTypeChange::Get(), -1},
            {"FXdate", DmvTypeDate::Get(), 1},
            {"FXstat992", DmvTypeInt8::Get(), 1},
            {"FXclient", DmvTypeDomain::Get(), 1},
            {"FXuser", DmvTypeUser::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(6, o0c, 0, 0, cur, nullptr, CvFixUp0, nullptr);
        o0->SetTrace("db.fix");
        cur->SetOlder(o0);
    }
    {   // db.boddate
        // BDkey and BDattr form the key, and BDdate is the value found by them. The table
        // db.ixdate has the same three domains in reverse order, with the date first, and takes
        // all of them into its key.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"BDkey", DmvTypeKey::Get(), 1},
            {"BDattr", DmvTypeInt::Get(), 1},
            {"BDdate", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 0);
        cur->SetTrace("db.boddate");
        s->bodDate = cur;
    }
    {   // db.bodresolve
        // The first six columns form the key, so BRbasekey and BRbasechange are the data.
        // BRfromchange and BRbasechange share a domain and look alike, yet one is part of the key
        // and the other is not; the same goes for BRfromkey and BRbasekey.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"BRtype", DmvTypeInt8::Get(), 1},
            {"BRclient", DmvTypeDomain::Get(), 1},
            {"BRtokey", DmvTypeKey::Get(), 1},
            {"BRattr", DmvTypeInt::Get(), 1},
            {"BRfromkey", DmvTypeKey::Get(), 1},
            {"BRfromchange", DmvTypeChange::Get(), 1},
            {"BRbasekey", DmvTypeKey::Get(), 1},
            {"BRbasechange", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(8, c0, 0, 41);
        cur->SetTrace("db.bodresolve");
        s->bodResolve = cur;
    }
    {   // db.bodtext
        // BTbulk stands before BTtext and not at the end, so BTtext is fourth here and third in
        // the older layout. BTkey and BTattr form the key, and BTbulk is data.
        const DbColumnDecl c1[] = {
            // clang-format off
            {"BTkey", DmvTypeKey::Get(), 1},
            {"BTattr", DmvTypeInt::Get(), 1},
            {"BTbulk", DmvTypeInt::Get(), 1},
            {"BTtext", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(4, c1, 1, 28);
        cur->SetTrace("db.bodtext");
        s->bodText = cur;
        // BTbulk is missing. The three columns that remain keep their names and domains, and no
        // converters are passed.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"BTkey", DmvTypeKey::Get(), 1},
            {"BTattr", DmvTypeInt::Get(), 1},
            {"BTtext", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(3, o0c, 0, 0, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.bodtext");
        cur->SetOlder(o0);
    }
    {   // db.bodtextcx
        // Compared with db.bodtext there is a type column in front and a change column in the key,
        // so one key and attribute can have a row for each change. BCchange carries -1. There is
        // no bulk column here.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"BCtype", DmvTypeInt8::Get(), 1},
            {"BCkey", DmvTypeKey::Get(), 1},
            {"BCchange", DmvTypeChange::Get(), -1},
            {"BCattr", DmvTypeInt::Get(), 1},
            {"BCtext", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c0, 0, 41);
        cur->SetTrace("db.bodtextcx");
        s->bodTextCx = cur;
    }
    {   // db.bodtexthx
        // The columns of db.bodtext in the same order, with BHtype in front. BHtype opens the key,
        // while BHbulk stays outside it, just as BTbulk does.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"BHtype", DmvTypeInt8::Get(), 1},
            {"BHkey", DmvTypeKey::Get(), 1},
            {"BHattr", DmvTypeInt::Get(), 1},
            {"BHbulk", DmvTypeInt::Get(), 1},
            {"BHtext", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c0, 0, 41);
        cur->SetTrace("db.bodtexthx");
        s->bodTextHx = cur;
    }
    {   // db.bodtextsx
        // BSshelf is the second key column and carries -1. BSworkchange is also of the change
        // domain, but it stands last, carries 1 and is data, so the two must not be confused when
        // the key is built.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"BStype", DmvTypeInt8::Get(), 1},
            {"BSshelf", DmvTypeChange::Get(), -1},
            {"BSkey", DmvTypeKey::Get(), 1},
            {"BSattr", DmvTypeInt::Get(), 1},
            {"BStext", DmvTypeText::Get(), 1},
            {"BSworkchange", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c0, 0, 41);
        cur->SetTrace("db.bodtextsx");
        s->bodTextSx = cur;
    }
    {   // db.bodtextwx
        // Like db.bodtextsx, with BWclient in the place of the shelf. The key again takes the
        // first four columns, and BWworkchange is data.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"BWtype", DmvTypeInt8::Get(), 1},
            {"BWclient", DmvTypeDomain::Get(), 1},
            {"BWkey", DmvTypeKey::Get(), 1},
            {"BWattr", DmvTypeInt::Get(), 1},
            {"BWtext", DmvTypeText::Get(), 1},
            {"BWworkchange", DmvTypeChange::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c0, 0, 41);
        cur->SetTrace("db.bodtextwx");
        s->bodTextWx = cur;
    }
    {   // db.ixdate
        // All three columns are in the key, so a row carries nothing beyond its key. The date
        // comes first, which sets this table apart from db.boddate, where it is the value.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"IDdate", DmvTypeDate::Get(), 1},
            {"IDattr", DmvTypeInt::Get(), 1},
            {"IDvalue", DmvTypeKey::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 0);
        cur->SetTrace("db.ixdate");
        s->ixDate = cur;
    }
    {   // db.ixtext, db.uxtext
        // Shared by db.ixtext and db.uxtext, including the key object, which takes all three
        // columns. ITword and ITvalue have the same domain, so their places in the key string are
        // what tells them apart.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"ITword", DmvTypeKey::Get(), 1},
            {"ITattr", DmvTypeInt::Get(), 1},
            {"ITvalue", DmvTypeKey::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 0);
        cur->SetTrace("db.ixtext");
        s->ixText = cur;
    }
    {   // db.ixtexthx
        // The columns of db.ixtext with IHtype in front. All four belong to the key, so a row
        // without its type cannot be named in full.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"IHtype", DmvTypeInt8::Get(), 1},
            {"IHword", DmvTypeKey::Get(), 1},
            {"IHattr", DmvTypeInt::Get(), 1},
            {"IHvalue", DmvTypeKey::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(4, c0, 0, 41);
        cur->SetTrace("db.ixtexthx");
        s->ixTextHx = cur;
    }
    {   // db.repo
        // RPrepo is the key; RPid is an integer column like any other and plays no part in it.
        // RPforked has the same domain as RPrepo, so it holds the same kind of value.
        const DbColumnDecl c2[] = {
            // clang-format off
            {"RPrepo", DmvTypeRepoName::Get(), 1},
            {"RPowner", DmvTypeUser::Get(), 1},
            {"RPcreated", DmvTypeDate::Get(), 1},
            {"RPpushed", DmvTypeDate::Get(), 1},
            {"RPforked", DmvTypeRepoName::Get(), 1},
            {"RPdesc", DmvTypeText::Get(), 1},
            {"RPbranch", DmvTypeText::Get(), 1},
            {"RPmirror", DmvTypeText::Get(), 1},
            {"RPoptions", DmvTypeRepoOpts::Get(), 1},
            {"RPid", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(10, c2, 2, 44);
        cur->SetTrace("db.repo");
        s->repo = cur;
        // RPoptions and RPid are missing, which leaves eight columns. Both older layouts go
        // through CvRepoUp1, and neither has a down converter.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"RPrepo", DmvTypeRepoName::Get(), 1},
            {"RPowner", DmvTypeUser::Get(), 1},
            {"RPcreated", DmvTypeDate::Get(), 1},
            {"RPpushed", DmvTypeDate::Get(), 1},
            {"RPforked", DmvTypeRepoName::Get(), 1},
            {"RPdesc", DmvTypeText::Get(), 1},
            {"RPbranch", DmvTypeText::Get(), 1},
            {"RPmirror", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(8, o0c, 1, 43, cur, nullptr, CvRepoUp1, nullptr);
        o0->SetTrace("db.repo");
        cur->SetOlder(o0);
        // RPmirror is missing as well. CvRepoUp1 thus meets records with and without that column.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"RPrepo", DmvTypeRepoName::Get(), 1},
            {"RPowner", DmvTypeUser::Get(), 1},
            {"RPcreated", DmvTypeDate::Get(), 1},
            {"RPpushed", DmvTypeDate::Get(), 1},
            {"RPforked", DmvTypeRepoName::Get(), 1},
            {"RPdesc", DmvTypeText::Get(), 1},
            {"RPbranch", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(7, o1c, 0, 42, cur, nullptr, CvRepoUp1, nullptr);
        o1->SetTrace("db.repo");
        o0->SetOlder(o1);
    }
    {   // db.refhist
        // RHname is declared before RHtype, but the key string names RHtype first, so the order in
        // GetTableKeys and not the one here decides the key. The key takes all columns except
        // RHsymref. RHdate is the one column that carries -1.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"RHrepo", DmvTypeRepoName::Get(), 1},
            {"RHname", DmvTypeRefName::Get(), 1},
            {"RHtype", DmvTypeRefType::Get(), 1},
            {"RHaction", DmvTypeRefAction::Get(), 1},
            {"RHdate", DmvTypeDate::Get(), -1},
            {"RHuser", DmvTypeUser::Get(), 1},
            {"RHref", DmvTypeSHA1::Get(), 1},
            {"RHsymref", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(8, c0, 0, 42);
        cur->SetTrace("db.refhist");
        s->referenceHistory = cur;
    }
    {   // db.ref
        // The columns of db.refhist without action, date and user. The key again puts the type
        // before the name, against the order of declaration. RFref is data here, whereas RHref
        // belongs to the key of the history table.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"RFrepo", DmvTypeRepoName::Get(), 1},
            {"RFname", DmvTypeRefName::Get(), 1},
            {"RFtype", DmvTypeRefType::Get(), 1},
            {"RFref", DmvTypeSHA1::Get(), 1},
            {"RFsymref", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(5, c0, 0, 42);
        cur->SetTrace("db.ref");
        s->reference = cur;
    }
    {   // db.object
        // The SHA-1 is the whole key, so the type is not needed to find an object. OBsha prints as
        // 40 lower-case hex digits. OBtype and OBdata have domains that no other table here uses.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"OBsha", DmvTypeSHA1::Get(), 1},
            {"OBtype", DmvTypeObjectType::Get(), 1},
            {"OBdata", DmvTypeObjectData::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 42);
        cur->SetTrace("db.object");
        s->object = cur;
    }
    {   // db.graphindex
        // The key takes the first five columns and leaves GIflags as the single data column. Both
        // SHA-1 columns are in the key, so rows that agree in id, name and date can still be told
        // apart by them.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"GIid", DmvTypeInt::Get(), 1},
            {"GIname", DmvTypeFile::Get(), 1},
            {"GIdate", DmvTypeDate::Get(), -1},
            {"GIblobsha", DmvTypeSHA1::Get(), 1},
            {"GIcommitsha", DmvTypeSHA1::Get(), 1},
            {"GIflags", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c0, 0, 44);
        cur->SetTrace("db.graphindex");
        s->graphIndex = cur;
    }
    {   // db.graphperm
        // All six columns belong to the key, GPperm included. A row with another permission is
        // therefore a row with another key, and not the same row with new data.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"GPname", DmvTypeDomain::Get(), 1},
            {"GPrepo", DmvTypeMapping::Get(), 1},
            {"GPref", DmvTypeMapping::Get(), 1},
            {"GPtype", DmvTypeInt::Get(), 1},
            {"GPuser", DmvTypeUser::Get(), 1},
            {"GPperm", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(6, c0, 0, 42);
        cur->SetTrace("db.graphperm");
        s->graphPerm = cur;
    }
    {   // db.submodule
        // SMrepo and SMsubrepo share a domain, but just SMrepo is in the key, together with
        // SMpath. Swapping them in the array or in the key string would go unnoticed by the
        // compiler.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"SMrepo", DmvTypeRepoName::Get(), 1},
            {"SMpath", DmvTypeKey::Get(), 1},
            {"SMsubrepo", DmvTypeRepoName::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(3, c0, 0, 43);
        cur->SetTrace("db.submodule");
        s->submodule = cur;
    }
    {   // db.sendq
        // SQtaskid and SQseq form the key. SQrev and SQdepotrev are both revisions, but SQrev
        // carries 1 and SQdepotrev -1. SQdigest and SQsdigest share the 16-byte digest formatter,
        // while SQbsha prints as a SHA-1, so the three are not interchangeable.
        const DbColumnDecl c4[] = {
            // clang-format off
            {"SQtaskid", DmvTypeInt::Get(), 1},
            {"SQseq", DmvTypeInt::Get(), 1},
            {"SQhandle", DmvTypeText::Get(), 1},
            {"SQdepotfile", DmvTypeFile::Get(), 1},
            {"SQclientfile", DmvTypeFile::Get(), 1},
            {"SQrev", DmvTypeRev::Get(), 1},
            {"SQdtype", DmvTypeFileType::Get(), 1},
            {"SQmodtime", DmvTypeDate::Get(), 1},
            {"SQdigest", DmvTypeDigest::Get(), 1},
            {"SQsize", DmvTypeFileSize::Get(), 1},
            {"SQlbrfile", DmvTypeFile::Get(), 1},
            {"SQlbrrev", DmvTypeLbrRev::Get(), 1},
            {"SQlbrtype", DmvTypeFileType::Get(), 1},
            {"SQflags", DmvTypeInt::Get(), 1},
            {"SQclienttype", DmvTypeFileType::Get(), 1},
            {"SQdepotrev", DmvTypeRev::Get(), -1},
            {"SQchange", DmvTypeChange::Get(), 1},
            {"SQdate", DmvTypeDate::Get(), 1},
            {"SQbsha", DmvTypeSHA1::Get(), 1},
            {"SQreposlot", DmvTypeInt::Get(), 1},
            {"SQsdigest", DmvTypeDigest::Get(), 1},
            // clang-format on
        };
        // Four older layouts follow, numbered 3 to 0. Read from the oldest up, each adds its
        // columns at the end: one, then three, then one, then two, which takes the count from 14
        // to 15, 18, 19 and 21.
        DbSchema *cur = new DbSchema(21, c4, 4, 44);
        cur->SetTrace("db.sendq");
        s->sendQ = cur;
        // SQreposlot and SQsdigest are missing, so SQbsha is the last column. The nineteen rows
        // equal the start of the newest array.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"SQtaskid", DmvTypeInt::Get(), 1},
            {"SQseq", DmvTypeInt::Get(), 1},
            {"SQhandle", DmvTypeText::Get(), 1},
            {"SQdepotfile", DmvTypeFile::Get(), 1},
            {"SQclientfile", DmvTypeFile::Get(), 1},
            {"SQrev", DmvTypeRev::Get(), 1},
            {"SQdtype", DmvTypeFileType::Get(), 1},
            {"SQmodtime", DmvTypeDate::Get(), 1},
            {"SQdigest", DmvTypeDigest::Get(), 1},
            {"SQsize", DmvTypeFileSize::Get(), 1},
            {"SQlbrfile", DmvTypeFile::Get(), 1},
            {"SQlbrrev", DmvTypeLbrRev::Get(), 1},
            {"SQlbrtype", DmvTypeFileType::Get(), 1},
            {"SQflags", DmvTypeInt::Get(), 1},
            {"SQclienttype", DmvTypeFileType::Get(), 1},
            {"SQdepotrev", DmvTypeRev::Get(), -1},
            {"SQchange", DmvTypeChange::Get(), 1},
            {"SQdate", DmvTypeDate::Get(), 1},
            {"SQbsha", DmvTypeSHA1::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(19, o0c, 3, 43, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.sendq");
        cur->SetOlder(o0);
        // SQbsha is missing, and the record ends with SQdate. No SHA-1 column is left in this
        // layout or in the older ones.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"SQtaskid", DmvTypeInt::Get(), 1},
            {"SQseq", DmvTypeInt::Get(), 1},
            {"SQhandle", DmvTypeText::Get(), 1},
            {"SQdepotfile", DmvTypeFile::Get(), 1},
            {"SQclientfile", DmvTypeFile::Get(), 1},
            {"SQrev", DmvTypeRev::Get(), 1},
            {"SQdtype", DmvTypeFileType::Get(), 1},
            {"SQmodtime", DmvTypeDate::Get(), 1},
            {"SQdigest", DmvTypeDigest::Get(), 1},
            {"SQsize", DmvTypeFileSize::Get(), 1},
            {"SQlbrfile", DmvTypeFile::Get(), 1},
            {"SQlbrrev", DmvTypeLbrRev::Get(), 1},
            {"SQlbrtype", DmvTypeFileType::Get(), 1},
            {"SQflags", DmvTypeInt::Get(), 1},
            {"SQclienttype", DmvTypeFileType::Get(), 1},
            {"SQdepotrev", DmvTypeRev::Get(), -1},
            {"SQchange", DmvTypeChange::Get(), 1},
            {"SQdate", DmvTypeDate::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(18, o1c, 2, 40, cur, nullptr, nullptr, nullptr);
        o1->SetTrace("db.sendq");
        o0->SetOlder(o1);
        // SQdepotrev, SQchange and SQdate drop out together, which takes the count from 18 to 15.
        // SQrev is then the one revision column.
        const DbColumnDecl o2c[] = {
            // clang-format off
            {"SQtaskid", DmvTypeInt::Get(), 1},
            {"SQseq", DmvTypeInt::Get(), 1},
            {"SQhandle", DmvTypeText::Get(), 1},
            {"SQdepotfile", DmvTypeFile::Get(), 1},
            {"SQclientfile", DmvTypeFile::Get(), 1},
            {"SQrev", DmvTypeRev::Get(), 1},
            {"SQdtype", DmvTypeFileType::Get(), 1},
            {"SQmodtime", DmvTypeDate::Get(), 1},
            {"SQdigest", DmvTypeDigest::Get(), 1},
            {"SQsize", DmvTypeFileSize::Get(), 1},
            {"SQlbrfile", DmvTypeFile::Get(), 1},
            {"SQlbrrev", DmvTypeLbrRev::Get(), 1},
            {"SQlbrtype", DmvTypeFileType::Get(), 1},
            {"SQflags", DmvTypeInt::Get(), 1},
            {"SQclienttype", DmvTypeFileType::Get(), 1},
            // clang-format on
        };
        DbSchema *o2 = new DbSchema(15, o2c, 1, 38, cur, nullptr, nullptr, nullptr);
        o2->SetTrace("db.sendq");
        o1->SetOlder(o2);
        // SQclienttype is missing, so two file types remain, SQdtype and SQlbrtype. This is the
        // one sendq layout for which a converter is passed.
        const DbColumnDecl o3c[] = {
            // clang-format off
            {"SQtaskid", DmvTypeInt::Get(), 1},
            {"SQseq", DmvTypeInt::Get(), 1},
            {"SQhandle", DmvTypeText::Get(), 1},
            {"SQdepotfile", DmvTypeFile::Get(), 1},
            {"SQclientfile", DmvTypeFile::Get(), 1},
            {"SQrev", DmvTypeRev::Get(), 1},
            {"SQdtype", DmvTypeFileType::Get(), 1},
            {"SQmodtime", DmvTypeDate::Get(), 1},
            {"SQdigest", DmvTypeDigest::Get(), 1},
            {"SQsize", DmvTypeFileSize::Get(), 1},
            {"SQlbrfile", DmvTypeFile::Get(), 1},
            {"SQlbrrev", DmvTypeLbrRev::Get(), 1},
            {"SQlbrtype", DmvTypeFileType::Get(), 1},
            {"SQflags", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        // CvSendqUp0 stands in the up place, and the down place is null. The other older sendq
        // layouts have null in both.
        DbSchema *o3 = new DbSchema(14, o3c, 0, 37, cur, nullptr, CvSendqUp0, nullptr);
        o3->SetTrace("db.sendq");
        o2->SetOlder(o3);
    }
    {   // db.jnlack
        // JAid is the key and has the domain type, not the server id domain of SVid. JAservices
        // shares its domain with SVservices. JApjnum and JAajnum are integers, while JApjoff and
        // JAajoff have the journal offset domain, so numbers and offsets cannot stand in for each
        // other.
        const DbColumnDecl c0[] = {
            // clang-format off
            {"JAid", DmvTypeDomain::Get(), 1},
            {"JAupdate", DmvTypeDate::Get(), 1},
            {"JAservices", DmvTypeServerServices::Get(), 1},
            {"JApjnum", DmvTypeInt::Get(), 1},
            {"JAajnum", DmvTypeInt::Get(), 1},
            {"JApjoff", DmvTypeJournalOffset::Get(), 1},
            {"JAajoff", DmvTypeJournalOffset::Get(), 1},
            {"JAjcflags", DmvTypeInt::Get(), 1},
            {"JAalive", DmvTypeInt::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(9, c0, 0, 38);
        cur->SetTrace("db.jnlack");
        s->jnlAck = cur;
    }
    {   // db.monitor
        // MOid is the key. Names are compared as texts, so the capital A of MOApp has to be kept
        // wherever the column is named. MOfunc and MOargs have the key domain but are data.
        const DbColumnDecl c2[] = {
            // clang-format off
            {"MOid", DmvTypeInt::Get(), 1},
            {"MOuser", DmvTypeUser::Get(), 1},
            {"MOfunc", DmvTypeKey::Get(), 1},
            {"MOargs", DmvTypeKey::Get(), 1},
            {"MOstart", DmvTypeDate::Get(), 1},
            {"MOrunstate", DmvTypeRunState::Get(), 1},
            {"MOclient", DmvTypeDomain::Get(), 1},
            {"MOhost", DmvTypeText::Get(), 1},
            {"MOApp", DmvTypeText::Get(), 1},
            {"MOlockinfo", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *cur = new DbSchema(10, c2, 2, 0);
        cur->SetTrace("db.monitor");
        s->monitor = cur;
        // MOlockinfo is missing, so MOApp is the last of nine columns. No monitor layout passes a
        // converter.
        const DbColumnDecl o0c[] = {
            // clang-format off
            {"MOid", DmvTypeInt::Get(), 1},
            {"MOuser", DmvTypeUser::Get(), 1},
            {"MOfunc", DmvTypeKey::Get(), 1},
            {"MOargs", DmvTypeKey::Get(), 1},
            {"MOstart", DmvTypeDate::Get(), 1},
            {"MOrunstate", DmvTypeRunState::Get(), 1},
            {"MOclient", DmvTypeDomain::Get(), 1},
            {"MOhost", DmvTypeText::Get(), 1},
            {"MOApp", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *o0 = new DbSchema(9, o0c, 1, 0, cur, nullptr, nullptr, nullptr);
        o0->SetTrace("db.monitor");
        cur->SetOlder(o0);
        // MOclient, MOhost and MOApp drop out together, and the record ends with MOrunstate after
        // six columns. These six equal the start of both newer arrays.
        const DbColumnDecl o1c[] = {
            // clang-format off
            {"MOid", DmvTypeInt::Get(), 1},
            {"MOuser", DmvTypeUser::Get(), 1},
            {"MOfunc", DmvTypeKey::Get(), 1},
            {"MOargs", DmvTypeKey::Get(), 1},
            {"MOstart", DmvTypeDate::Get(), 1},
            {"MOrunstate", DmvTypeRunState::Get(), 1},
            // clang-format on
        };
        DbSchema *o1 = new DbSchema(6, o1c, 0, 0, cur, nullptr, nullptr, nullptr);
        o1->SetTrace("db.monitor");
        o0->SetOlder(o1);
    }
    // The column arrays end with their blocks, whereas the schemas and the set that points to them
    // stay allocated after the return.
    return s;
}

}   // namespace

// Builds the schemas at the first call and returns the same set at each later one. The
// initialization of a local static runs once even if several threads arrive together, so no lock
// is needed here. The object is not freed, so references to it stay valid until the process ends.
const DbSchemas &GetSchemas() {
    static const DbSchemas *s = Build();
    return *s;
}

// Returns one key per table, by table position. A key is made from a schema, the size of the row
// structure and a comma-separated list of column names. Tables that agree in all three reuse one
// object, so the same pointer can appear at several positions and a key does not identify its
// table. The trailing comments name the table for each position, which GetTableList relies on when
// it takes keys by index.
const SchemaKey *const *GetTableKeys() {
    // The lambda runs once, as part of initializing the static, so a second call does not allocate
    // the keys again.
    static const SchemaKey *const *k = [] {
        // Going through GetSchemas makes sure that the schemas exist before a key refers to them,
        // whichever of the three functions is called first.
        const DbSchemas &s = GetSchemas();
        // The array must be static, since its address is returned and has to outlive the lambda.
        // Positions 0 to 90 are filled below, so the count has to be at least 91.
        static const SchemaKey *keys[SchemaTableCount];
        // The names in the string have to match the column names of the schema letter for letter,
        // and the structure has to be the one that belongs to it. A key may cover just part of the
        // record: CFvalue is left out here.
        keys[0] = new SchemaKey(*s.config, sizeof(DmrConfig), "CFsname,CFname");                   // db.config
        keys[1] = new SchemaKey(*s.counter, sizeof(DmrCounter), "COname");                         // db.counters
        // The source entry has to be set before it is copied, so a shared key must come from a
        // lower position than its copies. Here 2 copies 1; filling 2 first would copy a null
        // pointer.
        keys[2] = keys[1];                                                                         // db.nameval
        keys[3] = new SchemaKey(*s.logger, sizeof(DmrLogger), "LGseq");                            // db.logger
        keys[4] = new SchemaKey(*s.ldap, sizeof(DmrLdap), "LDname");                               // db.ldap
        keys[5] = new SchemaKey(*s.server, sizeof(DmrServer), "SVid");                             // db.server
        keys[6] = new SchemaKey(*s.svrView, sizeof(DmrSvrView), "SFid,SFtype,SFseq");              // db.svrview
        keys[7] = new SchemaKey(*s.remote, sizeof(DmrRemote), "RMid");                             // db.remote
        keys[8] = new SchemaKey(*s.rmtView, sizeof(DmrRmtView), "VRid,VRseq");                     // db.rmtview
        keys[9] = new SchemaKey(*s.stash, sizeof(DmrStash), "SSclient,SSid,SStype,SSseq");         // db.stash
        keys[10] = new SchemaKey(*s.user, sizeof(DmrUser), "USuser");                              // db.user.rp
        // Both user tables point to one key object, as they share the schema and the row
        // structure. A change to the key of one would change the other too, unless it gets an
        // object of its own.
        keys[11] = keys[10];                                                                       // db.user
        keys[12] = new SchemaKey(*s.ticket, sizeof(DmrTicket), "UTuser,UThost");                   // db.ticket.rp
        keys[13] = keys[12];                                                                       // db.ticket
        keys[14] = new SchemaKey(*s.group, sizeof(DmrGroup), "GRuser,GRgroup");                    // db.group
        keys[15] = new SchemaKey(*s.groupX, sizeof(DmrGroupX), "GXgroup");                         // db.groupx
        keys[16] = new SchemaKey(*s.depot, sizeof(DmrDepot), "DPname");                            // db.depot
        keys[17] = new SchemaKey(*s.stream, sizeof(DmrStream), "STstream");                        // db.stream
        keys[18] = new SchemaKey(*s.domain, sizeof(DmrDomain), "DOname");                          // db.domain
        keys[19] = new SchemaKey(*s.template_, sizeof(DmrTemplate), "TVname,TVchange,TVseq");      // db.template
        keys[20] = new SchemaKey(*s.templateSx, sizeof(DmrTemplateSx), "TSshelf,TSname,TSseq");    // db.templatesx
        keys[21] = new SchemaKey(*s.templateWx, sizeof(DmrTemplateWx), "TWclient,TWname,TWseq");   // db.templatewx
        keys[22] = new SchemaKey(*s.view, sizeof(DmrView), "VIname,VIseq");                        // db.view.rp
        // Positions 23, 24 and 25 all copy 22, so the four view tables have a single key object
        // between them.
        keys[23] = keys[22];                                                                       // db.view
        keys[24] = keys[22];                                                                       // db.repoview
        keys[25] = keys[22];                                                                       // db.haveview
        keys[26] = new SchemaKey(*s.review, sizeof(DmrReview), "RVuser,RVseq");                    // db.review
        keys[27] = new SchemaKey(*s.integ, sizeof(DmrInteg), "INtfile,INffile,INsfrev");           // db.integ
        // The longest run of revisions in a key: two files and four revision columns. The plain
        // db.integ above gets by with three columns.
        keys[28] = new SchemaKey(*s.integed, sizeof(DmrInteged),
                                 "INtfile,INffile,INsfrev,INefrev,INstrev,INetrev");                  // db.integed
        keys[29] = keys[28];                                                                          // db.integtx
        keys[30] = new SchemaKey(*s.resolve, sizeof(DmrResolve), "RStfile,RSffile,RSsfrev");          // db.resolve
        keys[31] = keys[30];                                                                          // db.resolvex
        keys[32] = new SchemaKey(*s.resolveG, sizeof(DmrResolveG), "RStfile,RSffile,RSbasesha");      // db.resolveg
        keys[33] = new SchemaKey(*s.have, sizeof(DmrHave), "HAcfile");                                // db.have.rp
        keys[34] = keys[33];                                                                          // db.have.pt
        keys[35] = keys[33];                                                                          // db.have
        keys[36] = new SchemaKey(*s.label, sizeof(DmrLabel), "LAname,LAfile");                        // db.label
        keys[37] = new SchemaKey(*s.locks, sizeof(DmrLocks), "LOdfile,LOclient");                     // db.locks
        keys[38] = keys[37];                                                                          // db.locksg
        keys[39] = new SchemaKey(*s.excl, sizeof(DmrExcl), "EXdfile");                                // db.excl
        keys[40] = new SchemaKey(*s.archive, sizeof(DmrArchive), "ARafile,ARarev,ARdfile,ARrev");     // db.archive
        keys[41] = new SchemaKey(*s.archMap, sizeof(DmrArchMap), "AMafile,AMdfile");                  // db.archmap
        // The main key on the revision schema. Positions 43, 47, 48, 50 and 51 copy it, so six of
        // the nine revision tables are keyed on file and revision.
        keys[42] = new SchemaKey(*s.rev, sizeof(DmrRev), "REdfile,RErev");                            // db.rev
        keys[43] = keys[42];                                                                          // db.revtx
        keys[44] = new SchemaKey(*s.revCx, sizeof(DmrRevCx), "RXchange,RXdfile");                     // db.revcx
        // A second key on the same schema, on REdfile alone. With it a file can be found without a
        // revision, and rows of one file have equal keys. Position 46 shares it.
        keys[45] = new SchemaKey(*s.rev, sizeof(DmrRev), "REdfile");                                  // db.revdx
        keys[46] = keys[45];                                                                          // db.revhx
        keys[47] = keys[42];                                                                          // db.revpx
        keys[48] = keys[42];                                                                          // db.revsx
        // A third key on the revision schema. It adds type, action and change to file and
        // revision, so rows that agree in file and revision still have different keys if one of
        // those three differs.
        keys[49] = new SchemaKey(*s.rev, sizeof(DmrRev), "REdfile,RErev,REtype,REaction,REchange");   // db.revsh
        keys[50] = keys[42];                                                                          // db.revbx
        keys[51] = keys[42];                                                                          // db.revux
        // The client file alone is the key, also for db.workingx and, with another schema and row
        // structure, for db.workingg.
        keys[52] = new SchemaKey(*s.working, sizeof(DmrWorking), "WOcfile");                          // db.working
        keys[53] = keys[52];                                                                          // db.workingx
        keys[54] = new SchemaKey(*s.workingG, sizeof(DmrWorkingG), "WOcfile");                        // db.workingg
        keys[55] = new SchemaKey(*s.traits, sizeof(DmrTraits), "TTtraitlot,TTname");                  // db.traits
        keys[56] = new SchemaKey(*s.trigger, sizeof(DmrTrigger), "TRseq");                            // db.trigger
        keys[57] = new SchemaKey(*s.change, sizeof(DmrChange), "CHchange");                           // db.change
        keys[58] = keys[57];                                                                          // db.changex
        keys[59] = new SchemaKey(*s.changeIdx, sizeof(DmrChangeIdx), "CDidentity");                   // db.changeidx
        keys[60] = new SchemaKey(*s.desc, sizeof(DmrDesc), "DEkey");                                  // db.desc
        keys[61] = new SchemaKey(*s.repo, sizeof(DmrRepo), "RPrepo");                                 // db.repo
        // The columns are listed in key order, with RHtype before RHname, although the schema
        // declares them the other way round. Sorting this string to match the schema would give a
        // different key.
        keys[62] = new SchemaKey(*s.referenceHistory, sizeof(DmrReferenceHistory),
                                 "RHrepo,RHtype,RHname,RHdate,RHaction,RHuser,RHref");          // db.refhist
        keys[63] = new SchemaKey(*s.reference, sizeof(DmrReference), "RFrepo,RFtype,RFname");   // db.ref
        keys[64] = new SchemaKey(*s.object, sizeof(DmrObject), "OBsha");                        // db.object
        // GIflags is the column left out, so it can change without changing the key.
        keys[65] = new SchemaKey(*s.graphIndex, sizeof(DmrGraphIndex),
                                 "GIid,GIname,GIdate,GIblobsha,GIcommitsha");   // db.graphindex
        keys[66] = new SchemaKey(*s.graphPerm, sizeof(DmrGraphPerm),
                                 "GPname,GPrepo,GPref,GPtype,GPuser,GPperm");            // db.graphperm
        keys[67] = new SchemaKey(*s.submodule, sizeof(DmrSubmodule), "SMrepo,SMpath");   // db.submodule
        keys[68] = new SchemaKey(*s.pubKey, sizeof(DmrPubKey), "PKuser,PKscope");        // db.pubkey
        keys[69] = new SchemaKey(*s.job, sizeof(DmrJob), "JOjob");                       // db.job
        // The second key on the job schema. It needs a new object, since JOuser comes first here;
        // copying position 69 would key the table on the job alone.
        keys[70] = new SchemaKey(*s.job, sizeof(DmrJob), "JOuser,JOjob");                // db.jobpend
        keys[71] = new SchemaKey(*s.jobDesc, sizeof(DmrJobDesc), "JDjob");               // db.jobdesc
        keys[72] = new SchemaKey(*s.fix, sizeof(DmrFix), "FXjob,FXchange");              // db.fix
        // The same columns as position 72 in reverse order. That alone makes it a different key,
        // so it cannot share the object before it.
        keys[73] = new SchemaKey(*s.fix, sizeof(DmrFix), "FXchange,FXjob");              // db.fixrev
        keys[74] = new SchemaKey(*s.bodDate, sizeof(DmrBodDate), "BDkey,BDattr");        // db.boddate
        // The last two columns of the schema, BRbasekey and BRbasechange, are left out of the key.
        keys[75] = new SchemaKey(*s.bodResolve, sizeof(DmrBodResolve),
                                 "BRtype,BRclient,BRtokey,BRattr,BRfromkey,BRfromchange");              // db.bodresolve
        keys[76] = new SchemaKey(*s.bodText, sizeof(DmrBodText), "BTkey,BTattr");                       // db.bodtext
        keys[77] = new SchemaKey(*s.bodTextCx, sizeof(DmrBodTextCx), "BCtype,BCkey,BCchange,BCattr");   // db.bodtextcx
        keys[78] = new SchemaKey(*s.bodTextHx, sizeof(DmrBodTextHx), "BHtype,BHkey,BHattr");            // db.bodtexthx
        keys[79] = new SchemaKey(*s.bodTextSx, sizeof(DmrBodTextSx), "BStype,BSshelf,BSkey,BSattr");    // db.bodtextsx
        keys[80] = new SchemaKey(*s.bodTextWx, sizeof(DmrBodTextWx), "BWtype,BWclient,BWkey,BWattr");   // db.bodtextwx
        keys[81] = new SchemaKey(*s.ixDate, sizeof(DmrIxDate), "IDdate,IDattr,IDvalue");                // db.ixdate
        keys[82] = new SchemaKey(*s.ixText, sizeof(DmrIxText), "ITword,ITattr,ITvalue");                // db.ixtext
        keys[83] = new SchemaKey(*s.ixTextHx, sizeof(DmrIxTextHx), "IHtype,IHword,IHattr,IHvalue");     // db.ixtexthx
        // The copy comes from position 82 and not from the neighbour at 83, which has a further
        // column, IHtype, and another schema.
        keys[84] = keys[82];                                                                            // db.uxtext
        keys[85] = new SchemaKey(*s.protect, sizeof(DmrProtect), "PRseq");                              // db.protect
        // PXvalue, PXdate and PXuser are outside the key, so the same name may occur with several
        // sequences, types and scopes.
        keys[86] =
            new SchemaKey(*s.property, sizeof(DmrProperty), "PXname,PXsequence,PXatype,PXscope");   // db.property
        keys[87] = new SchemaKey(*s.message, sizeof(DmrMessage), "MSlang,MSid");                    // db.message
        keys[88] = new SchemaKey(*s.sendQ, sizeof(DmrSendQ), "SQtaskid,SQseq");                     // db.sendq
        keys[89] = new SchemaKey(*s.jnlAck, sizeof(DmrJnlAck), "JAid");                             // db.jnlack
        keys[90] = new SchemaKey(*s.monitor, sizeof(DmrMonitor), "MOid");                           // db.monitor
        return keys;
    }();
    return k;
}

// Returns the table list, which ends with a row whose name is null. A row joins the bare table
// name, its key and its schema with settings that belong to the table itself, so tables with a
// common schema can still differ. The last two places hold column names of the table's own schema,
// or null. The list is made once, at the first call, and depends on GetSchemas and GetTableKeys,
// which it calls itself.
const DbTableDesc *GetTableList() {
    static const DbTableDesc *list = [] {
        const DbSchemas &s = GetSchemas();
        const SchemaKey *const *k = GetTableKeys();
        // One element more than there are tables, for the closing row. The array is static because
        // its address leaves the lambda.
        static DbTableDesc l[SchemaTableCount + 1];
        // The position in this list, the index into k and the position in GetTableKeys must stay
        // the same for a table. Nothing here checks that the key fits the schema beside it, so
        // inserting a table in the middle means renumbering both lists together.
        l[0] = DbTableDesc{"config", k[0], s.config, 30, 0, 0, 1, false, 0, nullptr, nullptr};
        // The rows for counters and nameval have the same key and schema and differ in name and in
        // the fourth value, 0 against 29.
        l[1] = DbTableDesc{"counters", k[1], s.counter, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[2] = DbTableDesc{"nameval", k[2], s.counter, 29, 0, 0, 2, false, 0, nullptr, nullptr};
        l[3] = DbTableDesc{"logger", k[3], s.logger, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[4] = DbTableDesc{"ldap", k[4], s.ldap, 40, 0, 0, 1, false, 0, nullptr, nullptr};
        l[5] = DbTableDesc{"server", k[5], s.server, 32, 0, 0, 2, false, 0, nullptr, nullptr};
        l[6] = DbTableDesc{"svrview", k[6], s.svrView, 34, 0, 0, 2, false, 0, nullptr, nullptr};
        l[7] = DbTableDesc{"remote", k[7], s.remote, 39, 0, 0, 2, false, 0, nullptr, nullptr};
        l[8] = DbTableDesc{"rmtview", k[8], s.rmtView, 39, 0, 0, 2, false, 0, nullptr, nullptr};
        l[9] = DbTableDesc{"stash", k[9], s.stash, 39, 0, 0, 3, false, 0, nullptr, nullptr};
        // The rows for user.rp and user share key and schema but not the settings: the fourth and
        // seventh values are 31 and 3 here, and 0 and 1 in the next row.
        l[10] = DbTableDesc{"user.rp", k[10], s.user, 31, 0, 0, 3, false, 0, nullptr, nullptr};
        l[11] = DbTableDesc{"user", k[11], s.user, 0, 0, 0, 1, false, 0, nullptr, nullptr};
        l[12] = DbTableDesc{"ticket.rp", k[12], s.ticket, 44, 0, 0, 3, false, 0, nullptr, nullptr};
        l[13] = DbTableDesc{"ticket", k[13], s.ticket, 44, 0, 0, 1, false, 0, nullptr, nullptr};
        l[14] = DbTableDesc{"group", k[14], s.group, 0, 0, 0, 1, false, 0, nullptr, nullptr};
        l[15] = DbTableDesc{"groupx", k[15], s.groupX, 39, 0, 0, 1, false, 0, nullptr, nullptr};
        l[16] = DbTableDesc{"depot", k[16], s.depot, 0, 0, 0, 1, false, 0, nullptr, nullptr};
        l[17] = DbTableDesc{"stream", k[17], s.stream, 27, 0, 0, 1, false, 0, nullptr, nullptr};
        l[18] = DbTableDesc{"domain", k[18], s.domain, 0, 0, 0, 3, false, 0, nullptr, nullptr};
        l[19] = DbTableDesc{"template", k[19], s.template_, 29, 0, 0, 3, false, 0, nullptr, nullptr};
        l[20] = DbTableDesc{"templatesx", k[20], s.templateSx, 41, 0, 0, 3, false, 0, nullptr, nullptr};
        l[21] = DbTableDesc{"templatewx", k[21], s.templateWx, 41, 0, 0, 3, false, 0, nullptr, nullptr};
        l[22] = DbTableDesc{"view.rp", k[22], s.view, 32, 0, 0, 3, false, 0, nullptr, nullptr};
        l[23] = DbTableDesc{"view", k[23], s.view, 0, 0, 0, 3, false, 0, nullptr, nullptr};
        // One of six rows with a fifth value other than 0, here 43 beside a fourth of 42. The
        // other three view tables have 0 in that place, so the row must not be made by copying one
        // of them.
        l[24] = DbTableDesc{"repoview", k[24], s.view, 42, 43, 0, 2, false, 0, nullptr, nullptr};
        l[25] = DbTableDesc{"haveview", k[25], s.view, 43, 0, 0, 2, false, 0, nullptr, nullptr};
        l[26] = DbTableDesc{"review", k[26], s.review, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[27] = DbTableDesc{"integ", k[27], s.integ, 0, 0, 0, 0, false, 0, nullptr, nullptr};
        // This row and the next are the two that hold true. Their last string names two columns at
        // once, separated by a comma, where the other rows name at most one.
        l[28] = DbTableDesc{"integed", k[28], s.integed, 0, 0, 0, 1, true, 0, nullptr, "INtfile,INffile"};
        l[29] = DbTableDesc{"integtx", k[29], s.integed, 34, 0, 0, 1, true, 0, nullptr, "INtfile,INffile"};
        // Both string places are filled here, RStfile first and RSffile second. Their order
        // matters, as the two columns have the same domain and a swap would not show up when
        // compiling.
        l[30] = DbTableDesc{"resolve", k[30], s.resolve, 0, 0, 0, 3, false, 0, "RStfile", "RSffile"};
        l[31] = DbTableDesc{"resolvex", k[31], s.resolve, 28, 0, 0, 3, false, 0, "RStfile", "RSffile"};
        l[32] = DbTableDesc{"resolveg", k[32], s.resolveG, 0, 0, 0, 3, false, 0, "RStfile", "RSffile"};
        l[33] = DbTableDesc{"have.rp", k[33], s.have, 32, 0, 0, 3, false, 0, nullptr, nullptr};
        // The sixth value is 5 in this row alone; the other two have tables, with the same schema
        // and key, have 0 there.
        l[34] = DbTableDesc{"have.pt", k[34], s.have, 40, 0, 5, 3, false, 0, nullptr, nullptr};
        // This row names HAcfile and HAdfile, while have.rp and have.pt have null in both places.
        // The strings thus belong to the table and cannot be derived from the shared schema.
        l[35] = DbTableDesc{"have", k[35], s.have, 0, 0, 0, 3, false, 0, "HAcfile", "HAdfile"};
        // The first string place is null and the second is filled, so the null has to be written
        // out; without it LAfile would move into the wrong place.
        l[36] = DbTableDesc{"label", k[36], s.label, 0, 0, 0, 3, false, 0, nullptr, "LAfile"};
        l[37] = DbTableDesc{"locks", k[37], s.locks, 0, 0, 0, 3, false, 0, nullptr, "LOdfile"};
        l[38] = DbTableDesc{"locksg", k[38], s.locks, 0, 0, 0, 3, false, 0, nullptr, "LOdfile"};
        l[39] = DbTableDesc{"excl", k[39], s.excl, 35, 0, 0, 2, false, 0, nullptr, "EXdfile"};
        // Here the fifth value is 22 and the fourth is 0. In the next row, archmap, the 22 stands
        // in the fourth place.
        l[40] = DbTableDesc{"archive", k[40], s.archive, 0, 22, 0, 0, false, 0, nullptr, nullptr};
        l[41] = DbTableDesc{"archmap", k[41], s.archMap, 22, 0, 0, 1, false, 0, nullptr, nullptr};
        // Six of the nine revision tables name REdfile in the last place. The rows for revpx,
        // revbx and revux have null there, so a new table on this schema has to make that choice
        // for itself.
        l[42] = DbTableDesc{"rev", k[42], s.rev, 0, 0, 0, 1, false, 0, nullptr, "REdfile"};
        l[43] = DbTableDesc{"revtx", k[43], s.rev, 34, 0, 0, 1, false, 0, nullptr, "REdfile"};
        l[44] = DbTableDesc{"revcx", k[44], s.revCx, 0, 0, 0, 1, false, 0, nullptr, "RXdfile"};
        l[45] = DbTableDesc{"revdx", k[45], s.rev, 20, 0, 0, 1, false, 0, nullptr, "REdfile"};
        l[46] = DbTableDesc{"revhx", k[46], s.rev, 0, 0, 0, 1, false, 0, nullptr, "REdfile"};
        l[47] = DbTableDesc{"revpx", k[47], s.rev, 0, 0, 3, 3, false, 0, nullptr, nullptr};
        l[48] = DbTableDesc{"revsx", k[48], s.rev, 20, 0, 0, 2, false, 0, nullptr, "REdfile"};
        l[49] = DbTableDesc{"revsh", k[49], s.rev, 28, 0, 0, 3, false, 0, nullptr, "REdfile"};
        l[50] = DbTableDesc{"revbx", k[50], s.rev, 29, 0, 0, 2, false, 0, nullptr, nullptr};
        l[51] = DbTableDesc{"revux", k[51], s.rev, 33, 0, 0, 2, false, 0, nullptr, nullptr};
        l[52] = DbTableDesc{"working", k[52], s.working, 0, 0, 0, 3, false, 0, "WOcfile", "WOdfile"};
        l[53] = DbTableDesc{"workingx", k[53], s.working, 28, 0, 0, 3, false, 0, "WOcfile", "WOdfile"};
        l[54] = DbTableDesc{"workingg", k[54], s.workingG, 0, 0, 0, 3, false, 0, "WOcfile", "WOdfile"};
        l[55] = DbTableDesc{"traits", k[55], s.traits, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[56] = DbTableDesc{"trigger", k[56], s.trigger, 0, 0, 0, 1, false, 0, nullptr, nullptr};
        l[57] = DbTableDesc{"change", k[57], s.change, 0, 0, 0, 3, false, 0, nullptr, nullptr};
        l[58] = DbTableDesc{"changex", k[58], s.change, 0, 0, 0, 3, false, 0, nullptr, nullptr};
        l[59] = DbTableDesc{"changeidx", k[59], s.changeIdx, 40, 0, 0, 3, false, 0, nullptr, nullptr};
        l[60] = DbTableDesc{"desc", k[60], s.desc, 0, 0, 0, 3, false, 0, nullptr, nullptr};
        l[61] = DbTableDesc{"repo", k[61], s.repo, 42, 0, 0, 2, false, 0, nullptr, nullptr};
        l[62] = DbTableDesc{"refhist", k[62], s.referenceHistory, 42, 0, 0, 2, false, 0, nullptr, nullptr};
        l[63] = DbTableDesc{"ref", k[63], s.reference, 42, 0, 0, 1, false, 0, nullptr, nullptr};
        l[64] = DbTableDesc{"object", k[64], s.object, 42, 0, 0, 1, false, 0, nullptr, nullptr};
        l[65] = DbTableDesc{"graphindex", k[65], s.graphIndex, 44, 0, 0, 1, false, 0, nullptr, nullptr};
        l[66] = DbTableDesc{"graphperm", k[66], s.graphPerm, 42, 0, 0, 1, false, 0, nullptr, nullptr};
        l[67] = DbTableDesc{"submodule", k[67], s.submodule, 43, 0, 0, 1, false, 0, nullptr, nullptr};
        l[68] = DbTableDesc{"pubkey", k[68], s.pubKey, 42, 0, 0, 1, false, 0, nullptr, nullptr};
        l[69] = DbTableDesc{"job", k[69], s.job, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        // The fourth place holds 0 and the fifth 11, the same pair as in the row for jobdesc. The
        // row for job, which shares this schema, has 0 in both.
        l[70] = DbTableDesc{"jobpend", k[70], s.job, 0, 11, 0, 2, false, 0, nullptr, nullptr};
        l[71] = DbTableDesc{"jobdesc", k[71], s.jobDesc, 0, 11, 0, 2, false, 0, nullptr, nullptr};
        l[72] = DbTableDesc{"fix", k[72], s.fix, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[73] = DbTableDesc{"fixrev", k[73], s.fix, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[74] = DbTableDesc{"boddate", k[74], s.bodDate, 0, 28, 0, 2, false, 0, nullptr, nullptr};
        l[75] = DbTableDesc{"bodresolve", k[75], s.bodResolve, 41, 0, 0, 3, false, 0, nullptr, nullptr};
        l[76] = DbTableDesc{"bodtext", k[76], s.bodText, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[77] = DbTableDesc{"bodtextcx", k[77], s.bodTextCx, 41, 0, 0, 2, false, 0, nullptr, nullptr};
        l[78] = DbTableDesc{"bodtexthx", k[78], s.bodTextHx, 41, 0, 0, 2, false, 0, nullptr, nullptr};
        l[79] = DbTableDesc{"bodtextsx", k[79], s.bodTextSx, 41, 0, 0, 3, false, 0, nullptr, nullptr};
        l[80] = DbTableDesc{"bodtextwx", k[80], s.bodTextWx, 41, 0, 0, 3, false, 0, nullptr, nullptr};
        l[81] = DbTableDesc{"ixdate", k[81], s.ixDate, 0, 28, 0, 2, false, 0, nullptr, nullptr};
        l[82] = DbTableDesc{"ixtext", k[82], s.ixText, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        l[83] = DbTableDesc{"ixtexthx", k[83], s.ixTextHx, 41, 0, 0, 2, false, 0, nullptr, nullptr};
        l[84] = DbTableDesc{"uxtext", k[84], s.ixText, 37, 0, 0, 2, false, 0, nullptr, nullptr};
        l[85] = DbTableDesc{"protect", k[85], s.protect, 0, 0, 0, 1, false, 0, nullptr, nullptr};
        l[86] = DbTableDesc{"property", k[86], s.property, 34, 0, 0, 2, false, 0, nullptr, nullptr};
        l[87] = DbTableDesc{"message", k[87], s.message, 0, 0, 0, 2, false, 0, nullptr, nullptr};
        // The sixth value is 3, as in the rows for revpx and jnlack. The ninth value is 0 here,
        // unlike in the two rows that follow.
        l[88] = DbTableDesc{"sendq", k[88], s.sendQ, 37, 0, 3, 0, false, 0, nullptr, nullptr};
        // One of the two rows with a ninth value other than 0; the other is monitor, with 128.
        l[89] = DbTableDesc{"jnlack", k[89], s.jnlAck, 38, 0, 3, 0, false, 16, nullptr, nullptr};
        // The last table. A new one added after it takes position 91 and needs an entry at the
        // same position in GetTableKeys, with SchemaTableCount raised to match.
        l[90] = DbTableDesc{"monitor", k[90], s.monitor, 0, 0, 11, 0, false, 128, nullptr, nullptr};
        // Closes the list, so a caller can walk it without knowing the count and stop at the null
        // name. The members not given here are set to their defaults. With 91 tables this row sits
        // at position 91, right after monitor.
        l[SchemaTableCount] = DbTableDesc{nullptr, nullptr, nullptr};
        return l;
    }();
    // The same pointer is returned at each call, so callers may compare or keep pointers to rows.
    return list;
}
