#pragma once

// HTTP/1.1 over TLS (Boost.Beast): reads requests, answers reads on the connection's
// thread and hands the rest to the Api on a pool of worker threads (storage writes
// and the key hash block), writes the reply, keeps the connection.

#include "api.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

namespace lumi::service {

class HttpServer {
public:
    struct Options {
        std::string host = "127.0.0.1";
        unsigned short port = 0;
        std::string cert, key;  // PEM files
        int threads = 0;  // for the connections (and the reads answered there); 0: one per core
        int workers = 8;
        std::size_t bodyLimit = std::size_t(8) << 20;
    };

    HttpServer(Api& api, Options options);
    ~HttpServer();

    // The bound port (after the constructor, connections are accepted).
    unsigned short port() const;
    // Serves until SIGTERM or SIGINT, then lets the requests in hand finish.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumi::service
