/* libqel: publish and receive live video, audio and metadata over IP.
 *
 * C interface of the shared library. Every exported function starts with
 * "QELlib_"; failures are reported as null, false or 0, never by exceptions,
 * and a null handle is accepted everywhere. */
#ifndef QELLIB_H
#define QELLIB_H

#include <stdbool.h>
#include <stdint.h>

#include "QELlib_structs.h"

#if defined(QEL_BUILDING_LIBRARY)
#define QELLIB_API __attribute__((visibility("default")))
#else
#define QELLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Initialisation family.
 * No call is required before using the library: every object holds its own
 * share of the library's context. QELlib_initialize keeps one extra share
 * alive until the matching last QELlib_destroy; calls nest. */
QELLIB_API bool QELlib_initialize(void);
QELLIB_API void QELlib_destroy(void);
/* Constant version banner; never free it. */
QELLIB_API const char* QELlib_version(void);
QELLIB_API bool QELlib_is_supported_CPU(void);

#ifdef __cplusplus
}
#endif

#endif /* QELLIB_H */
