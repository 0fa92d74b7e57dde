// A folder that must have a README and has none.
#pragma once
