/*
 * Remembers the token by weak pointer, so holders alone keep it alive; the exclusive lock spans
 * check and creation, so concurrent callers cannot make two.
 */
#include "lib/init_network.h"

#include <mutex>
#include <shared_mutex>

namespace Processing::QEL::Plugins::Lib::network::details {

namespace {
std::shared_mutex g_lock;
std::weak_ptr<init_network> g_current;
}  // namespace

std::shared_ptr<init_network> init_network::instance() {
    std::unique_lock lock(g_lock);
    if (auto live = g_current.lock()) return live;
    auto made = std::make_shared<init_network>();
    g_current = made;
    return made;
}

}  // namespace Processing::QEL::Plugins::Lib::network::details
