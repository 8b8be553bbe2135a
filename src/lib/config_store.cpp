#include "lib/config_store.h"

namespace Processing::QEL::Config {

config_store& config_store::global() {
    static config_store store;
    return store;
}

}  // namespace Processing::QEL::Config
