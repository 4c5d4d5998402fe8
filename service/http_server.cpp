#include "http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace lumi::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> toResponse(Reply&& reply, unsigned version, bool keepAlive) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    response.set(http::field::server, "lumitone-service");
    response.set(http::field::content_type, "application/json; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.keep_alive(keepAlive);
    response.body() = std::move(reply.body);
    response.prepare_payload();
    return response;
}

void logLine(const std::string& line) {
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

struct HttpServer::Impl {
    Api& api;
    Options options;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    asio::thread_pool workers;
    asio::thread_pool hashers;

    Impl(Api& a, Options o)
        : api(a), options(std::move(o)), workers(std::max(1, options.workers)),
          hashers(std::max(1u, std::thread::hardware_concurrency() / 2)) {
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        tls.use_certificate_chain_file(options.cert);
        tls.use_private_key_file(options.key, ssl::context::pem);
        tcp::endpoint endpoint{asio::ip::make_address(options.host), options.port};
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto strand = asio::make_strand(io);
            auto [error, socket] = co_await acceptor.async_accept(strand, use_tuple);
            if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (error) continue;  // a connection reset before accept, out of descriptors for a moment
            asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        std::string address;
        boost::system::error_code ignored;
        auto peer = socket.remote_endpoint(ignored);
        if (!ignored) address = peer.address().to_string();
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        beast::get_lowest_layer(stream).expires_after(30s);
        auto [handshake] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
        if (handshake) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(16 << 10);
            parser.body_limit(options.bodyLimit);
            // An idle kept connection is closed after a minute.
            beast::get_lowest_layer(stream).expires_after(60s);
            auto [error, bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (error) {
                // A request that did not parse gets an answer before the connection closes.
                std::optional<Reply> refusal;
                if (error == http::error::body_limit)
                    refusal = Reply{413, R"({"error":"body too large"})", {}};
                else if (error != http::error::end_of_stream && error != asio::error::eof &&
                         error != beast::error::timeout && error != ssl::error::stream_truncated &&
                         error != asio::error::operation_aborted && error.category() == http::make_error_code(http::error::bad_method).category() &&
                         error != http::error::partial_message)
                    refusal = Reply{400, R"({"error":"malformed request"})", {}};
                if (refusal) {
                    auto response = toResponse(std::move(*refusal), 11, false);
                    co_await write(stream, response);
                }
                break;
            }
            auto request = parser.release();
            Request call{std::string(request.method_string()), std::string(request.target()),
                         std::string(request[http::field::authorization]), address, std::move(request.body())};
            auto started = std::chrono::steady_clock::now();
            auto path = call.target.substr(0, call.target.find('?'));
            // Reads are answered here, on the connection's thread: each thread has its
            // own database connection, and a hop to a worker and back would cost more
            // than the read. Anything that writes may wait for the database's write
            // lock, so it runs on the workers and never holds up other connections.
            std::optional<Reply> quick = api.handleRead(call);
            Reply reply;
            if (quick) {
                reply = std::move(*quick);
            } else {
                // (Named, not temporaries: GCC 12 mishandles temporaries inside co_await expressions.)
                auto handle = [this, &call]() -> asio::awaitable<Reply> { co_return api.handle(call); };
                // Sign-in and sign-up spend tens of milliseconds of CPU on the key hash on
                // purpose; they queue on their own threads so that they never hold up reads.
                bool hashing = path == "/api/auth/login" || path == "/api/auth/register";
                // (Not a co_await inside ?:, which GCC 12 gets wrong.)
                if (hashing)
                    reply = co_await asio::co_spawn(hashers, handle, asio::use_awaitable);
                else
                    reply = co_await asio::co_spawn(workers, handle, asio::use_awaitable);
            }
            auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
            // Method, path and status only: the query may name a track, never a secret, but the
            // body and headers hold keys and tokens. One write for the line, so lines from
            // several threads never mix.
            logLine(call.method + ' ' + path + ' ' + std::to_string(reply.status) + ' ' +
                    std::to_string(int(took.count())) + "ms\n");
            bool keepAlive = request.keep_alive();
            auto response = toResponse(std::move(reply), request.version(), keepAlive);
            bool written = co_await write(stream, response);
            if (!written || !keepAlive) break;
        }
        beast::get_lowest_layer(stream).expires_after(5s);
        co_await stream.async_shutdown(use_tuple);
    }

    static asio::awaitable<bool> write(beast::ssl_stream<beast::tcp_stream>& stream,
                                       http::response<http::string_body>& response) {
        beast::get_lowest_layer(stream).expires_after(30s);
        auto [error, bytes] = co_await http::async_write(stream, response, use_tuple);
        co_return !error;
    }
};

HttpServer::HttpServer(Api& api, Options options) : impl_(std::make_unique<Impl>(api, std::move(options))) {}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run() {
    auto& io = impl_->io;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([this](const boost::system::error_code& error, int) {
        if (error) return;
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        // Requests being answered finish on the workers; then the connections stop.
        impl_->workers.join();
        impl_->hashers.join();
        impl_->io.stop();
    });
    asio::co_spawn(io, impl_->accept(), asio::detached);
    unsigned threads = impl_->options.threads > 0 ? unsigned(impl_->options.threads)
                                                  : std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : pool) thread.join();
}

}  // namespace lumi::service
