#ifndef LUMCP437_P_H
#define LUMCP437_P_H

// Code page 437, the zip format's own: the characters of bytes 0x80 to
// 0xFF, in order (the lower half is ASCII).
extern const char16_t lumCp437High[128];

#endif
