// Fixture: an upward include one folder down, which the check must also see.
#pragma once
#include "sys/ok.h"
