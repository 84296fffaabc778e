#include "CodecPanelView.h"
