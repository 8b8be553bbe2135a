// The export table handed out by the loaders. It is a constant, filled in by the dynamic linker's
// relocations when the library is loaded, so loaders called concurrently from any threads only
// ever read it: no store, no lock, no first-call initialisation.
#include <type_traits>

#include "QELlib.h"
#include "lib/export_guard.h"
#include "lib/export_table_rows.h"

namespace qel::lib {
namespace {

// One member per row, each of its export's own type, so that the table is initialised from the
// functions' addresses without a single cast (a cast would keep it from being a constant).
struct export_table {
#define QEL_EXPORT_TABLE_MEMBER(name) decltype(&::name) slot_##name;
    QEL_EXPORT_TABLE_ROWS(QEL_EXPORT_TABLE_MEMBER)
#undef QEL_EXPORT_TABLE_MEMBER
};
static_assert(std::is_standard_layout_v<export_table>);
static_assert(sizeof(export_table) == export_table_slots * sizeof(QELlib_export_fn),
              "one function pointer per slot, no padding");

constinit const export_table table = {
#define QEL_EXPORT_TABLE_ADDRESS(name) &::name,
    QEL_EXPORT_TABLE_ROWS(QEL_EXPORT_TABLE_ADDRESS)
#undef QEL_EXPORT_TABLE_ADDRESS
};

}  // namespace
}  // namespace qel::lib

extern "C" {

QELLIB_API const QELlib_export_fn* QELlib_v5_load(void) {
    return qel::lib::export_guard(static_cast<const QELlib_export_fn*>(nullptr),
                                  [] { return reinterpret_cast<const QELlib_export_fn*>(&qel::lib::table); });
}

QELLIB_API const QELlib_export_fn* QELlib_v2_load(void) {
    return qel::lib::export_guard(static_cast<const QELlib_export_fn*>(nullptr), [] { return QELlib_v5_load(); });
}

QELLIB_API const QELlib_export_fn* QELlib_v3_load(void) {
    return qel::lib::export_guard(static_cast<const QELlib_export_fn*>(nullptr), [] { return QELlib_v5_load(); });
}

QELLIB_API const QELlib_export_fn* QELlib_v4_load(void) {
    return qel::lib::export_guard(static_cast<const QELlib_export_fn*>(nullptr), [] { return QELlib_v5_load(); });
}

QELLIB_API const QELlib_export_fn* QELlib_v4_5_load(void) {
    return qel::lib::export_guard(static_cast<const QELlib_export_fn*>(nullptr), [] { return QELlib_v5_load(); });
}

}  // extern "C"
