// The lossless codestream driver lives in cell_layer.h; this name stays for
// the files that still include it.
#pragma once

#include "cell_layer.h"
