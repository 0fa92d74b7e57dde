// The protections form: the whole table for super users, or the section
// an owner entry delegates (its path the form's SubPath). "##" comments are
// kept as rows of their own.
#pragma once

#include <memory>

#include "dm/forms/dmspec.h"

class DbArray;
class DmServices;
struct DmrProtect;

class ProtectSpecData : public SpecData {
public:
    // lent: rows to fill (the caller's; comments are then not collected).
    ProtectSpecData(DbArray *lent, bool showUpdate);
    ~ProtectSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;
    void SetValueComment(SpecElem *sd, int x, const StrPtr &cmt, int wholeLine, Error *e) override;

    DbArray &Rows() { return *rows; }

    std::unique_ptr<DbArray> owned;
    DbArray *rows;
    bool lent;
    StrBuf subPath;
    int update = 0;   // the date the edited form carried
    int now;
    bool showUpdate;
    int consumed = 0;   // trailing comments shown so far
};

class ProtectMgr : public DmSpecMgr {
public:
    // callerSuper: the caller holds super access (the main table needs it
    // however the form came back). oldAdmin: the client is the old
    // administration tool.
    ProtectMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, bool callerSuper, bool convertComments, bool showUpdate,
               bool oldAdmin, DbArray *lend, Error *e);
    ~ProtectMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    const char *SpecName() override;

    // The i-th sub-table the last save of the main table dropped (its
    // path in PRdfile), or null.
    const DmrProtect *DroppedSubTable(int i) const;

private:
    bool callerSuper, convertComments, showUpdate, oldAdmin;
    DbArray *lend;
    std::unique_ptr<DbArray> dropped;
};

// Copies rows in order; the old tool's comment entries (group "_" on host
// "comment") become comments that end the entry before them.
void ConvertAdminComments(const DbArray &from, DbArray &to);
