// The stream form definition as the body tables need it, and the spec
// data of stream forms.
#pragma once

#include "support/error.h"

class Dm;
class Spec;

// The body-table definition maker: the stream form's definition (stored
// or built in) for 's', none for other types. The object is a plain Spec,
// since the body code deletes it through that type.
Spec *DmStreamSpecMaker(Dm &dm, char type, Error *e);
