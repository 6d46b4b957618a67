// The pieces of a row's JSON text: numbers and strings written exactly as
// Qt's compact JSON writer writes them, except where Qt loses data (64-bit
// integers keep every digit; a leading byte-order mark is kept).
//
// Each writer puts its text at `out` and returns the end of what it wrote;
// the caller provides room for the bound given with it (kMaxNumberLength
// for both number writers, stringBound beside writeString). The number
// writers may use all of their room as scratch.
#pragma once

#include "IntegerText.h"
#include "JsonValueText.h"
#include "NumberText.h"
#include "StringText.h"
#include "Utf16Text.h"
