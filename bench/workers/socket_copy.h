#pragma once

// Whole-buffer copies over a socket, for the socket pair floor the worker
// round trips are measured against. A failed call ends the copy early.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace velnor::bench {

inline void sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

inline void receiveAll(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace velnor::bench
