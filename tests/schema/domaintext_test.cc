/*
 * Checks that the schema's DbvType objects turn stored column values into words. FmtVar receives
 * the address of a raw field, formats what it finds there and puts the text into a StrBufDict
 * under a given name, from which the tests read it back. The first test passes plain variables of
 * the column's width; the second runs a table of type, value and text, and lets each type's SetInt
 * lay out the field before FmtVar reads it. Apart from one file type compared with
 * DmvFileType::Fmt, the expected words are literals, so renaming a word in a vocabulary means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "schema/dmvtypes.h"
#include "schema/vocabfiletype.h"
#include "support/strdict.h"

// Vocabulary domains print their words, not their stored numbers.
TEST(DomainTexts, VocabularyDomainsFormatTheirWords) {
    StrBufDict d;
    // FmtVar sees only an address, so the variable's width has to match what the domain reads: one
    // byte here, four for the int32_t values below.
    uint8_t action = 2;   // delete
    DmvTypeAction::Get()->FmtVar(&action, d, StrRef("action"));
    EXPECT_STREQ("delete", d.GetVar("action")->Text());

    int32_t type = 0;
    Error e;
    DmvFileType::Parse(type, StrRef("text+x"), &e);
    ASSERT_FALSE(e.Test());
    DmvTypeFileType::Get()->FmtVar(&type, d, StrRef("type"));
    EXPECT_STREQ(DmvFileType::Fmt(type).Text(), d.GetVar("type")->Text());
    // The comparison above would also hold if Fmt and FmtVar both dropped the modifier; finding
    // "x" shows that it survived.
    EXPECT_NE(nullptr, strstr(d.GetVar("type")->Text(), "x")) << d.GetVar("type")->Text();

    int32_t perm = 31;
    DmvTypePerm::Get()->FmtVar(&perm, d, StrRef("perm"));
    EXPECT_STREQ("write", d.GetVar("perm")->Text());

    int32_t level = 99999;   // out of range: the fallback, never a crash
    DmvTypeUserLevel::Get()->FmtVar(&level, d, StrRef("ul"));
    // Only the presence of an entry is required here; the table in the next test pins the word for
    // an unknown level, with 3 giving "invalid".
    EXPECT_NE(nullptr, d.GetVar("ul"));
}

// Every vocabulary domain through its column's own kind: the value is stored
// with the kind's SetInt into a buffer whose other bytes are filled, so a
// formatter reading the wrong width or the wrong word table shows.
TEST(DomainTexts, EveryVocabularyDomainReadsItsOwnWidth) {
    struct Case {
        const DbvType *type;
        // Wide enough for every column kind, so one table serves all; the services mask with bit
        // 32 set would not fit in an int.
        int64_t value;
        // Compared exactly. Map flag 0 expects "", meaning an entry with empty text, not a missing
        // entry.
        const char *text;
    } cases[] = {
        // clang-format off
        {DmvType2FAState::Get(), 0x300, "validated persistent"},
        {DmvType2FAState::Get(), 0, "required"},
        {DmvTypeAction::Get(), 8, "move/add"},
        {DmvTypeAction::Get(), 9, "archive"},
        {DmvTypeAction::Get(), 10, "invalid"},
        {DmvTypeChangeType::Get(), 1, "restricted"},
        {DmvTypeChangeType::Get(), 2, "invalid"},
        {DmvTypeDepotType::Get(), 7, "graph"},
        {DmvTypeDepotType::Get(), 8, "invalid"},
        {DmvTypeDomainType::Get(), 'C', "unloaded client"},
        {DmvTypeDomainType::Get(), 't', "typemap"},
        {DmvTypeFileType::Get(), 0x20003, "cxtext"},
        {DmvTypeFileType::Get(), 0xffff, "unset"},
        {DmvTypeIntegHow::Get(), 24, "moved from/undid"},
        {DmvTypeIntegHow::Get(), 26, "invalid"},
        {DmvTypeJobStat::Get(), 2, "suspended"},
        {DmvTypeJobStat::Get(), 3, "invalid"},
        {DmvTypeLdapBind::Get(), 2, "sasl"},
        {DmvTypeLdapEncrypt::Get(), 1, "ssl"},
        {DmvTypeLdapScope::Get(), 0, "baseonly"},
        {DmvTypeLdapScope::Get(), 3, "invalid"},
        {DmvTypeLdapOpts::Get(), 0x3, "downcase getattrs norealminusername"},
        {DmvTypeLdapPort::Get(), 389, "389"},
        {DmvTypeContents::Get(), 5, "5"},
        {DmvTypeMapFlag::Get(), 2, "+"},
        {DmvTypeMapFlag::Get(), 0, ""},
        {DmvTypeMapFlag::Get(), 6, "?"},
        {DmvTypePerm::Get(), 256, "owner"},
        {DmvTypePerm::Get(), 3, "none"},
        {DmvTypeReviewer::Get(), 0, "review"},
        {DmvTypeReviewer::Get(), 1, "invalid"},
        {DmvTypeRunState::Get(), 1, "T"},
        {DmvTypeRunState::Get(), 5, "P"},
        {DmvTypeServerServices::Get(), 0x19ed, "edge-server"},
        {DmvTypeServerServices::Get(), 0x3, "db-read,db-write"},
        {DmvTypeServerServices::Get(), (int64_t)1 << 32 | 0x903, "db-read,db-write,rmt-depot,rmt-journal"},
        {DmvTypeServerType::Get(), 5, "connector"},
        {DmvTypeServerType::Get(), 6, "invalid"},
        {DmvTypeStashType::Get(), 1, "tangent"},
        {DmvTypeStashType::Get(), 2, "invalid"},
        {DmvTypeStreamPathType::Get(), 7, "import+"},
        {DmvTypeStreamPathType::Get(), 9, "?"},
        {DmvTypeStreamType::Get(), 5, "task"},
        {DmvTypeStreamType::Get(), 6, "invalid"},
        {DmvTypeSvrViewType::Get(), 3, "authAddress"},
        {DmvTypeTrigger::Get(), 37, "bgtask"},
        {DmvTypeTrigger::Get(), 38, "invalid"},
        {DmvTypeUserAuth::Get(), 0x11, "ldap+2fa"},
        {DmvTypeUserAuth::Get(), 0, "varnholt"},
        {DmvTypeUserLevel::Get(), 2, "operator"},
        {DmvTypeUserLevel::Get(), 3, "invalid"},
        {DmvTypeObjectType::Get(), 3, "NULL"},
        {DmvTypeObjectType::Get(), 4, "blob"},
        {DmvTypeRefAction::Get(), 2, "force"},
        {DmvTypeRefAction::Get(), 4, "invalid"},
        {DmvTypeRefType::Get(), 5, "ref"},
        {DmvTypeRefType::Get(), 6, "invalid"},
        {DmvTypeChange::Get(), -2, "now"},
        {DmvTypeRev::Get(), 0, "#none"},
        {DmvTypeGroupLimit::Get(), -1, "unlimited"},
        {DmvTypeStatus::Get(), 0x03, "submitted"},
        {DmvTypeStatus::Get(), 63, "invalid"},
        // clang-format on
    };
    for (const Case &c : cases) {
        alignas(8) unsigned char field[16];
        // With 8 stored in a one-byte column the next byte stays 0xab, so a two-byte little-endian
        // read would give 0xab08 and not "move/add".
        memset(field, 0xab, sizeof field);
        c.type->SetInt(field, c.value);
        // A new dictionary for each case, so that a "v" left by the case before cannot hide a
        // missing one.
        StrBufDict d;
        c.type->FmtVar(field, d, StrRef("v"));
        const StrPtr *got = d.GetVar("v");
        // Ends the whole test, since the next line dereferences the pointer; a wrong word only
        // marks its case and the loop goes on.
        ASSERT_NE(nullptr, got) << c.type->DmType();
        EXPECT_STREQ(c.text, got->Text()) << c.type->DmType() << " " << c.value;
    }
}
