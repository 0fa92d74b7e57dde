#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "schema/dmvtypes.h"
#include "schema/vocabfiletype.h"
#include "support/strdict.h"

// Vocabulary domains print their words, not their stored numbers.
TEST(DomainTexts, VocabularyDomainsFormatTheirWords) {
    StrBufDict d;
    uint8_t action = 2;   // delete
    DmvTypeAction::Get()->FmtVar(&action, d, StrRef("action"));
    EXPECT_STREQ("delete", d.GetVar("action")->Text());

    int32_t type = 0;
    Error e;
    DmvFileType::Parse(type, StrRef("text+x"), &e);
    ASSERT_FALSE(e.Test());
    DmvTypeFileType::Get()->FmtVar(&type, d, StrRef("type"));
    EXPECT_STREQ(DmvFileType::Fmt(type).Text(), d.GetVar("type")->Text());
    EXPECT_NE(nullptr, strstr(d.GetVar("type")->Text(), "x")) << d.GetVar("type")->Text();

    int32_t perm = 31;
    DmvTypePerm::Get()->FmtVar(&perm, d, StrRef("perm"));
    EXPECT_STREQ("write", d.GetVar("perm")->Text());

    int32_t level = 99999;   // out of range: the fallback, never a crash
    DmvTypeUserLevel::Get()->FmtVar(&level, d, StrRef("ul"));
    EXPECT_NE(nullptr, d.GetVar("ul"));
}
