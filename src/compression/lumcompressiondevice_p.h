#ifndef LUMCOMPRESSIONDEVICE_P_H
#define LUMCOMPRESSIONDEVICE_P_H

#include "lumarchive_export.h"
#include "lumstatus_p.h"

class LumCompressionDevice;

// Why the device's last operation failed, with the kind decided where the
// failure was met: damaged data, a stream cut short (isCut()), or the inner
// device's own error.
LUM_AUTOTEST_EXPORT LumStatus lumCompressionStatus(const LumCompressionDevice *device);

#endif
