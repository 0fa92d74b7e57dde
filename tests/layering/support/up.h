// Fixture of the layering test: a low layer reaching up.
#pragma once
#include "sys/ok.h"
