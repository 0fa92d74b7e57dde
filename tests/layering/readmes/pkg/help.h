// Its stem is only part of a longer word of the README ("helpers"): the
// check must refuse it.
#pragma once
