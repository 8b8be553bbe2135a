// Receive transports of which only multicast can be made, so a receiver's groups are its only
// path: a test derives from it and makes the multicast transport it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "recv/native/receiver.h"

namespace qel::test {

using reference::recv::receive_transports;
using reference::recv::receiver;
using reference::recv::transport_receiver;

class multicast_only_transports : public receive_transports {
  public:
    // The receiver the made transports feed, and how many were made.
    std::atomic<receiver*> owner{nullptr};
    std::atomic<int> made{0};

    std::unique_ptr<transport_receiver> udp_unicast(std::uint16_t, std::uint32_t, const std::vector<subnet_entry>&,
                                                    QEL_multicast::buffer_destination_t*) override {
        return nullptr;
    }
    std::unique_ptr<transport_receiver> multi_tcp(std::uint16_t, const asio::ip::address&,
                                                  const std::vector<subnet_entry>&,
                                                  QEL_multicast::buffer_destination_t*) override {
        return nullptr;
    }
    std::unique_ptr<transport_receiver> quic(std::uint32_t, QEL_quic::buffer_destination_type*,
                                             std::uint16_t&) override {
        return nullptr;
    }
};

}  // namespace qel::test
