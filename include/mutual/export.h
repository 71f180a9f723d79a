// Visibility of the library's exported classes and calls.
#pragma once

#if defined(MUTUAL_STATIC)
#define MUTUAL_API
#elif defined(_WIN32)
#if defined(MUTUAL_BUILDING)
#define MUTUAL_API __declspec(dllexport)
#else
#define MUTUAL_API __declspec(dllimport)
#endif
#else
#define MUTUAL_API __attribute__((visibility("default")))
#endif
