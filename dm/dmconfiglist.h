// DmConfigList: every db.config row (server name, variable, value) in key
// order, copied under a read lock that is gone when the constructor
// returns. It filters nothing: its callers skip "configurationVersion"
// rows and pick the server names they want.
#pragma once

#include <memory>

#include "support/error.h"

class DbArray;
class Dm;
struct DmrConfig;

class DmConfigList {
public:
    DmConfigList(Dm *dm, Error *e);
    ~DmConfigList();
    DmConfigList(const DmConfigList &) = delete;
    DmConfigList &operator=(const DmConfigList &) = delete;

    // The next row, or null.
    const DmrConfig *Next();
    // "%serverName%: %variableName% = %variableValue%" (information).
    static void Format(const DmrConfig &row, Error *e);

private:
    std::unique_ptr<DbArray> rows;
    int next = 0;
};
