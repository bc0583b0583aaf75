/*
 * Defines the log category whose debug messages stay hidden by default.
 */
#include "lumarchive_debug_p.h"

Q_LOGGING_CATEGORY(LX_ARCHIVE, "lx.archive", QtWarningMsg)
