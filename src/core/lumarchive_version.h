#ifndef LUMARCHIVE_VERSION_H
#define LUMARCHIVE_VERSION_H

// The one place the version is set: the build reads it from here too.
#define LUMARCHIVE_VERSION_MAJOR 6
#define LUMARCHIVE_VERSION_MINOR 1
#define LUMARCHIVE_VERSION_PATCH 0
#define LUMARCHIVE_VERSION_STRING "6.1.0"

/*! Makes a version number comparable with LUMARCHIVE_VERSION. */
#define LUMARCHIVE_VERSION_CHECK(major, minor, patch) (((major) << 16) | ((minor) << 8) | (patch))
/*! The version of these headers, as LUMARCHIVE_VERSION_CHECK() makes it. */
#define LUMARCHIVE_VERSION                                                                                             \
    LUMARCHIVE_VERSION_CHECK(LUMARCHIVE_VERSION_MAJOR, LUMARCHIVE_VERSION_MINOR, LUMARCHIVE_VERSION_PATCH)

#endif
