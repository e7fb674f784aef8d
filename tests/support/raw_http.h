#pragma once
// A plain HTTP/1.1 client over a loopback socket that sends exactly the bytes it is given, so tests
// can send what no well-behaved client library would: no Host header, a forged one, a method the
// server does not handle, a body without Content-Length.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;
    std::string raw;

    std::optional<std::string> header(const std::string& lower_name) const;
    size_t header_count(const std::string& lower_name) const;
};

// Connects to 127.0.0.1:`port`, sends `request`, reads until the server closes (at most
// `timeout_s` seconds) and parses what came. Status 0 when nothing came.
RawResponse raw_exchange(int port, const std::string& request, int timeout_s = 30);

// A connection to 127.0.0.1:`port` opened now and used later, for tests that hold many at once.
class RawConnection {
public:
    explicit RawConnection(int port);  // connects; ok() says whether it did
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool ok() const { return m_fd >= 0; }
    // Sends every byte of `bytes`; false when the connection broke.
    bool send(const std::string& bytes);
    // Reads until the server closes (at most `timeout_s` seconds) and parses what came.
    RawResponse receive(int timeout_s = 30);

private:
    int m_fd = -1;
};

// The bytes http() sends.
std::string request_text(int port, const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::optional<std::string>& body = std::nullopt);

// What the kernel reports of the TCP socket listening on 127.0.0.1:`port`: connections it holds
// that the program has not accepted yet, and the most it will hold (the listen backlog). Nothing
// when no such socket is found (or the system cannot tell: Linux only).
struct ListenQueue {
    uint32_t waiting = 0;
    uint32_t backlog = 0;
};
std::optional<ListenQueue> listen_queue(int port);

// A request with the usual headers: Host "127.0.0.1:PORT" unless `headers` names a Host (an empty
// value leaves the header out), Content-Length for a POST, `headers` as given.
RawResponse http(int port, const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::optional<std::string>& body = std::nullopt);

// A listening socket on 127.0.0.1:`port` (any free port when 0), held until the object goes.
class PortHolder {
public:
    explicit PortHolder(int port = 0);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool ok() const { return m_fd >= 0; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The ports of the tests. A single port is asked of the system (bind to port 0: PortHolder(),
// RefusingPort, the backend double); a run of consecutive ports, which the interface needs because
// it moves up when its port is taken, comes from here: the first port of `count` consecutive
// ports that are free right now, 0 when none are found.
int free_port_run(int count);

}  // namespace test_support
