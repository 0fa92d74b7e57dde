// Stand-ins for the data-manager services of the protections code.
//
// (None at present: the server and logger rows are the data manager's own.)
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
