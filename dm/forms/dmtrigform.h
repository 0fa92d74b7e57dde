// The trigger table form: the whole of db.trigger as one list field, a
// line per row: name, type, path (with its map mark) and command.
#pragma once

#include <memory>

#include "dm/forms/dmspec.h"

class DbArray;
class DmServices;
class StrArray;
struct DmrTrigger;

class TriggerSpecData : public SpecData {
public:
    TriggerSpecData();
    ~TriggerSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    std::unique_ptr<DbArray> rows;   // db.trigger layout, in form order
    int secondFactor = 0;            // 1 auth-pre-2fa, 2 auth-init-2fa, 4 auth-check-2fa
};

class TriggerMgr : public DmSpecMgr {
public:
    // commands: the names of the server's commands ("user-" functions),
    // against which command-trigger patterns are checked; the caller's.
    TriggerMgr(Dm *dm, DmCaller *caller, DmServices *services, DmSpecMsg *msg, const StrArray *commands, Error *e);

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;

private:
    void CheckCommandPattern(const StrPtr &path, Error *e);
    void CheckDepotFiles(const DmrTrigger &row, const DbArray &depots, Error *e);

    DmServices *services;
    const StrArray *commands;
};
