#include "schema/vocaboptions.h"

#include <cstring>

#include "schema/dmvwords.h"
#include "support/strops.h"

namespace {

const DmvOption clientOptions[] = {
    // clang-format off
    {"allwrite", 0x4, 0x4}, {"noallwrite", 0x4, 0},   {"clobber", 0x2, 0x2},  {"noclobber", 0x2, 0},
    {"compress", 0x20, 0x20}, {"nocompress", 0x20, 0}, {"locked", 0x8, 0x8},  {"unlocked", 0x8, 0},
    {"modtime", 0x1, 0x1},  {"nomodtime", 0x1, 0},    {"rmdir", 0x40, 0x40},  {"normdir", 0x40, 0},
    {"crlf", 0x710, 0},     {"nocrlf", 0x710, 0x10},  {nullptr, 0, 0},
    // clang-format on
};

const DmvOption lineEnds[] = {
    {"local", 0x710, 0},   {"unix", 0x710, 0x10},   {"mac", 0x710, 0x200},
    {"win", 0x710, 0x300}, {"share", 0x710, 0x400}, {nullptr, 0, 0},
};

const DmvOption submitOptions[] = {
    // clang-format off
    {"submitunchanged", 0x7000, 0},        {"submitunchanged+reopen", 0x7000, 0x4000},
    {"revertunchanged", 0x7000, 0x1000},   {"revertunchanged+reopen", 0x7000, 0x5000},
    {"leaveunchanged", 0x7000, 0x2000},    {"leaveunchanged+reopen", 0x7000, 0x6000},
    {nullptr, 0, 0},
    // clang-format on
};

const DmvOption clientTypes[] = {
    {"writeable", 0x190000, 0},
    {"readonly", 0x190000, 0x10000},
    {"graph", 0x190000, 0x80000},
    {"partitioned", 0x110000, 0x110000},
    {nullptr, 0, 0},
};

const DmvOption backups[] = {{"enable", 0x20000, 0}, {"disable", 0x20000, 0x20000}, {nullptr, 0, 0}};

const DmvOption labelOptions[] = {
    {"locked", 0x8, 0x8},        {"unlocked", 0x8, 0}, {"autoreload", 0x8000, 0x8000},
    {"noautoreload", 0x8000, 0}, {nullptr, 0, 0},
};

const DmvOption branchOptions[] = {{"locked", 0x8, 0x8}, {"unlocked", 0x8, 0}, {nullptr, 0, 0}};

const DmvOption streamOptions[] = {
    // clang-format off
    {"ownersubmit", 0x1, 0x1}, {"allsubmit", 0x1, 0},     {"locked", 0x2, 0x2},     {"unlocked", 0x2, 0},
    {"toparent", 0x4, 0x4},    {"notoparent", 0x4, 0},    {"fromparent", 0x8, 0x8}, {"nofromparent", 0x8, 0},
    {"mergeany", 0x10, 0x10},  {"mergedown", 0x10, 0},    {nullptr, 0, 0},
    // clang-format on
};

const DmvOption shelveOptions[] = {
    {"submitunchanged", 0x7000, 0},
    {"leaveunchanged", 0x7000, 0x2000},
    {nullptr, 0, 0},
};

const DmvOption ldapOptions[] = {
    {"downcase", 0x1, 0x1},        {"nodowncase", 0x1, 0},        {"getattrs", 0x2, 0x2}, {"nogetattrs", 0x2, 0},
    {"realminusername", 0x4, 0x4}, {"norealminusername", 0x4, 0}, {nullptr, 0, 0},
};

// The bit 0x4 stands for "nocopyrcs".
const DmvOption remoteOptions[] = {
    // clang-format off
    {"locked", 0x1, 0x1}, {"unlocked", 0x1, 0},   {"compress", 0x2, 0x2}, {"nocompress", 0x2, 0},
    {"copyrcs", 0x4, 0},  {"nocopyrcs", 0x4, 0x4}, {nullptr, 0, 0},
    // clang-format on
};

const DmvOption repoOptions[] = {{"lfs", 0x1, 0x1}, {"nolfs", 0x1, 0}, {nullptr, 0, 0}};

const DmvOption twoFactorStates[] = {
    // clang-format off
    {"required", 0x100, 0},        {"validated", 0x100, 0x100}, {"persistent", 0x200, 0x200},
    {"forced", 0x400, 0x400},      {"skipped", 0x800, 0x800},   {"waiting", 0x1000, 0x1000},
    {"token", 0x2000, 0x2000},     {"rejected", 0x8000, 0x8000}, {nullptr, 0, 0},
    // clang-format on
};

const DmvOption grantees[] = {{"user", 0x1, 0x1}, {"owner", 0x4, 0x4}, {"group", 0x2, 0x2}, {nullptr, 0, 0}};

const char *const depotTypes[] = {"local",  "remote",  "spec",  "stream", "archive",
                                  "unload", "tangent", "graph", nullptr};

// Clears the table's masks in the word and sets the parsed bits.
void ParseField(int &word, int clear, const DmvOption *table, const char *field, const StrPtr &text, Error *e) {
    int bits = DmvParseOptions(text, table, field, e);
    word = (word & ~clear) | bits;
}

void UnescapePercentSlash(const StrPtr &text, StrBuf &target) {
    target.Clear();
    const char *p = text.Text(), *end = text.End();
    while (p < end) {
        if (*p == '%' && end - p >= 3 && p[1] == '2' && (p[2] == '5' || p[2] == 'F' || p[2] == 'f')) {
            target.Extend(p[2] == '5' ? '%' : '/');
            p += 3;
        } else {
            target.Extend(*p++);
        }
    }
}

}   // namespace

// --- Domain rows --------------------------------------------------------------

void DmvFmtDomainOptions(StrBuf &out, int options, char kind) {
    out.Clear();
    switch (kind) {
    case 'b': DmvFmtOptions(out, branchOptions, options); break;
    case 'c':
    case 'C': DmvFmtOptions(out, clientOptions, options | 0x0710); break;
    case 'l':
    case 'L': DmvFmtOptions(out, labelOptions, options); break;
    default: break;
    }
}

void DmvParseDomainOptions(int &options, char kind, const StrPtr &text, Error *e) {
    switch (kind) {
    case 'b': options = DmvParseOptions(text, branchOptions, "branch", e); break;
    case 'c': {
        // The open-stream bit is state, not an option word: keep it.
        int keep = options & (0x1b7710 | CLIENT_STREAM_OPEN);
        options = keep | DmvParseOptions(text, clientOptions, "client", e);
        break;
    }
    case 'l': options = DmvParseOptions(text, labelOptions, "label", e); break;
    default: options = 0; break;
    }
}

// --- Client fields ------------------------------------------------------------

void DmvParseClientType(int &o, const StrPtr &t, Error *e) {
    ParseField(o, CLIENT_TYPE_MASK, clientTypes, "type", t, e);
}
void DmvFmtClientType(StrBuf &out, int o) { DmvFmtOptions(out, clientTypes, o); }
void DmvParseClientBackup(int &o, const StrPtr &t, Error *e) {
    ParseField(o, CLIENT_BACKUP_MASK, backups, "type", t, e);
}
void DmvFmtClientBackup(StrBuf &out, int o) { DmvFmtOptions(out, backups, o); }
void DmvParseSubmitOptions(int &o, const StrPtr &t, Error *e) {
    ParseField(o, CLIENT_SUBMIT_MASK, submitOptions, "client", t, e);
}
void DmvFmtSubmitOptions(StrBuf &out, int o) { DmvFmtOptions(out, submitOptions, o); }
void DmvParseLineEnd(int &o, const StrPtr &t, Error *e) {
    ParseField(o, CLIENT_LINEEND_MASK, lineEnds, "lineend", t, e);
}
void DmvFmtLineEnd(StrBuf &out, int o) { DmvFmtOptions(out, lineEnds, o); }
void DmvParseShelveOptions(int &o, const StrPtr &t, Error *e) {
    ParseField(o, CLIENT_SUBMIT_MASK, shelveOptions, "shelve", t, e);
}

// --- Streams ------------------------------------------------------------------

void DmvParseStreamOptions(int &o, const StrPtr &t, Error *e) { o = DmvParseOptions(t, streamOptions, "stream", e); }
void DmvFmtStreamOptions(StrBuf &out, int o) { DmvFmtOptions(out, streamOptions, o); }

void DmvSetStreamFlowDefaults(int &o, int streamType) {
    o &= ~0xc;
    switch (streamType) {
    case 1: o |= 0x4; break;
    case 2:
    case 4:
    case 5: o |= 0xc; break;
    default: break;
    }
}

const char *FmtStreamToParent(int o) { return o & 0x4 ? "true" : "false"; }
const char *FmtStreamFromParent(int o) { return o & 0x8 ? "true" : "false"; }

// --- LDAP, remotes, repositories ----------------------------------------------

void DmvParseLdapOptions(int &o, const StrPtr &t, Error *e) { ParseField(o, 0x7, ldapOptions, "ldap", t, e); }
void DmvFmtLdapOptions(StrBuf &out, int o) { DmvFmtOptions(out, ldapOptions, o); }
void DmvParseRemoteOptions(int &o, const StrPtr &t, Error *e) { ParseField(o, 0x7, remoteOptions, "remote", t, e); }
void DmvFmtRemoteOptions(StrBuf &out, int o) { DmvFmtOptions(out, remoteOptions, o); }
void DmvParseRepoOptions(int &o, const StrPtr &t, Error *e) { ParseField(o, 0x1, repoOptions, "LFSenable", t, e); }
void FmtRepoOptions(StrBuf &out, int o) { DmvFmtOptions(out, repoOptions, o); }

void DmvFmt2FAState(StrBuf &out, int s) { DmvFmtOptions(out, twoFactorStates, s); }

// --- Depot types and map marks ------------------------------------------------

void DmvParseDepotType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, depotTypes, "depot type", e);
}

StrPtr &DmvFmtDepotType(int v) { return DmvSlots::Wrap(v >= 0 && v < 8 ? depotTypes[v] : "invalid"); }

int DmvParseMapFlagPrefix(StrRef &text) {
    if (text.IsEmpty()) return 0;
    int mark = text[0] == '-' ? 1 : text[0] == '+' ? 2 : text[0] == '&' ? 5 : 0;
    if (mark) text += 1;
    return mark;
}

StrPtr &DmvFmtMapFlag(int v) {
    static const char *const marks[] = {"", "-", "+", "$", "@", "&"};
    return DmvSlots::Wrap(v >= 0 && v < 6 ? marks[v] : "?");
}

// --- View entry change parts --------------------------------------------------

void DmvDecodeChangeText(const StrPtr &text, StrBuf &target) {
    if (text.IsNumeric()) {
        target.Set(text);
        return;
    }
    UnescapePercentSlash(text, target);
}

void PrefixBeforeSlash(const StrPtr &text, StrBuf &target) {
    const char *s = (const char *)memchr(text.Text(), '/', (size_t)text.Length());
    if (!s) {
        target.Clear();
        return;
    }
    UnescapePercentSlash(StrRef(text.Text(), (int)(s - text.Text())), target);
}
