#pragma once

#include "ybase/net/YServerSocket.h"
#include "ybase/net/YSocket.h"
#include "ybase/text/YString.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A listener on a free loopback port and helpers to open connected pairs.
class LoopbackTest : public ::testing::Test {
protected:
    void listen(const char* host = "127.0.0.1")
    {
        server.init(host, 0, true);
        server.setBacklog(16);
        server.bind();
        ASSERT_NE(server.getPort(), 0);
    }

    // client connects to the listener, accepted receives the server side.
    void connectPair(YSocket& client, YSocket& accepted)
    {
        client.init(server.getIpAddressStr(), server.getPort(), false);
        client.connect();
        ASSERT_TRUE(server.accept(accepted));
    }

    static bool ipv6LoopbackAvailable()
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    YServerSocket server;
};
