#include "support/raw_http.h"

#include <arpa/inet.h>
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>

namespace test_support {

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char so bytes above 0x7F never reach std::tolower as negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Input without a blank line ending the head, or not starting with "HTTP/", comes back with status
// 0 and only raw set. For "HTTP/1.1 404 Not Found" the first space is at 8, and the three
// characters after it give 404. Header lines without a colon are skipped, values lose only leading
// spaces, and repeated names are all kept in order.
RawResponse parse(std::string raw) {
    RawResponse response;
    response.raw = raw;
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
        return response;
    }
    std::string head = raw.substr(0, head_end);
    response.body = raw.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    size_t space = status_line.find(' ');
    response.status = std::stoi(status_line.substr(space + 1, 3));
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            response.headers.emplace_back(lower(line.substr(0, colon)), value);
        }
        pos = end + 2;
    }
    return response;
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

size_t RawResponse::header_count(const std::string& lower_name) const {
    // Counts repeats, so a test can check that a header came exactly once; header() returns only
    // the first match.
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

RawConnection::RawConnection(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    // On a failed connect the descriptor is closed and set to -1, so ok() is false and the
    // destructor has nothing to close.
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

RawConnection::~RawConnection() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed peer
// an error return instead of SIGPIPE; any return of 0 or less gives false.
bool RawConnection::send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Ends when the server closes (recv returns 0), on an error, or at the deadline, and parses
// whatever arrived. A server that keeps the connection open therefore costs the full timeout.
// Polling in 200 ms slices checks the deadline at least that often.
RawResponse RawConnection::receive(int timeout_s) {
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
    }
    return parse(std::move(raw));
}

// A failed connect gives an empty response with status 0. The result of send is not checked, and
// the reply is read anyway.
RawResponse raw_exchange(int port, const std::string& request, int timeout_s) {
    RawConnection connection(port);
    if (!connection.ok()) {
        return {};
    }
    connection.send(request);
    return connection.receive(timeout_s);
}

std::string request_text(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::optional<std::string>& body) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool host_given = false;
    for (const auto& [name, value] : headers) {
        // A Host header in any letter case suppresses the default one. If that Host has an empty
        // value, no Host line is sent at all.
        if (lower(name) == "host") {
            host_given = true;
            if (value.empty()) continue;
        }
        request += name + ": " + value + "\r\n";
    }
    if (!host_given) {
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    // Any body, even an empty one, adds a JSON content type and its byte count, whatever the
    // method.
    if (body) {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    }
    request += "\r\n" + body.value_or("");
    return request;
}

RawResponse http(int port, const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::optional<std::string>& body) {
    return raw_exchange(port, request_text(port, method, target, headers, body));
}

std::optional<ListenQueue> listen_queue(int port) {
#ifndef __linux__
    (void)port;
    return std::nullopt;
#else
    // One dump of the IPv4 TCP sockets in LISTEN through the kernel's socket diagnostics; for a
    // listening socket the reply's read queue is the connections not yet accepted and its write
    // queue the backlog.
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << 10;  // TCP_LISTEN
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<ListenQueue> found;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return std::nullopt;
    }
    // The buffer is aligned so the NLMSG_* macros can walk it as nlmsghdr records. A dump can span
    // several recv calls, so reading goes on until NLMSG_DONE, NLMSG_ERROR or a failed recv.
    alignas(nlmsghdr) char buffer[32768];
    for (bool done = false; !done;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        int left = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* socket_info = static_cast<inet_diag_msg*>(NLMSG_DATA(message));
            // Port and address in the reply are in network byte order, hence ntohs on one and
            // htonl on the other.
            if (ntohs(socket_info->id.idiag_sport) == port && socket_info->id.idiag_src[0] == htonl(INADDR_LOOPBACK)) {
                found = ListenQueue{socket_info->idiag_rqueue, socket_info->idiag_wqueue};
            }
        }
    }
    close(fd);
    return found;
#endif
}

// With port 0 the system picks a free port, and getsockname reads it back into m_port. On a failed
// bind or listen, ok() is false and port() stays 0.
PortHolder::PortHolder(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    // Like the server: connections of an earlier holder that linger do not keep the port, a
    // listener does.
    int yes = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 4) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    socklen_t length = sizeof address;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

PortHolder::~PortHolder() {
    if (m_fd >= 0) close(m_fd);
}

int free_port_run(int count) {
    // Below the range the system picks from when a socket binds to port 0 or connects out, so
    // no backend double, refusing port or client connection of a test running beside this one
    // lands in the run; several test processes at once still each draw their own.
    int first_ephemeral = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> first_ephemeral;
    int low = 10000;
    // With a range starting at 32768 and count 3, high is 32765, so the run ends at 32767 at most.
    int high = std::max(low + count, first_ephemeral - count);
    std::mt19937 random(std::random_device{}());
    // Each probe closes its port when it leaves scope, so no port is held on return. After 200
    // draws that each hit a taken port, the result is 0.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int first = low + static_cast<int>(random() % static_cast<unsigned>(high - low));
        bool all_free = true;
        for (int port = first; port < first + count && all_free; ++port) {
            PortHolder probe(port);
            all_free = probe.ok();
        }
        if (all_free) return first;
    }
    return 0;
}

}  // namespace test_support
