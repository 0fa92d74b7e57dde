/*
 * Serves the rows of an in-memory array as a pipe source, copying out the one at pos. The mode
 * settles what becomes of the array, and as the layout is the array itself, an array the pipe does
 * not own must outlive it.
 */
#include "schema/dbpipearray.h"

DbPipeArray::DbPipeArray(DbArray *a, int m, const char *spec) : array(a), mode(m) {
    layout = a;
    if (spec) {
        order = std::make_unique<DbRecord>();
        order->SetOrder(*a, spec);
    }
}

DbPipeArray::~DbPipeArray() {
    if (mode == Owned) delete array;
    else if (mode == Consume && pos > 0) array->Clear(pos - 1);
}

int DbPipeArray::Fetch(void *row, Error *e) {
    if (e->Test()) return 0;
    // emptied trails pos, so a row is emptied once even if Fetch is called again at the end.
    if (mode == Consume && pos > emptied) {
        // Empty the row returned last: its values go now, its block when
        // the pipe goes (the array keeps its row count meanwhile).
        void *prev = array->Get(pos - 1);
        if (prev) {
            for (int i = 0; i < array->Fields(); ++i) {
                const DbField &f = array->Field(i);
                void *v = (char *)prev + f.offset;
                f.type->Destruct(v);
                // Constructing again leaves a valid empty value for the array to destroy later.
                f.type->Construct(v);
            }
        }
        emptied = pos;
    }
    if (!array->GetCopy(row, pos)) return 0;
    ++pos;
    ++rows;
    return 1;
}

void DbPipeArray::Position(const void *key) {
    // Rows already emptied can no longer be searched by key.
    if (mode == Consume) DbPipeFatal(MsgPipe::NotPositionable);
    pos = array->Search(key, order ? *order : array->SortOrder(), 0);
}

void DbPipeArray::Release() {
    if (mode == Owned || mode == ReleaseRows) {
        array->Clear(0);
        pos = 0;
    }
}

const ErrorId *DbPipeArray::Reason(int wanted) {
    const ErrorId *r = rows <= wanted ? emptyReason : nullptr;
    TraceSource("DbPipeArray", wanted, emptyReason);
    return r;
}
