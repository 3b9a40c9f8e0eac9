// Moved to core/thread_annotations.h (the base layer); this forwarding
// header keeps older includes building until they are updated.
#pragma once

#include "core/thread_annotations.h"
