// Fixture of the layering test: an include down the order.
#pragma once
#include "support/up.h"
