// Clang thread-safety annotations; they compile to nothing elsewhere.
#pragma once

#if defined(__clang__)
#define WL_GUARDED_BY(x) __attribute__((guarded_by(x)))
#else
#define WL_GUARDED_BY(x)
#endif
