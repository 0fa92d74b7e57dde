// The typemap: which file type a depot path gets (on add, and for spec
// depot archives). Kept as the domain "typemap" (type 't') whose view rows
// are the typemap lines: the path pattern on the depot side, the file type
// text on the client side, so that translating a path through the view
// gives its type.
#pragma once

#include <memory>

#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"

class DbArray;

class TypeMapSpecData : public SpecData {
public:
    TypeMapSpecData();
    ~TypeMapSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrDomain domain;
    std::unique_ptr<DbArray> rows;   // db.view layout
};

class DmTypeMapMgr : public DmSpecMgr {
public:
    DmTypeMapMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, Error *e);

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
};
