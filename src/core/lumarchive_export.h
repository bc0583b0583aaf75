#ifndef LUMARCHIVE_EXPORT_H
#define LUMARCHIVE_EXPORT_H

#include <QtCore/qglobal.h>

#if defined(LUMARCHIVE_BUILDING_LIBRARY)
#define LUMARCHIVE_EXPORT Q_DECL_EXPORT
#else
#define LUMARCHIVE_EXPORT Q_DECL_IMPORT
#endif

// Internals that the test suite reaches are exported only from a library
// built for it; a release build exports the installed classes alone.
#if defined(LUMARCHIVE_BUILD_INTERNAL)
#define LUM_AUTOTEST_EXPORT LUMARCHIVE_EXPORT
#else
#define LUM_AUTOTEST_EXPORT
#endif

#endif
