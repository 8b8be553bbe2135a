/*
 * Enumerates the machine's up IPv4 addresses, builds interface records from them, and tests or
 * narrows lists of such records by subnet, address and rate. Both enumerations start from
 * up_ipv4_addresses and end in remove_later_duplicates, so the first occurrence in kernel order
 * wins. The list functions work on their arguments alone and keep the input order. Integers taken
 * from or given to asio addresses are in host byte order, while the plain integers that
 * local_ipv4_addresses and parse_ipv4_cidr hand out are in network order.
 */
#include "lib/net_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr std::uint64_t link_rate = 125000000;
constexpr std::uint32_t loopback_host_order = 0x7f000001;  // 127.0.0.1

bool is_loopback(const asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6().is_loopback();
}

bool is_unspecified(const asio::ip::address& a) {
    return a.is_v4() ? a.to_v4().to_uint() == 0 : a.to_v6().is_unspecified();
}

// The bytes are copied rather than read through a cast pointer, which would break the aliasing
// rules; the assertion keeps the copy inside the sockaddr. ntohl is needed because address_v4
// takes a host-order integer.
asio::ip::address_v4 v4_from_sockaddr(const sockaddr& sa) {
    static_assert(sizeof(sockaddr_in) <= sizeof(sockaddr));
    sockaddr_in in{};
    std::memcpy(&in, &sa, sizeof(in));
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
}

ifreq request_for(const std::string& name) {
    ifreq req{};
    // The copy is bounded by the fixed name field, and the line after it terminates a name that
    // fills the field. A shorter name is terminated by the zeros of the value-initialised request.
    std::memcpy(req.ifr_name, name.data(), std::min(name.size(), sizeof(req.ifr_name)));
    req.ifr_name[sizeof(req.ifr_name) - 1] = '\0';
    return req;
}

// A datagram socket that lives for one enumeration.
class request_socket {
  public:
    // The socket only serves as a handle for ioctl; nothing is sent through it.
    request_socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
    ~request_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    request_socket(const request_socket&) = delete;
    request_socket& operator=(const request_socket&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The kernel's answer to one interface request, or nothing when refused.
    std::optional<ifreq> ask(unsigned long request, const std::string& name) const {
        // Each question starts from a fresh request, because the kernel writes its answer into the
        // structure that carried the name.
        ifreq req = request_for(name);
        if (::ioctl(fd_, request, &req) != 0) return std::nullopt;
        return req;
    }

  private:
    int fd_;
};

// One IPv4 address of an interface that is up. The name is the address's
// label: the interface's own name, or an alias such as "eth0:1", which the
// interface requests read as the interface.
struct up_address {
    std::string name;
    asio::ip::address_v4 address;
    // Empty when the kernel's entry carries no netmask; get_local_interfaces then skips the
    // address, while local_ipv4_addresses still lists it.
    std::optional<asio::ip::address_v4> netmask;
};

// Every IPv4 address of every interface that is up, in the kernel's order.
// An interface's second address is an entry of its own, with its own netmask,
// whether or not it has a label: a machine is reached at each of them.
std::vector<up_address> up_ipv4_addresses() {
    std::vector<up_address> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    // Frees the list on every way out, an exception from push_back included. It takes ownership
    // after the error check because getifaddrs sets the list only on success.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry may come without an address, so the null test has to precede the look at the
        // family.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_name == nullptr) continue;
        up_address a{entry->ifa_name, v4_from_sockaddr(*entry->ifa_addr), std::nullopt};
        if (entry->ifa_netmask != nullptr) a.netmask = v4_from_sockaddr(*entry->ifa_netmask);
        result.push_back(std::move(a));
    }
    return result;
}

// Keeps the first of equal items and the order of the rest: for each position only the items
// behind it are searched, so {A, B, A, C} becomes {A, B, C}. The cost is quadratic in the length
// of the list.
template <typename T, typename Equal>
void remove_later_duplicates(std::vector<T>& items, Equal equal) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const T first = items[i];
        items.erase(std::remove_if(items.begin() + static_cast<std::ptrdiff_t>(i) + 1, items.end(),
                                   [&](const T& other) { return equal(first, other); }),
                    items.end());
    }
}

}  // namespace

interface_record interface_loopback_record() {
    interface_record r;
    r.address = asio::ip::address_v4(loopback_host_order);
    r.netmask = asio::ip::address_v4(0xff000000u);
    r.rate_a = link_rate;
    r.rate_b = link_rate;
    r.kind = 2;
    r.index = 0;
    return r;
}

std::vector<interface_record> get_local_interfaces(bool include_loopback) {
    std::vector<interface_record> result;
    request_socket sock;
    // Without a socket no interface is listed, but the loopback record is still added when asked
    // for.
    if (sock.ok()) {
        for (const up_address& a : up_ipv4_addresses()) {
            if (a.address.to_uint() == loopback_host_order || !a.netmask) continue;
            interface_record r;
            r.address = a.address;
            r.netmask = *a.netmask;
            const std::optional<ifreq> hardware = sock.ask(SIOCGIFHWADDR, a.name);
            // Only an Ethernet answer is read as six bytes; for other link types, or a refused
            // request, the hardware address stays empty.
            if (hardware && hardware->ifr_hwaddr.sa_family == ARPHRD_ETHER) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(hardware->ifr_hwaddr.sa_data);
                r.hardware_address.assign(bytes, bytes + 6);
            }
            if (const std::optional<ifreq> index = sock.ask(SIOCGIFINDEX, a.name))
                r.index = static_cast<std::uint32_t>(index->ifr_ifindex);
            r.rate_a = link_rate;
            r.rate_b = link_rate;
            r.kind = 2;
            result.push_back(std::move(r));
        }
    }
    if (include_loopback) result.push_back(interface_loopback_record());
    // The address alone decides, so an address found on two interfaces keeps the record of the
    // first.
    remove_later_duplicates(
        result, [](const interface_record& a, const interface_record& b) { return a.address == b.address; });
    return result;
}

std::vector<std::uint32_t> local_ipv4_addresses(bool include_loopback) {
    // Converted once, because the list it is compared with holds network-order values.
    const std::uint32_t loopback = htonl(loopback_host_order);
    std::vector<std::uint32_t> result;
    for (const up_address& a : up_ipv4_addresses()) result.push_back(htonl(a.address.to_uint()));
    if (include_loopback) {
        // Added without looking whether the kernel already listed it; the duplicate pass below
        // removes the second one.
        result.push_back(loopback);
    } else {
        result.erase(std::remove(result.begin(), result.end(), loopback), result.end());
    }
    remove_later_duplicates(result, [](std::uint32_t a, std::uint32_t b) { return a == b; });
    return result;
}

bool interface_subnet_contains(const interface_record& record, const asio::ip::address& address) {
    const std::uint32_t a = address.to_v4().to_uint();
    const std::uint32_t mask = record.netmask.to_v4().to_uint();
    const std::uint32_t own = record.address.to_v4().to_uint();
    return ((own ^ a) & mask) == 0;
}

bool interfaces_have_duplicate(const std::vector<interface_record>& interfaces) {
    for (std::size_t i = 1; i < interfaces.size(); ++i) {
        // Only the later record of a pair is excused as loopback. A loopback record in front is
        // still compared, so it matches a later tunnel when both have an empty hardware address.
        if (is_loopback(interfaces[i].address)) continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (interfaces[j].hardware_address == interfaces[i].hardware_address) return true;
        }
    }
    return false;
}

bool interfaces_contain_address(const asio::ip::address& address, const std::vector<interface_record>& interfaces) {
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [&](const interface_record& r) { return is_unspecified(r.address) || r.address == address; });
}

std::vector<interface_record> interfaces_for_destination(const std::vector<interface_record>& interfaces,
                                                         const std::vector<subnet_entry>& subnets) {
    std::vector<interface_record> result;
    for (const interface_record& r : interfaces) {
        for (const subnet_entry& s : subnets) {
            const std::uint32_t own = r.address.to_v4().to_uint();
            const std::uint32_t net = s.address.to_v4().to_uint();
            const std::uint32_t mask = s.netmask.to_v4().to_uint();
            if (((own ^ net) & mask) == 0) {
                result.push_back(r);
                // One match is enough, and stopping here keeps an interface that lies in several
                // subnets from being listed twice.
                break;
            }
        }
    }
    return result;
}

namespace {

// Replaces list by the records that pass, unless none does.
template <typename Pass>
void narrow(std::vector<interface_record>& list, Pass pass) {
    std::vector<interface_record> kept;
    std::copy_if(list.begin(), list.end(), std::back_inserter(kept), pass);
    if (!kept.empty()) list = std::move(kept);
}

}  // namespace

// Works on a copy in three stages, each seeing only what the one before it left.
std::vector<interface_record> interfaces_filter_by_rate(const std::vector<interface_record>& interfaces) {
    std::vector<interface_record> list = interfaces;
    narrow(list, [](const interface_record& r) {
        // Rejected before the division. The bounds below are exclusive: rates of 100 and 25 give
        // exactly 4.0 and fail, while 100 and 30 pass.
        if (r.rate_b == 0) return false;
        const double ratio = static_cast<double>(r.rate_a) / static_cast<double>(r.rate_b);
        return ratio > 0.25 && ratio < 4.0;
    });
    narrow(list, [](const interface_record& r) { return r.kind != 1; });

    constexpr std::uint64_t speed_cap = 10000000000ull;
    std::uint64_t top = 0;
    for (const interface_record& r : list) top = std::max(top, std::max(r.rate_a, r.rate_b));
    // The cap keeps very fast links from raising the bar further: with a top of 40000000000 the
    // threshold is 909090910 instead of 3636363637.
    top = std::min(top, speed_cap);
    // Compared as 11 * rate >= top without overflowing for huge rates.
    narrow(list, [top](const interface_record& r) {
        const std::uint64_t rate = std::max(r.rate_a, r.rate_b);
        // This is top / 11 rounded up. For a top of 100 it is 10, since 11 * 9 = 99 falls short.
        return rate >= top / 11 + (top % 11 != 0 ? 1 : 0);
    });
    return list;
}

bool parse_ipv4_cidr(std::string_view text, std::uint32_t& address, std::uint32_t& netmask) {
    const std::size_t slash = text.find('/');
    // Without a slash the count is npos, and substr then takes the whole text.
    const std::string host(text.substr(0, slash));
    // inet_pton stops at the first NUL, so text behind an embedded one would go unnoticed.
    if (host.find('\0') != std::string::npos) return false;
    in_addr parsed{};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    if (slash == std::string_view::npos) {
        address = parsed.s_addr;
        // A bare address stands for a single host, as /32 does.
        netmask = 0xffffffffu;
        return true;
    }
    address = parsed.s_addr;

    // strtoull needs a terminated string, which a string_view does not promise.
    const std::string prefix(text.substr(slash + 1));
    const char* begin = prefix.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would look like a
    // failure here.
    errno = 0;
    const unsigned long long bits = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;

    std::uint32_t mask = 0;
    if (bits >= 32) {
        mask = 0xffffffffu;
    } else if (bits > 0) {
        // Zero bits keep the mask at 0, because shifting a 32-bit value by 32 is undefined. For
        // /24 the shift is 8 and gives 0xffffff00; prefixes above 32 were already treated as 32.
        mask = ~std::uint32_t{0} << (32 - bits);
    }
    netmask = htonl(mask);
    return true;
}
