#pragma once
// Which vector forms the scans are built in. CAS_HAVE_SSE2 is defined when
// the target has SSE2 and the build did not ask for the portable forms
// (CAS_PORTABLE), which then run in plain C++, a byte at a time; every scan
// that has an SSE2 form tests this macro and nothing else.

#if defined(__SSE2__) && !defined(CAS_PORTABLE)
#define CAS_HAVE_SSE2 1
#endif
