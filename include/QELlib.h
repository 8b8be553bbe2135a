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

/* Finder family: the sources on the network (mDNS, discovery servers, external
 * discovery servers, plug-ins and configured applications), sorted by name.
 * The create calls never return null. "qel.sourcefilter.regex" (ECMAScript,
 * case-sensitive, whole name) filters the listed names; an expression that does
 * not compile lists every source.
 *
 * The arrays returned by the list calls, and their texts, stay valid until the
 * next list call on the same handle or its destruction; never free them. Both
 * end with a record whose fields are all null. One thread at a time may list
 * on one handle; QELlib_find_wait_for_sources may be called from any thread.
 * The change flag is shared by every caller of one handle: a change consumed by
 * one wait is not seen by another. */
QELLIB_API QELlib_find_instance_t QELlib_find_create(const find_create_settings* settings);
QELLIB_API QELlib_find_instance_t QELlib_find_create_v2(const find_create_settings_v2* settings);
QELLIB_API QELlib_find_instance_t QELlib_find_create2(const find_create_settings_v2* settings);
/* config_json: a JSON configuration text for this finder only, or null. */
QELLIB_API QELlib_find_instance_t QELlib_find_create_v3(const find_create_settings_v2* settings,
                                                        const char* config_json);
QELLIB_API void QELlib_find_destroy(QELlib_find_instance_t instance);
/* True when the list changed since the last consumed change; 0xFFFFFFFF waits
 * forever. */
QELLIB_API bool QELlib_find_wait_for_sources(QELlib_find_instance_t instance, uint32_t timeout_ms);
QELLIB_API const source* QELlib_find_get_current_sources(QELlib_find_instance_t instance, uint32_t* count);
QELLIB_API const source_v2* QELlib_find_get_current_sources_v2(QELlib_find_instance_t instance, uint32_t* count);
/* Time-out 0: the current list at once. Otherwise waits for a change like
 * QELlib_find_wait_for_sources and lists on a change; null on time-out. */
QELLIB_API const source* QELlib_find_get_sources(QELlib_find_instance_t instance, uint32_t* count, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* QELLIB_H */
