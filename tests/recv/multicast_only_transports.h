// Receive transports of which only multicast can be made, so a receiver's groups are its only
// path: a test derives from it and makes the multicast transport it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

    std::unique_ptr<transport_receiver> udp_unicast(std::uint16_t, std::uint32_t, const asio::ip::address&,
                                                    const std::vector<subnet_entry>&,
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

// A multicast transport whose thread runs `step` over and over until the transport is destroyed;
// destroying it joins that thread, as a real transport's destructor does.
class looping_transport final : public reference::recv::transport_receiver {
  public:
    explicit looping_transport(std::function<void()> step)
        : thread_([this, step = std::move(step)] {
              while (!stop_.load()) step();
          }) {}
    ~looping_transport() override {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The n-th of two alternating group offers under `prefix` ("239.255.77."), from `first_port` and
// `first_id`.
inline ::multicast_stream_info group_offer(const std::string& prefix, std::uint16_t first_port,
                                                         std::uint32_t first_id, int n) {
    ::multicast_stream_info offer;
    offer.address = asio::ip::make_address(prefix + std::to_string(1 + n % 2));
    offer.port = static_cast<std::uint16_t>(first_port + n % 2);
    offer.id = first_id + static_cast<std::uint32_t>(n % 2);
    offer.id_text = std::to_string(offer.id);
    offer.address_text = offer.address.to_string() + ":" + std::to_string(offer.port);
    return offer;
}

}  // namespace qel::test
