// The populate of a stream from its parent ("populate -S stream"), as
// switch runs it for a development stream it made.
#pragma once

class Error;
class Rh;
class StrPtr;

void RhPopulateStream(Rh *rh, const StrPtr &stream, const StrPtr &description, Error *e);
