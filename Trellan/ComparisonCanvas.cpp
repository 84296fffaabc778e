#include "ComparisonCanvas.h"
