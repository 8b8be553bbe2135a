// One sendmmsg per group: the datagrams' scatter lists go to the kernel as
// they are, with their 7-byte headers in front.
#include <cerrno>
#include <cstring>

#include "network/udp/udp_send.h"

namespace QEL_multicast {

// Starts an empty batch for a connected socket: flush then leaves msg_name null and the kernel
// uses the socket's own peer.
void send::batch::reset(int socket) {
    records_.clear();
    pieces_.clear();
    total_ = 0;
    socket_ = socket;
    connected_ = true;
    std::memset(&destination_, 0, sizeof destination_);
    destination_.ss_family = AF_INET;
    destination_length_ = 0;
}

void send::batch::reset(int socket, const asio::ip::udp::endpoint& destination) {
    // Must run first, because it marks the batch as connected and clears the address that is
    // filled in below.
    reset(socket);
    connected_ = false;
    std::memcpy(&destination_, destination.data(), destination.size());
    destination_length_ = static_cast<socklen_t>(destination.size());
}

// A record notes where its pieces start; they end where the next record starts. Datagrams of 2 and
// 3 pieces start at 0 and 2, and the second runs to the end of pieces_.
void send::batch::begin_datagram() { records_.push_back({pieces_.size(), 0, 0}); }

// Keeps the pointer, not the bytes, so the data must stay in place until flush returns.
// begin_datagram has to come first, since records_.back() needs a record.
void send::batch::add(const void* data, std::size_t length) {
    pieces_.push_back({const_cast<void*>(data), length});
    records_.back().total += length;
    total_ += length;
}

// Appends to the datagram already open, so a header added beforehand stays in front.
void send::batch::add_pieces(const packetize::datagram_t& datagram) {
    for (std::uint32_t i = 0; i < datagram.piece_count && i < packetize::max_pieces; ++i)
        add(datagram.pieces[i].data, datagram.pieces[i].length);
}

void send::batch::flush() {
    if (total_ != 0) {
        std::size_t front = 0;
        // sendmmsg may accept fewer datagrams than offered, so each round rebuilds the headers for
        // what is left. If 10 are offered and 6 go out whole, front moves to 6 and the next round
        // offers 4.
        while (front < records_.size()) {
            const std::size_t count = records_.size() - front;
            headers_.assign(count, mmsghdr{});
            scratch_.clear();
            scratch_.reserve(pieces_.size());
            for (std::size_t i = 0; i < count; ++i) {
                const record& r = records_[front + i];
                const std::size_t end =
                    front + i + 1 < records_.size() ? records_[front + i + 1].first_piece : pieces_.size();
                // A datagram of which the kernel took a part resumes at its first
                // unsent byte; UDP is all-or-nothing, so this is only defensive.
                const std::size_t first = scratch_.size();
                std::size_t skip = r.sent;
                for (std::size_t p = r.first_piece; p < end; ++p) {
                    iovec piece = pieces_[p];
                    // With 10 bytes already sent and pieces of 7 and 100, the first is skipped,
                    // leaving 3, and the second goes out from byte 3 with 97 bytes.
                    if (skip >= piece.iov_len) {
                        skip -= piece.iov_len;
                        continue;
                    }
                    piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + skip;
                    piece.iov_len -= skip;
                    skip = 0;
                    scratch_.push_back(piece);
                }
                msghdr& h = headers_[i].msg_hdr;
                h.msg_iovlen = scratch_.size() - first;
                h.msg_iov = reinterpret_cast<iovec*>(first);  // fixed below, scratch_ may move
                if (!connected_) {
                    h.msg_name = &destination_;
                    h.msg_namelen = destination_length_;
                }
            }
            // Until here msg_iov holds an index into scratch_; now that the vector has stopped
            // growing, adding data() turns it into a real pointer.
            for (mmsghdr& m : headers_)
                m.msg_hdr.msg_iov = scratch_.data() + reinterpret_cast<std::size_t>(m.msg_hdr.msg_iov);

            int sent;
            do {
                sent = ::sendmmsg(socket_, headers_.data(), static_cast<unsigned>(headers_.size()), MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
            if (sent <= 0) break;  // the rest of the group is given up
            bool progress = false;
            for (int i = 0; i < sent; ++i) {
                records_[front + i].sent += headers_[i].msg_len;
                progress = progress || headers_[i].msg_len > 0;
            }
            if (!progress) break;
            while (front < records_.size() && records_[front].sent >= records_[front].total) ++front;
        }
    }
    // Sent or given up, the datagrams are forgotten, but socket and destination stay, so another
    // group can follow without a reset.
    records_.clear();
    pieces_.clear();
    total_ = 0;
}

}  // namespace QEL_multicast
