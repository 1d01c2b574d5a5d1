// Entry point of tavrin.dll. The library needs no per-process or per-thread
// set-up of its own: its global objects are built and destroyed by the C++
// runtime's start-up code, and connections are opened only by the exports.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*hInstance*/, DWORD /*dwReason*/, LPVOID /*pReserved*/) {
    return TRUE;
}
